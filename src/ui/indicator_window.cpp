/*
 * Draws the sand hourglass capsule and runs the two overlay windows it needs, the indicator and
 * its tooltip. The caller creates the indicator window first, then moves, fades and redraws it;
 * those calls do nothing while there is no window. A redraw only schedules a paint, and the paint
 * reads the sand view and the clock to draw the current state. The tooltip is a separate window,
 * made anew for each message and destroyed when hidden. Text measuring and tooltip drawing share
 * one font, so a frame computed from the measured size fits the label.
 */
#include "ui/indicator_window.h"

#include <QEasingCurve>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <algorithm>
#include <array>
#include <vector>

namespace vocalet {
namespace {

using Kind = IndicatorState::Kind;

const QColor kIvory = QColor::fromRgbF(1.0f, 1.0f, 0.94f, 1.0f);
constexpr float kEdgeAlpha = 0.28f;
constexpr double kEdgeWidth = 1.0;

QColor ivory(float alpha) {
    QColor c = kIvory;
    c.setAlphaF(alpha);
    return c;
}

QColor black(float alpha) { return QColor::fromRgbF(0, 0, 0, alpha); }

// Built once, on the first call. The index is the shade band, in the order of kShadeAlpha, and has
// to match what shadeBand returns.
const std::array<QColor, 5>& grainShades() {
    static const std::array<QColor, 5> shades = [] {
        std::array<QColor, 5> s;
        for (size_t i = 0; i < s.size(); ++i) s[i] = ivory(SandHourglassView::kShadeAlpha[i]);
        return s;
    }();
    return shades;
}

void drawGrains(QPainter& p, const SandHourglassView& view, QSizeF size, double now) {
    const auto g = SandHourglassView::grainLayout(size.width(), size.height());
    // One walk of the grid sorts the grains into their shade bands; each band is
    // then filled in one call.
    thread_local std::array<std::vector<QRectF>, 5> bands;
    // Clearing keeps each vector's memory, so later frames on this thread seldom need to allocate.
    for (auto& b : bands) b.clear();
    for (int r = 0; r < SandHourglassView::kRows; ++r) {
        for (int c = 0; c < SandHourglassView::kColumns; ++c) {
            auto i = static_cast<size_t>(SandHourglassView::index(r, c));
            if (view.grid[i] != SandHourglassView::CellState::sand) continue;
            int band = SandHourglassView::shadeBand(view.grainAlpha[i]);
            // A negative band means the grain is not drawn at all, and it must not reach the array
            // index below.
            if (band < 0) continue;
            // Cell corner plus inset, with row 0 at the top. An origin of 2, cells of 3 and an
            // inset of 0.5 put column 4 at 2 + 12 + 0.5 = 14.5.
            bands[static_cast<size_t>(band)].emplace_back(g.originX + g.cellSize * c + g.inset,
                                                          g.originY + g.cellSize * r + g.inset, g.side, g.side);
        }
    }
    p.setPen(Qt::NoPen);
    for (size_t i = 0; i < bands.size(); ++i) {
        if (bands[i].empty()) continue;
        p.setBrush(grainShades()[i]);
        p.drawRects(bands[i].data(), static_cast<int>(bands[i].size()));
    }
    // During a reset a growing dark layer covers the grains: halfway through its alpha is 0.46,
    // and from the end on it stays at 0.92, the capsule's own. It fills the full rectangle and
    // relies on the caller's clip for the rounded shape.
    if (view.resetting) {
        double fade = std::min((now - view.resetStartTime) / SandHourglassView::kResetFadeSeconds, 1.0);
        p.fillRect(QRectF(QPointF(0, 0), size), black(static_cast<float>(fade * 0.92)));
    }
}

}  // namespace

void paintSandHourglass(QPainter& p, const SandHourglassView& view, QSizeF size, double now) {
    const QRectF bounds(QPointF(0, 0), size);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Source mode replaces the pixels, alpha included. Painting transparent in the normal mode
    // would change nothing and leave the old picture, and the normal mode must be back before the
    // capsule is drawn.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(bounds, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    QPainterPath capsule;
    capsule.setFillRule(Qt::WindingFill);
    // Half the width as radius makes the short ends of a tall capsule full half circles.
    const double radius = size.width() / 2;
    capsule.addRoundedRect(bounds, radius, radius);
    p.fillPath(capsule, black(0.92f));
    // A light edge, drawn just inside the bounds, keeps the dark capsule visible on a
    // dark desktop too (a faint one vanished there).
    QPainterPath edge;
    // A stroke lies half on each side of its path, so the path moves in by 0.5 and the line covers
    // the outermost unit without being cut.
    const QRectF inner = bounds.adjusted(kEdgeWidth / 2, kEdgeWidth / 2, -kEdgeWidth / 2, -kEdgeWidth / 2);
    edge.addRoundedRect(inner, inner.width() / 2, inner.width() / 2);
    p.strokePath(edge, QPen(ivory(kEdgeAlpha), kEdgeWidth));

    p.save();
    // Keeps grains and the reset layer inside the rounded shape; the save and restore around it
    // stop the clip from reaching the caller's later drawing.
    p.setClipPath(capsule);
    switch (view.mode.kind) {
        // A thin line over the middle half of the height: from 20 to 60 when the height is 80.
        case Kind::idle: {
            QPen line(ivory(0.12f), 0.5);
            line.setCapStyle(Qt::RoundCap);
            p.setPen(line);
            p.drawLine(QPointF(size.width() / 2, 0.25 * size.height()),
                       QPointF(size.width() / 2, 0.75 * size.height()));
            break;
        }
        case Kind::recording:
        case Kind::transcribing:
        case Kind::done:
            drawGrains(p, view, size, now);
            break;
        // Nothing is added here, so only the empty capsule shows.
        case Kind::loading:
            break;
        case Kind::error:
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgbF(1.0f, 0.4f, 0.3f, 0.7f));
            p.drawEllipse(QPointF(size.width() / 2, size.height() / 2), 3.0, 3.0);
            break;
    }
    p.restore();
}

SandHourglassWidget::SandHourglassWidget(const SandHourglassView& view, std::function<double()> clock,
                                         QWidget* parent)
    : QWidget(parent), view_(view), clock_(std::move(clock)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SandHourglassWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Without a clock the time is 0; it matters only for the reset fade.
    paintSandHourglass(p, view_, QSizeF(width(), height()), clock_ ? clock_() : 0.0);
}

IndicatorTooltipWidget::IndicatorTooltipWidget(const QString& message) {
    IndicatorWindow::makeOverlay(*this);
    auto* label = new QLabel(message, this);
    label->setFont(IndicatorWindow::tooltipFont());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kIvory);
    label->setPalette(palette);
    label->setAutoFillBackground(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->adjustSize();
    // The label sits 8 from the left and 6 from the top and is not in a layout, so the frame given
    // to the window has to include the margins.
    label->move(8, 6);
}

void IndicatorTooltipWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Half the pen width of 0.5, so the border stays whole inside the window.
    QRectF panel = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setPen(QPen(QColor::fromRgbF(0.165f, 0.165f, 0.165f, 1.0f), 0.5));
    p.setBrush(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1.0f));
    p.drawRoundedRect(panel, 8, 8);
}

IndicatorWindow::IndicatorWindow(std::function<double()> clock) : clock_(std::move(clock)) {}

IndicatorWindow::~IndicatorWindow() {
    // The animation works on window_, so it is stopped before the members are destroyed.
    if (animation_) animation_->stop();
}

void IndicatorWindow::makeOverlay(QWidget& w) {
    // Frameless, above other windows, on every desktop (the window manager leaves it
    // alone), never focused and transparent to the mouse.
    w.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                     Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    // Lets the desktop show through outside the rounded shapes. It has to be set before the window
    // is first shown, since the native window is created with it.
    w.setAttribute(Qt::WA_TranslucentBackground);
    w.setAttribute(Qt::WA_ShowWithoutActivating);
    w.setAttribute(Qt::WA_X11DoNotAcceptFocus);
    w.setAttribute(Qt::WA_TransparentForMouseEvents);
    w.setFocusPolicy(Qt::NoFocus);
}

QFont IndicatorWindow::tooltipFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(11);
    return font;
}

// The full screen area, with panels and docks included. Empty when there is no screen, which
// callers have to handle.
std::optional<IndicatorRect> IndicatorWindow::mainScreenFrame() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    QRect g = screen->geometry();
    return IndicatorRect{static_cast<double>(g.x()), static_cast<double>(g.y()), static_cast<double>(g.width()),
                         static_cast<double>(g.height())};
}

// Position and size are rounded separately: x 10.5 and width 20.5 become 11 and 21.
static QRect toQRect(const IndicatorRect& r) {
    return QRect(qRound(r.x), qRound(r.y), qRound(r.width), qRound(r.height));
}

// The window stays hidden until setIndicatorAlpha gets a value above zero. The sand widget is its
// child and is destroyed with it, so sandWidget_ does not own it.
void IndicatorWindow::createIndicatorWindow(const IndicatorRect& frame, const SandHourglassView& sand) {
    window_ = std::make_unique<QWidget>();
    makeOverlay(*window_);
    window_->setWindowTitle("Vocalet indicator");
    window_->setGeometry(toQRect(frame));
    sandWidget_ = new SandHourglassWidget(sand, clock_, window_.get());
    sandWidget_->setGeometry(0, 0, qRound(frame.width), qRound(frame.height));
}

void IndicatorWindow::setIndicatorFrame(const IndicatorRect& frame, double seconds) {
    if (!window_) return;
    // Two animations must not drive the same geometry. The new one starts from wherever the
    // stopped one left the window, so a change of target midway does not jump.
    if (animation_) animation_->stop();
    // A hidden window goes straight to its frame, as nobody would see the movement.
    if (seconds <= 0 || !window_->isVisible()) {
        window_->setGeometry(toQRect(frame));
        return;
    }
    auto* animation = new QPropertyAnimation(window_.get(), "geometry", window_.get());
    animation->setDuration(static_cast<int>(seconds * 1000));
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(window_->geometry());
    animation->setEndValue(toQRect(frame));
    animation_ = animation;
    // The animation deletes itself when it ends or is stopped, so nothing here deletes it.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The sand widget has no layout, so resizing the window does not resize it; this has to be called
// as well.
void IndicatorWindow::setSandViewSize(double width, double height) {
    if (sandWidget_) sandWidget_->setGeometry(0, 0, qRound(width), qRound(height));
}

void IndicatorWindow::setIndicatorAlpha(double alpha) {
    if (!window_) return;
    if (alpha <= 0) {
        window_->hide();
        return;
    }
    // The opacity is set before showing, so the window does not appear for a moment at its old
    // value.
    window_->setWindowOpacity(std::min(alpha, 1.0));
    window_->show();
    window_->raise();
}

void IndicatorWindow::redrawIndicator() {
    if (sandWidget_) sandWidget_->update();
}

// The size of the text alone on a single line, without the label's margins.
IndicatorTextSize IndicatorWindow::measureTooltipText(const std::string& message) {
    QSizeF s = QFontMetricsF(tooltipFont()).size(Qt::TextSingleLine, QString::fromStdString(message));
    return {s.width(), s.height()};
}

void IndicatorWindow::showTooltipWindow(const IndicatorRect& frame, const std::string& message) {
    tooltip_ = std::make_unique<IndicatorTooltipWidget>(QString::fromStdString(message));
    // Placed before it is shown, so it does not flash at a default position.
    tooltip_->setGeometry(toQRect(frame));
    tooltip_->show();
    tooltip_->raise();
}

void IndicatorWindow::moveTooltipWindow(const IndicatorRect& frame) {
    if (tooltip_) tooltip_->setGeometry(toQRect(frame));
}

void IndicatorWindow::hideTooltipWindow() {
    if (tooltip_) tooltip_->hide();
    tooltip_.reset();
}

}  // namespace vocalet
