/*
 * Draws the first-run walk-through and keeps it in line with the OnboardingModel it shares. The
 * constructor registers sync() as the model's change callback and runs it once; sync() rebuilds
 * the step dots, then either updates the use-case cards in place or builds a new screen and slides
 * it in. Presses go the other way: the buttons only call the model, and what they change comes
 * back through that callback. screen_ and shownStep_ record what is on display, and sync()
 * compares shownStep_ with the model's step to choose between an update, a plain replacement and a
 * slide. The symbols are painted from shapes scaled to their box, so one routine serves icons,
 * badges and cards alike.
 */
#include "ui/onboarding_window.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app/onboarding_model.h"
#include "base/user_defaults.h"
#include "ui/settings_controls.h"

namespace vocalet::ui {

namespace {

// Also the default cutout colour, which makes the holes in a symbol look cut through to the window
// behind it.
const QColor kBackground(10, 10, 10);
const QColor kDimText(136, 136, 136);
const QColor kGreen(52, 199, 89);
// The least free space between a screen and the window's top edge or the dots.
constexpr int kMinimumMargin = 12;

// Blends each channel linearly: t = 0 gives a, t = 1 gives b, and halfway from 136 to 51 is 93.5.
// Alpha is not blended; the result is opaque. Keep t within 0 to 1, as the card highlight does,
// since its easing curve does not overshoot.
QColor mix(QColor a, QColor b, qreal t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// Places the tick's three corners as fractions of the box, so it scales with the symbol around it:
// in a 20-point box at the origin they are (5.6, 10.4), (8.8, 13.6) and (14.8, 7.2). It leaves its
// own pen and brush set on the painter, which paintSymbol undoes with its restore().
void drawCheck(QPainter& p, QRectF r, QColor colour, qreal width) {
    QPainterPath check;
    check.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
    check.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
    check.lineTo(r.left() + r.width() * 0.74, r.top() + r.height() * 0.36);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
}

// Our own drawings of the walk-through's symbols, fitted into `r`.
void paintSymbol(QPainter& p, const QString& name, QRectF r, QColor colour, QColor cutout = kBackground) {
    // The branches below change pen, brush and font freely; the save here and the restore at the
    // end keep that from the caller's later drawing. A name that matches no branch draws nothing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes scale by the shorter side but are anchored partly to the centre and partly to the top
    // or left edge, so pass a square box, as the callers here do, to keep the parts together.
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    // The stroke is 8% of the size but at least 1.2, so small symbols keep a visible line: size 30
    // gives 2.4, while size 13 would give 1.04 and is raised to 1.2.
    QPen line(colour, std::max<qreal>(1.2, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == "mic.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(c.x() - s * 0.16, r.top() + s * 0.05, s * 0.32, s * 0.55), s * 0.16, s * 0.16);
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 200 degrees and sweeping 140 ends at 340, which passes through the bottom
        // and leaves the top open around the capsule.
        p.drawArc(QRectF(c.x() - s * 0.28, r.top() + s * 0.2, s * 0.56, s * 0.55), 200 * 16, 140 * 16);
        p.drawLine(QPointF(c.x(), r.top() + s * 0.75), QPointF(c.x(), r.top() + s * 0.9));
        p.drawLine(QPointF(c.x() - s * 0.15, r.top() + s * 0.92), QPointF(c.x() + s * 0.15, r.top() + s * 0.92));
    } else if (name == "accessibility") {
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, s * 0.46, s * 0.46);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(c.x(), c.y() - s * 0.24), s * 0.08, s * 0.08);
        p.setPen(QPen(colour, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(c.x() - s * 0.26, c.y() - s * 0.08), QPointF(c.x() + s * 0.26, c.y() - s * 0.08));
        p.drawLine(QPointF(c.x(), c.y() - s * 0.08), QPointF(c.x(), c.y() + s * 0.1));
        p.drawLine(QPointF(c.x(), c.y() + s * 0.1), QPointF(c.x() - s * 0.14, c.y() + s * 0.3));
        p.drawLine(QPointF(c.x(), c.y() + s * 0.1), QPointF(c.x() + s * 0.14, c.y() + s * 0.3));
    } else if (name == "person.fill.questionmark") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(c.x() - s * 0.1, r.top() + s * 0.3), s * 0.17, s * 0.17);
        QPainterPath body;
        body.moveTo(c.x() - s * 0.45, r.top() + s * 0.92);
        body.cubicTo(c.x() - s * 0.45, r.top() + s * 0.5, c.x() + s * 0.25, r.top() + s * 0.5, c.x() + s * 0.25,
                     r.top() + s * 0.92);
        body.closeSubpath();
        p.drawPath(body);
        // The glyph's size follows the symbol's, cut to a whole number: 48 gives 24.
        QFont f = systemFont(static_cast<int>(s * 0.5), Weight::semibold);
        p.setFont(f);
        p.setPen(colour);
        p.drawText(QRectF(c.x() + s * 0.12, r.top(), s * 0.38, s * 0.6), Qt::AlignCenter, "?");
    } else if (name == "eye.fill") {
        QPainterPath eye;
        eye.moveTo(r.left() + s * 0.04, c.y());
        // A quadratic curve reaches only halfway to its control point, so the 0.62 offset puts the
        // lid 0.31 of the size above the centre, and the next curve mirrors it below.
        eye.quadTo(c.x(), c.y() - s * 0.62, r.right() - s * 0.04, c.y());
        eye.quadTo(c.x(), c.y() + s * 0.62, r.left() + s * 0.04, c.y());
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(eye);
        // The order matters: the wider cutout disc opens a ring in the eye, and the smaller
        // coloured disc then goes on top as the pupil. Swapped, the cutout would cover the pupil.
        p.setBrush(cutout);
        p.drawEllipse(c, s * 0.17, s * 0.17);
        p.setBrush(colour);
        p.drawEllipse(c, s * 0.09, s * 0.09);
    } else if (name == "checkmark.seal.fill") {
        QPainterPath seal;
        const int points = 24;
        for (int i = 0; i < points; ++i) {
            qreal angle = M_PI * 2 * i / points;
            // Even points lie on the outer radius and odd ones on the inner, so 24 points 15
            // degrees apart give 12 teeth. At size 48 the radii are 24 and 20.64.
            qreal radius = (i % 2 ? 0.43 : 0.5) * s;
            QPointF pt(c.x() + std::cos(angle) * radius, c.y() + std::sin(angle) * radius);
            if (i == 0) seal.moveTo(pt);
            else seal.lineTo(pt);
        }
        seal.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(seal);
        drawCheck(p, QRectF(c.x() - s * 0.5, c.y() - s * 0.5, s, s), cutout, s * 0.09);
    } else if (name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(c, s * 0.5, s * 0.5);
        drawCheck(p, QRectF(c.x() - s * 0.5, c.y() - s * 0.5, s, s), cutout, s * 0.11);
    } else if (name == "chevron.left.forwardslash.chevron.right") {
        p.setPen(line);
        p.drawPolyline(QPolygonF({QPointF(c.x() - s * 0.2, c.y() - s * 0.25), QPointF(c.x() - s * 0.45, c.y()),
                                  QPointF(c.x() - s * 0.2, c.y() + s * 0.25)}));
        p.drawPolyline(QPolygonF({QPointF(c.x() + s * 0.2, c.y() - s * 0.25), QPointF(c.x() + s * 0.45, c.y()),
                                  QPointF(c.x() + s * 0.2, c.y() + s * 0.25)}));
        p.drawLine(QPointF(c.x() + s * 0.08, c.y() - s * 0.35), QPointF(c.x() - s * 0.08, c.y() + s * 0.35));
    } else if (name == "doc.text") {
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        QPainterPath page;
        page.moveTo(c.x() - s * 0.3, r.top() + s * 0.05);
        page.lineTo(c.x() + s * 0.12, r.top() + s * 0.05);
        page.lineTo(c.x() + s * 0.3, r.top() + s * 0.23);
        page.lineTo(c.x() + s * 0.3, r.top() + s * 0.95);
        page.lineTo(c.x() - s * 0.3, r.top() + s * 0.95);
        page.closeSubpath();
        p.drawPath(page);
        for (int i = 0; i < 3; ++i) {
            // Puts the three text lines at 0.42, 0.58 and 0.74 of the height, below the page's
            // folded corner, which ends at 0.23.
            qreal y = r.top() + s * (0.42 + 0.16 * i);
            p.drawLine(QPointF(c.x() - s * 0.16, y), QPointF(c.x() + s * 0.16, y));
        }
    } else if (name == "bubble.left.and.bubble.right") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(r.left(), r.top() + s * 0.1, s * 0.62, s * 0.45), s * 0.18, s * 0.18);
        // The second bubble overlaps the first, so it is drawn as an outline only; a fill would
        // hide the corner of the first.
        p.setBrush(Qt::NoBrush);
        p.setPen(line);
        p.drawRoundedRect(QRectF(r.left() + s * 0.36, r.top() + s * 0.45, s * 0.6, s * 0.42), s * 0.18, s * 0.18);
    }
    p.restore();
}

// A symbol drawn at a fixed size.
class SymbolView : public QWidget {
public:
    SymbolView(QString name, int size, QColor colour, QWidget* parent = nullptr)
        : QWidget(parent), name_(std::move(name)), colour_(colour), size_(size) {
        setFixedSize(size, size);
    }
    void setColour(QColor c) {
        colour_ = c;
        update();
    }
    void setCutout(QColor c) {
        cutout_ = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintSymbol(p, name_, QRectF(0, 0, size_, size_), colour_, cutout_);
    }

private:
    QString name_;
    QColor colour_;
    // Should match whatever lies behind the symbol, or its holes show as patches of another
    // colour.
    QColor cutout_ = kBackground;
    int size_;
};

// The 72 × 72 step icon: a grey-26 circle, the symbol at 30 in ivory and, when
// granted, the green badge on a background-coloured circle down and to the right.
class StepIcon : public QWidget {
public:
    StepIcon(QString symbol, bool badge, QWidget* parent = nullptr)
        : QWidget(parent), symbol_(std::move(symbol)), badge_(badge) {
        setFixedSize(72, 72);
        if (badge_) {
            // An empty child that only marks where the badge is, under a name that findChild can
            // look up; the badge itself is painted in paintEvent. Its corner is 36 + 26 - 10 = 52,
            // so its 20 points end exactly at the icon's edge, 72. Move it together with the
            // painted badge.
            auto* marker = new QWidget(this);
            marker->setObjectName("badge");
            marker->setGeometry(36 + 26 - 10, 36 + 26 - 10, 20, 20);
            marker->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c(36, 36);
        p.setPen(Qt::NoPen);
        p.setBrush(grey(26));
        p.drawEllipse(c, 36, 36);
        // The symbol sits on the grey circle rather than on the window, so its cutout takes the
        // circle's grey.
        paintSymbol(p, symbol_, QRectF(c.x() - 15, c.y() - 15, 30, 30), ivory(), grey(26));
        if (badge_) {
            const QPointF b(c.x() + 26, c.y() + 26);
            p.setPen(Qt::NoPen);
            p.setBrush(kBackground);
            p.drawEllipse(b, 9, 9);
            paintSymbol(p, "checkmark.circle.fill", QRectF(b.x() - 10, b.y() - 10, 20, 20), kGreen, kBackground);
        }
    }

private:
    QString symbol_;
    bool badge_;
};

// One step marker. Its state is fixed at construction, because sync() replaces the dots instead of
// updating them; the "current" property makes that state readable from outside the class.
class StepDot : public QWidget {
public:
    StepDot(bool current, QWidget* parent = nullptr) : QWidget(parent), current_(current) {
        setFixedSize(7, 7);
        setProperty("current", current);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(current_ ? ivory() : grey(51));
        p.drawEllipse(QRectF(0, 0, 7, 7));
    }

private:
    bool current_;
};

// One use-case card; `highlight` runs from 0 (not chosen) to 1 (chosen).
class UseCaseCardView : public QAbstractButton {
public:
    // The starting height; buildScreen() may lower it in steps of 2, down to 40, when the screen
    // is too tall.
    static constexpr int kHeight = 48;

    // The highlight starts at the end that matches the card's state, so a card built as selected
    // appears selected at once, with no fade. Clicking does not change the card; only setChosen()
    // does.
    UseCaseCardView(const UseCaseCard& card, QWidget* parent = nullptr)
        : QAbstractButton(parent), card_(card), highlight_(card.selected ? 1.0 : 0.0) {
        setObjectName(QString("card-") + QString::fromUtf8(rawValue(card.useCase).data()));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kHeight);
        setMinimumWidth(OnboardingWindow::contentWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        animation_.setEasingCurve(QEasingCurve::InOutQuad);
        // Each animation tick stores the blend and asks for a repaint; paintEvent derives the
        // card's blended colours from this one number.
        connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            highlight_ = v.toReal();
            update();
        });
        check_ = new QWidget(this);
        check_->setObjectName("checkmark");
        check_->setAttribute(Qt::WA_TransparentForMouseEvents);
        check_->setVisible(card.selected);
    }

    UseCase useCase() const { return card_.useCase; }
    bool chosen() const { return card_.selected; }

    void setChosen(bool chosen, int durationMs) {
        // updateCards() calls this on each card after every change, so an unchanged card must
        // return here, or its running fade would restart.
        if (chosen == card_.selected) return;
        card_.selected = chosen;
        check_->setVisible(chosen);
        animation_.stop();
        // With no duration the end state is applied directly, without waiting for the animation's
        // timer.
        if (durationMs <= 0) {
            highlight_ = chosen ? 1.0 : 0.0;
            update();
            return;
        }
        animation_.setDuration(durationMs);
        // Starts from the blend now on display, not from 0 or 1, so a card reversed in mid-fade at
        // 0.4 goes on from 0.4 without a jump.
        animation_.setStartValue(highlight_);
        animation_.setEndValue(chosen ? 1.0 : 0.0);
        animation_.start();
    }

protected:
    // Follows each resize, because the width comes from the layout and the height can be lowered
    // after construction. Keep it equal to the tick's rectangle in paintEvent.
    void resizeEvent(QResizeEvent*) override { check_->setGeometry(width() - 16 - 16, (height() - 16) / 2, 16, 16); }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal t = highlight_;
        // Half a pixel inward on each side puts the 1-wide border on whole pixels and keeps it
        // from being clipped at the widget's edge.
        QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(mix(grey(42), ivory(), t), 1));
        p.setBrush(mix(grey(26), ivory(), t));
        p.drawRoundedRect(box, 8, 8);
        const QColor fore = mix(ivory(), grey(10), t);
        // The cutout is the same blend as the card's fill, so the symbol's holes match their
        // surroundings throughout the fade.
        paintSymbol(p, QString::fromStdString(card_.symbol), QRectF(16 + 4, (height() - 16) / 2.0, 16, 16), fore,
                    mix(grey(26), ivory(), t));
        // Left padding of 16, a 24-wide slot holding the 16-wide symbol with 4 on each side, then
        // a gap of 12: text starts at 52.
        const int textLeft = 16 + 24 + 12;
        // A selected card also gives up the tick's 16 and a gap of 12. At a width of 380 the text
        // ends at 364 when unselected and at 336 when selected.
        const int textRight = width() - 16 - (card_.selected ? 16 + 12 : 0);
        QFont titleFont = systemFont(13, Weight::semibold);
        QFont lineFont = systemFont(11);
        QFontMetrics tm(titleFont), lm(lineFont);
        // Both lines are centred as one block, so they stay in the middle when the card is made
        // shorter. With line heights of 16 and 14 the block is 32, which leaves 8 above it in a
        // 48-high card and 4 in a 40-high one.
        const int block = tm.height() + 2 + lm.height();
        const int top = (height() - block) / 2;
        p.setFont(titleFont);
        p.setPen(fore);
        p.drawText(QRect(textLeft, top, textRight - textLeft, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromStdString(card_.title));
        p.setFont(lineFont);
        p.setPen(mix(kDimText, grey(51), t));
        p.drawText(QRect(textLeft, top + tm.height() + 2, textRight - textLeft, lm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(card_.line));
        // The tick follows the selected state rather than the blend, so it appears or goes at once
        // while the colours are still fading.
        if (card_.selected)
            paintSymbol(p, "checkmark.circle.fill", QRectF(width() - 16 - 16, (height() - 16) / 2.0, 16, 16), grey(10),
                        mix(grey(26), ivory(), t));
    }

private:
    UseCaseCard card_;
    qreal highlight_;
    QVariantAnimation animation_;
    QWidget* check_;
};

// Makes a label that wraps within the content column. buildScreen()'s `centred` helper recognises
// it by its word wrap and gives it the full width.
QLabel* wrappedLabel(const QString& text, int size, QColor colour, Weight weight, bool centred, int extraLeading,
                     QWidget* parent) {
    QLabel* label = makeLabel(text, size, colour, parent, weight);
    label->setWordWrap(true);
    label->setMaximumWidth(OnboardingWindow::contentWidth);
    label->setAlignment(centred ? Qt::AlignHCenter : Qt::AlignLeft);
    if (extraLeading > 0) {
        // Rich text gives the extra space between lines; the text itself stays plain.
        label->setTextFormat(Qt::RichText);
        // The text is escaped so that characters such as < or & show as typed, and it is filled in
        // last so that a "%1" inside it is not taken for a placeholder. A line spacing of 16 with
        // 3 extra gives 19px.
        label->setText(QString("<div style=\"line-height:%1px; text-align:%2\">%3</div>")
                           .arg(QFontMetrics(label->font()).lineSpacing() + extraLeading)
                           .arg(centred ? "center" : "left")
                           .arg(text.toHtmlEscaped()));
    }
    return label;
}

// The object name is needed: updateCards() finds the button by it to refresh its enabled state and
// opacity.
TextButton* primaryButton(const QString& title, QWidget* parent) {
    auto* button = new TextButton(title, parent);
    button->setObjectName("primary");
    button->setLook(systemFont(14, Weight::semibold), kBackground, ivory(), Qt::transparent, 8, QMargins());
    button->setFixedSize(240, 40);
    return button;
}

}  // namespace

OnboardingWindow::OnboardingWindow(std::shared_ptr<OnboardingModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setWindowTitle("Welcome to Vocalet!");
    setFixedSize(width, height);
    // Closing the window deletes it, so it must be created with new and its pointer must not be
    // used after a close.
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kBackground);
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // This stretch and the equal one below the stage centre the stage in the space above the dots,
    // which stay 32 points from the bottom.
    layout->addStretch(1);
    stage_ = new QWidget(this);
    stage_->setFixedWidth(width);
    layout->addWidget(stage_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    auto* dotRow = new QWidget(this);
    dotRow->setObjectName("dots");
    layout->addWidget(dotRow, 0, Qt::AlignHCenter);
    layout->addSpacing(32);
    dots_ = dotRow;

    // The callback captures a bare `this`, and the model is shared and may outlive the window, so
    // the destructor has to clear it.
    model_->setOnChange([this] { sync(); });
    sync();
}

// Clears the callback first, so that nothing contentRemoved() does can call sync() on a window
// being destroyed. The call is repeated here because a window can be destroyed without a close
// event; after an ordinary close contentRemoved() runs twice, so it must tolerate that.
OnboardingWindow::~OnboardingWindow() {
    model_->setOnChange({});
    model_->contentRemoved();
}

// A slide time of 0 makes sync() swap screens at once, and a highlight time of 0 makes cards jump
// to their end colour. New values apply from the next change on.
void OnboardingWindow::setAnimationDurations(int slideMs, int highlightMs) {
    slideMs_ = slideMs;
    highlightMs_ = highlightMs;
}

// Runs for each show event, so a window that is hidden and shown again reports to the model again.
void OnboardingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->contentShown();
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    model_->contentRemoved();
    QWidget::closeEvent(event);
}

// Brings the existing cards and primary button up to date without rebuilding them; a rebuilt card
// would start at its end colour and lose the fade.
void OnboardingWindow::updateCards() {
    if (!screen_) return;
    OnboardingScreen view = model_->view();
    // The card class declares no meta-object of its own, so the search is for its base class, and
    // dynamic_cast tells the cards from the other buttons.
    for (auto* button : screen_->findChildren<QAbstractButton*>()) {
        auto* card = dynamic_cast<UseCaseCardView*>(button);
        if (!card) continue;
        bool chosen = false;
        for (const auto& c : view.cards)
            if (c.useCase == card->useCase()) chosen = c.selected;
        card->setChosen(chosen, highlightMs_);
    }
    if (auto* next = screen_->findChild<TextButton*>("primary")) {
        next->setEnabled(view.primaryEnabled);
        next->setOpacity(view.primaryOpacity);
    }
}

// Redraws from the model's current view. There are three outcomes: the same card step is updated
// in place, the same step otherwise is rebuilt on the spot, and a new step replaces the old
// screen, sliding if a duration is set.
void OnboardingWindow::sync() {
    const OnboardingScreen view = model_->view();

    // The dots.
    delete dots_->layout();
    // A layout does not own the widgets it arranges, so deleting it leaves the old dots behind as
    // children of the row; they must go separately before new ones are added.
    for (auto* child : dots_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    auto* row = new QHBoxLayout(dots_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (int i = 0; i < view.totalSteps; ++i) {
        auto* dot = new StepDot(i == view.step, dots_);
        dot->setObjectName(QString("dot%1").arg(i));
        row->addWidget(dot);
    }

    // The card step is updated in place so that its highlights can fade. This must compare with
    // shownStep_ before that is overwritten below.
    if (screen_ && view.step == shownStep_ && view.step == 3) {
        updateCards();
        return;
    }

    // Set only when the step changes. On a rebuild of the same step it stays null and the old
    // screen is deleted at once; on the first call there is no old screen at all.
    QWidget* leaving = (screen_ && view.step != shownStep_) ? screen_ : nullptr;
    if (screen_ && !leaving) delete screen_;
    screen_ = buildScreen();
    const bool slide = leaving && slideMs_ > 0;
    // Wrapped labels grow taller as they get narrower, so the height has to be asked for at the
    // real column width; a plain size hint may assume another width.
    const int screenHeight = screen_->layout()->hasHeightForWidth()
                                 ? screen_->layout()->totalHeightForWidth(contentWidth)
                                 : screen_->sizeHint().height();
    const QSize size(contentWidth, screenHeight);
    // Takes the taller of the two screens so that neither is cut off during the slide. With an old
    // screen of 300 and a new one of 200, the stage is 300 and the new screen sits at y = 50. The
    // height must be set before the screen is placed, as its y comes from it.
    stage_->setFixedHeight(std::max(size.height(), leaving ? leaving->height() : 0));
    const int x = (width - size.width()) / 2;
    screen_->setGeometry(x, (stage_->height() - size.height()) / 2, size.width(), size.height());
    // The stage has no layout to show its children, and a child added to a window already visible
    // stays hidden until shown.
    screen_->show();
    shownStep_ = view.step;
    if (!leaving) return;
    if (!slide) {
        delete leaving;
        return;
    }
    auto* group = new QParallelAnimationGroup(this);
    // Adds a move and a fade for one widget. The group takes over both animations, and the widget
    // takes over the effect, replacing one it already had.
    auto addMove = [&](QWidget* w, QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity) {
        auto* move = new QPropertyAnimation(w, "pos");
        move->setDuration(slideMs_);
        move->setEasingCurve(QEasingCurve::InOutQuad);
        move->setStartValue(from);
        move->setEndValue(to);
        group->addAnimation(move);
        auto* effect = new QGraphicsOpacityEffect(w);
        w->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity");
        fade->setDuration(slideMs_);
        fade->setEasingCurve(QEasingCurve::InOutQuad);
        fade->setStartValue(fromOpacity);
        fade->setEndValue(toOpacity);
        group->addAnimation(fade);
    };
    const QPoint home = screen_->pos();
    // Both screens travel one full window width to the left: the new one from x = 560 to 60, the
    // old one from 60 to -440, where the stage's edge clips it.
    addMove(screen_, home + QPoint(width, 0), home, 0.0, 1.0);
    addMove(leaving, leaving->pos(), leaving->pos() - QPoint(width, 0), 1.0, 0.0);
    // Guarded pointers, because a later sync() can delete a screen before its slide has finished;
    // they then read as null instead of dangling.
    QPointer<QWidget> old(leaving);
    QPointer<QWidget> incoming(screen_);
    connect(group, &QParallelAnimationGroup::finished, this, [old, incoming] {
        if (old) old->deleteLater();
        // The slide's fade is done.
        if (incoming) incoming->setGraphicsEffect(nullptr);
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Builds the whole screen for the model's current step as a child of the stage, with its gaps
// fitted to the window. It neither shows nor positions the result, and it leaves screen_ and
// shownStep_ alone; sync() does that.
QWidget* OnboardingWindow::buildScreen() {
    const OnboardingScreen view = model_->view();
    auto* screen = new QWidget(stage_);
    screen->setObjectName(QString("step%1").arg(view.step));
    auto* stack = new QVBoxLayout(screen);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);
    // `extra` points above the item on top of the stack's spacing.
    auto centred = [&](QWidget* w, int extra = 0) {
        auto* wrapped = qobject_cast<QLabel*>(w);
        const bool fullWidth = wrapped && wrapped->wordWrap();
        if (extra > 0) {
            // The stack has a single spacing for all its items, so extra space goes into a
            // holder's top margin: with a spacing of 20, an extra of 12 leaves 32 above the item.
            auto* holder = new QWidget(screen);
            auto* box = new QVBoxLayout(holder);
            box->setContentsMargins(0, extra, 0, 0);
            box->setSpacing(0);
            w->setParent(holder);
            if (fullWidth) box->addWidget(w);
            else box->addWidget(w, 0, Qt::AlignHCenter);
            w = holder;
        }
        // Wrapped texts take the whole column, so their lines wrap at 380 and centre there.
        if (fullWidth)
            stack->addWidget(w);
        else
            stack->addWidget(w, 0, Qt::AlignHCenter);
    };
    // The button handlers capture this bare pointer. The window's shared_ptr keeps the model
    // alive, and the connections end with the screen or card container they are tied to.
    OnboardingModel* model = model_.get();

    // A step outside the walk-through gives an empty screen, which still has the layout that
    // sync() measures.
    if (view.step < 0 || view.step >= view.totalSteps) return screen;

    // Symbol.
    if (view.symbol == "logo") {
        centred(new LogoIcon(64, screen));
    } else if (!view.symbolInCircle) {
        centred(new SymbolView(QString::fromStdString(view.symbol), 48, orange(), screen));
    } else {
        centred(new StepIcon(QString::fromStdString(view.symbol), view.badge, screen));
    }

    // Title.
    if (view.step == 0) {
        QLabel* title = makeLabel(QString::fromStdString(view.title), 36, orange(), screen);
        // Qt substitutes another family when this one is not available, so the title may run
        // taller or wider than planned.
        QFont bodoni("GFS Didot");
        bodoni.setPixelSize(36);
        title->setFont(bodoni);
        title->setObjectName("title");
        centred(title);
    } else {
        QLabel* title = wrappedLabel(QString::fromStdString(view.title), 22, Qt::white, Weight::semibold, true, 0,
                                     screen);
        title->setObjectName("title");
        centred(title);
    }

    // Chooses the texts by step: the first has a body and a detail line, the card step only a
    // detail line, and the rest take the default branch, with their own sizes for steps 4 and 5.
    switch (view.step) {
    case 0:
        centred(wrappedLabel(QString::fromStdString(view.body), 15, ivory(), Weight::medium, true, 0, screen));
        centred(wrappedLabel(QString::fromStdString(view.detail), 13, kDimText, Weight::regular, true, 0, screen), 2);
        break;
    case 3:
        centred(wrappedLabel(QString::fromStdString(view.detail), 13, kDimText, Weight::regular, true, 0, screen));
        break;
    default:
        // An empty body adds no label, since even an empty one would take a line and a gap.
        if (!view.body.empty()) {
            if (view.step == 5)
                centred(wrappedLabel(QString::fromStdString(view.body), 15, ivory(), Weight::medium, true, 0, screen));
            else
                centred(wrappedLabel(QString::fromStdString(view.body), 13, kDimText, Weight::regular, true, 3, screen));
        }
        if (view.step == 4)
            centred(wrappedLabel(QString::fromStdString(view.detail), 12, grey(102), Weight::regular, true, 0, screen));
        break;
    }

    if (view.step == 3) {
        auto* cards = new QWidget(screen);
        cards->setObjectName("cards");
        auto* column = new QVBoxLayout(cards);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        for (const auto& card : view.cards) {
            auto* cardView = new UseCaseCardView(card, cards);
            column->addWidget(cardView);
            // Copied because `card` refers into the local view, which is gone by the time the
            // button is clicked.
            UseCase useCase = card.useCase;
            connect(cardView, &QAbstractButton::clicked, cards, [model, useCase] { model->selectUseCase(useCase); });
        }
        cards->setFixedWidth(contentWidth);
        centred(cards, 4);
    }

    if (view.step == 5) {
        auto* rows = new QWidget(screen);
        rows->setObjectName("rows");
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(0, 8, 0, 8);
        column->setSpacing(8);
        for (const auto& [key, meaning] : view.rows) {
            auto* line = new QHBoxLayout();
            line->setSpacing(8);
            QLabel* keyLabel = makeLabel(QString::fromStdString(key), 12, ivory(), rows, Weight::semibold);
            // A fixed, right-aligned key column makes the meanings start on one line, 98 points
            // in: 90 for the key and 8 of spacing.
            keyLabel->setFixedWidth(90);
            keyLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            line->addWidget(keyLabel);
            line->addWidget(makeLabel(QString::fromStdString(meaning), 12, kDimText, rows));
            line->addStretch(1);
            column->addLayout(line);
        }
        centred(rows);
    }

    if (view.grantedLabel) {
        auto* granted = new QWidget(screen);
        granted->setObjectName("granted");
        auto* line = new QHBoxLayout(granted);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new SymbolView("checkmark.circle.fill", 13, kGreen, granted));
        line->addWidget(makeLabel("Permission granted", 13, kGreen, granted));
        centred(granted);
    }

    // A screen without a primary title gets no button, which is why updateCards() checks for null.
    if (!view.primaryTitle.empty()) {
        TextButton* primary = primaryButton(QString::fromStdString(view.primaryTitle), screen);
        primary->setEnabled(view.primaryEnabled);
        // Dimmed by the button's own painting: a graphics effect here would nest inside
        // the slide's effect on the screen, and Qt cannot paint nested effects.
        primary->setOpacity(view.primaryOpacity);
        connect(primary, &QAbstractButton::clicked, screen, [model] { model->pressPrimary(); });
        // `centred` may move the button into a holder; findChild still reaches it there because it
        // searches all levels.
        centred(primary, view.step == 0 ? 12 : view.step == 5 ? 4 : 0);
    }
    if (view.skipShown) {
        auto* skip = new TextButton("Skip for now", screen);
        skip->setObjectName("skip");
        skip->setLook(systemFont(12), grey(85), Qt::transparent, Qt::transparent, 0, QMargins());
        connect(skip, &QAbstractButton::clicked, screen, [model] { model->pressSkip(); });
        centred(skip, 2);
    }
    screen->setFixedWidth(contentWidth);
    // The screen must fit between the top edge and the dots with a margin on both
    // sides; where the fonts here run taller than the design's, the gaps between items
    // give way first, then the use-case cards (the tallest screen) grow shorter.
    const int room = height - 7 - 32 - 2 * kMinimumMargin;
    // Tries 18, 16 and so on down to 8, stopping at the first spacing that fits. With four gaps,
    // each pass saves 8 points. At 8 the screen may still be too tall.
    for (int spacing = 18; spacing >= 8 && stack->totalHeightForWidth(contentWidth) > room; spacing -= 2)
        stack->setSpacing(spacing);
    const auto cards = screen->findChildren<UseCaseCardView*>();
    for (int cardHeight = UseCaseCardView::kHeight - 2;
         !cards.isEmpty() && cardHeight >= 40 && stack->totalHeightForWidth(contentWidth) > room; cardHeight -= 2) {
        for (auto* card : cards) card->setFixedHeight(cardHeight);
        // The layouts keep their measures until told: refresh them from the cards up.
        for (QWidget* w = cards.first()->parentWidget(); w && w != screen; w = w->parentWidget()) {
            if (w->layout()) w->layout()->invalidate();
            w->updateGeometry();
        }
        stack->invalidate();
    }
    return screen;
}

// The returned window belongs to no caller: closing it deletes it, so hold the pointer in a
// QPointer if it is kept.
OnboardingWindow* showOnboardingIfFirstRun(UserDefaults& defaults, MainQueue& queue, BackgroundPool& pool,
                                           std::shared_ptr<Permissions> permissions,
                                           std::function<void(std::optional<std::string>)> onComplete,
                                           std::optional<std::string> speechModelMissingIn) {
    if (!shouldShowOnboarding(defaults)) return nullptr;
    // The model needs its close action before the window exists, so the action holds a shared box
    // that is filled once the window is made. The box becomes null when the window is deleted, and
    // a late call then does nothing.
    auto window = std::make_shared<QPointer<OnboardingWindow>>();
    auto model = OnboardingModel::create(queue, pool, std::move(permissions), std::move(onComplete), [window] {
        // Only this window: never whichever window happens to be active.
        if (*window) (*window)->close();
    });
    // Set before the window is built, so that its first sync() already sees it.
    model->setSpeechModelMissing(std::move(speechModelMissingIn));
    auto* w = new OnboardingWindow(model);
    *window = w;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Centres within the area left free by panels and taskbars: for 1920 × 1040 at the origin
        // the centre is (959, 519) and the corner lands at (709, 319). Without a primary screen
        // the placement is left to the system.
        w->move(area.center() - QPoint(OnboardingWindow::width / 2, OnboardingWindow::height / 2));
    }
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

}  // namespace vocalet::ui
