/*
 * Builds the widgets of the settings window and paints the custom ones with QPainter. Painted
 * widgets keep their look in member fields: a setter stores a value and asks for a repaint, and Qt
 * later calls paintEvent, which reads the fields back. User input travels the other way, as Panel
 * runs a stored action and IvoryToggle emits userToggled. Changes made by code through setValue
 * and syncText block signals, so they are not taken for input. Symbols start as SVG text, which is
 * recoloured and then rendered, either at each paint or once into an icon.
 */
#include "ui/settings_controls.h"

#include <QEasingCurve>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

#include "app/brand_images.h"

namespace vocalet::ui {

QFont systemFont(int size, Weight weight, bool monospaced) {
    QFont f = monospaced ? QFont("DejaVu Sans Mono") : QFont("DejaVu Sans");
    // If the named family is missing, the hint steers Qt's font matching to another fixed-pitch
    // face.
    if (monospaced) f.setStyleHint(QFont::Monospace);
    // Pixels rather than points, so text keeps the same unit as the fixed heights and margins
    // around it.
    f.setPixelSize(size);
    f.setWeight(weight == Weight::semibold ? QFont::DemiBold : weight == Weight::medium ? QFont::Medium : QFont::Normal);
    return f;
}

void setLabelColour(QLabel* label, QColor colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

QLabel* makeLabel(const QString& text, int size, QColor colour, QWidget* parent, Weight weight, bool monospaced) {
    auto* label = new QLabel(text, parent);
    label->setFont(systemFont(size, weight, monospaced));
    // Plain text shows angle brackets and ampersands as typed; QLabel's automatic mode could read
    // them as rich text.
    label->setTextFormat(Qt::PlainText);
    setLabelColour(label, colour);
    return label;
}

QWidget* gap(int height, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setFixedHeight(height);
    return w;
}

// ---- Panel

Panel::Panel(QWidget* parent, QColor background, int radius) : QWidget(parent), background_(background), radius_(radius) {}
void Panel::setBackground(QColor c) {
    // An unchanged colour schedules no repaint, so a redraw of the page may call this freely.
    if (c == background_) return;
    background_ = c;
    update();
}
void Panel::setBorder(QColor c, qreal width) {
    if (c == border_ && width == borderWidth_) return;
    border_ = c;
    borderWidth_ = width;
    update();
}
void Panel::setRadius(int r) {
    radius_ = r;
    update();
}
void Panel::setClickAction(std::function<void()> action) {
    action_ = std::move(action);
    // An empty action also switches click handling off, since both mouse handlers test action_
    // first.
    setCursor(action_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}
// Starts a click: a left press on a panel with an action is accepted and remembered in pressed_.
// Other presses go to QWidget, whose default ignores them, so the parent widget gets its turn.
void Panel::mousePressEvent(QMouseEvent* event) {
    if (!action_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed_ = true;
    event->accept();
}
// Finishes the click that mousePressEvent started. Letting go outside the panel runs nothing, so
// dragging off cancels the click. pressed_ is cleared either way, so the next action needs a new
// press.
void Panel::mouseReleaseEvent(QMouseEvent* event) {
    if (!action_ || !pressed_) return QWidget::mouseReleaseEvent(event);
    pressed_ = false;
    event->accept();
    if (rect().contains(event->position().toPoint())) action_();
}
void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect());
    // A pen is centred on its path, so without this inset half the outline would be clipped at the
    // widget's edge. With width 1 in a 100 × 40 panel, the path runs from 0.5 to 99.5 across and
    // from 0.5 to 39.5 down.
    if (border_.alpha() > 0) r = r.adjusted(borderWidth_ / 2, borderWidth_ / 2, -borderWidth_ / 2, -borderWidth_ / 2);
    QPainterPath path;
    path.addRoundedRect(r, radius_, radius_);
    p.fillPath(path, background_);
    if (border_.alpha() > 0) {
        p.setPen(QPen(border_, borderWidth_));
        p.drawPath(path);
    }
}

// ---- PageHeader and SettingSection

PageHeader::PageHeader(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 28);
    layout->setSpacing(4);
    layout->addWidget(makeLabel(title, 20, Qt::white, this, Weight::semibold));
    subtitle_ = makeLabel(subtitle, 12, grey(85), this);
    layout->addWidget(subtitle_);
}
void PageHeader::setSubtitle(const QString& subtitle) {
    if (subtitle_->text() != subtitle) subtitle_->setText(subtitle);
}

SettingSection::SettingSection(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 24);
    layout->setSpacing(0);
    auto* label = makeLabel(title.toUpper(), 11, grey(85), this, Weight::medium);
    QFont f = label->font();
    // One extra pixel between letters. The font is taken from the label first, so the size and
    // weight set by makeLabel stay.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    label->setFont(f);
    layout->addWidget(label);
    layout->addSpacing(12);
    // Rows go into this inner layout, below the title and its gap. Its spacing is 0, so space
    // between rows has to come from the rows themselves or from gap widgets.
    content_ = new QVBoxLayout();
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(0);
    layout->addLayout(content_);
}

// ---- IvoryToggle

IvoryToggle::IvoryToggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFixedSize(36, 20);
    setCursor(Qt::PointingHandCursor);
    animation_.setDuration(150);
    animation_.setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step stores the new position and repaints; paintEvent derives both the knob's
    // place and the track's colour from it.
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        position_ = v.toReal();
        update();
    });
}

// Takes over a value from code. If the store echoes the value a click has just set, the early
// return lets the slide finish; otherwise the knob would jump to its end. A different value stops
// the slide and wins. The blocker holds back the toggled signal of setChecked, and position_ is
// set directly because no animation will move it.
void IvoryToggle::setValue(bool on) {
    if (animation_.state() == QAbstractAnimation::Running && isChecked() == on) return;  // its own slide
    animation_.stop();
    QSignalBlocker block(this);
    setChecked(on);
    position_ = on ? 1 : 0;
    update();
}

// QAbstractButton calls this when a click completes. The slide starts from position_, not from 0
// or 1, so a second click while the knob is at 0.4 turns it back from 0.4. userToggled comes last:
// a handler that ends in setValue(on) then finds the animation running and leaves it alone.
void IvoryToggle::nextCheckState() {
    const bool on = !isChecked();
    setChecked(on);
    animation_.stop();
    animation_.setStartValue(position_);
    animation_.setEndValue(on ? 1.0 : 0.0);
    animation_.start();
    emit userToggled(on);
}

void IvoryToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = position_;
    // Linear blend, rounded to the nearest integer. Halfway, red is 51 + 204 × 0.5 = 153, and blue
    // is 51 + 189 × 0.5 = 145.5, which becomes 146.
    auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    QColor track(mix(51, 255), mix(51, 255), mix(51, 240));
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(0, 0, 36, 20), 10, 10);
    p.fillPath(capsule, track);
    // Travel is 16, so x runs from 2 to 18. At the right end 18 + 16 = 34, which leaves the same 2
    // pixels free as on the left.
    const qreal x = 2 + t * (36 - 16 - 4);
    p.setPen(Qt::NoPen);
    p.setBrush(grey(10));
    p.drawEllipse(QRectF(x, 2, 16, 16));
}

// ---- SettingToggleRow

SettingToggleRow::SettingToggleRow(const QString& label, const QString& desc, QWidget* parent) : Panel(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 12, 12, 12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* l = makeLabel(label, 13, grey(221), this);
    desc_ = makeLabel(desc, 11, grey(102), this);
    l->setWordWrap(true);
    desc_->setWordWrap(true);
    texts->addWidget(l);
    texts->addWidget(desc_);
    // Stretch 1 gives the spare width to the texts, which holds the switch at the right edge.
    row->addLayout(texts, 1);
    toggle_ = new IvoryToggle(this);
    // The name contains the label, so findChild can pick out one row's switch. Changing a label
    // changes this name too.
    toggle_->setObjectName("toggle:" + label);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    outer->addLayout(row);
    setContentsMargins(0, 0, 0, 0);
}

void SettingToggleRow::setDescription(const QString& desc) {
    if (desc_->text() != desc) desc_->setText(desc);
}

// ---- SidebarItem

SidebarItem::SidebarItem(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFont(systemFont(13));
}

void SidebarItem::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void SidebarItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (selected_) p.fillRect(rect(), grey(20));
    QPainterPath bar;
    // Centred in the height: in a 32 pixel row the bar starts at (32 - 14) / 2 = 9.
    bar.addRoundedRect(QRectF(0, (height() - 14) / 2.0, 2, 14), 1, 1);
    if (selected_) p.fillPath(bar, ivory());
    p.setFont(font());
    p.setPen(selected_ ? QColor(Qt::white) : grey(119));
    // The title starts at 20 whether or not the bar is drawn, so selecting an entry does not shift
    // it.
    p.drawText(QRect(2 + 18, 0, width() - 20, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- WaveIcon and LogoIcon

QVector<QPointF> WaveIcon::points(qreal w, qreal h) {
    const int steps = std::max(40, static_cast<int>(w));
    const qreal margin = 0.05 * w, mid = 0.5 * h, amplitude = h * 0.35 * 0.356;
    QVector<QPointF> out;
    out.reserve(steps + 1);
    for (int i = 0; i <= steps; ++i) {
        const qreal t = static_cast<qreal>(i) / steps;
        const qreal theta = M_PI * t;
        const qreal x = margin + (w - 2 * margin) * t;
        const qreal y = mid + std::sin(theta) * (amplitude * (0.15 * std::sin(13 * theta) + 0.25 * std::sin(7 * theta) +
                                                              0.6 * std::sin(3 * theta)));
        out.push_back({x, y});
    }
    return out;
}

void WaveIcon::paint(QPainter& p, QRectF rect) {
    auto pts = points(rect.width(), rect.height());
    // points() returns at least 41 entries whatever the size, so pts[0] exists. They are relative
    // to the canvas, hence the shift by topLeft.
    QPainterPath path(pts[0] + rect.topLeft());
    for (int i = 1; i < pts.size(); ++i) path.lineTo(pts[i] + rect.topLeft());
    // A tenth of the height, but at least 1.5: height 12 would give 1.2 and is raised to 1.5,
    // while height 20 gives 2.
    QPen pen(ivory(), std::max(0.1 * rect.height(), 1.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

WaveIcon::WaveIcon(qreal width, qreal height, QWidget* parent) : QWidget(parent) {
    setFixedSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void WaveIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(0, 0, width(), height()));
}

LogoIcon::LogoIcon(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    // With no image, or a PNG that does not decode, logo_ stays null, and paintEvent then draws
    // the wave.
    if (const auto& image = orangeLogoImage())
        logo_.loadFromData(reinterpret_cast<const uchar*>(image->pngBytes.data()),
                           static_cast<uint>(image->pngBytes.size()), "PNG");
}

void LogoIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!logo_.isNull()) {
        // Fits the logo into the square without distortion and centres it: a 200 × 100 image at
        // size 40 becomes 40 × 20, drawn at (0, 10).
        QSize scaled = logo_.size().scaled(size_, size_, Qt::KeepAspectRatio);
        QRect target(QPoint((size_ - scaled.width()) / 2, (size_ - scaled.height()) / 2), scaled);
        p.drawPixmap(target, logo_);
        return;
    }
    const qreal h = size_ * 0.57;
    WaveIcon::paint(p, QRectF(0, (size_ - h) / 2, size_, h));
}

// ---- TextButton

TextButton::TextButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    font_ = systemFont(12);
}

void TextButton::setLook(QFont font, QColor text, QColor background, QColor border, int radius, QMargins padding) {
    font_ = font;
    textColour_ = text;
    background_ = background;
    border_ = border;
    radius_ = radius;
    padding_ = padding;
    // Font and padding feed sizeHint, so the layout must ask for it again. The colour setters
    // change no size and need just a repaint.
    updateGeometry();
    update();
}
void TextButton::setTextColour(QColor c) {
    textColour_ = c;
    update();
}
void TextButton::setBorderColour(QColor c) {
    border_ = c;
    update();
}
void TextButton::setBackgroundColour(QColor c) {
    background_ = c;
    update();
}

// Measures with font_, the font paintEvent draws with, not the widget's own font(). A 60 × 14 text
// with padding 10 at the sides and 4 above and below gives 82 × 22.
QSize TextButton::sizeHint() const {
    QFontMetrics m(font_);
    QSize s = m.size(Qt::TextSingleLine, text());
    return {s.width() + padding_.left() + padding_.right() + 2, s.height() + padding_.top() + padding_.bottom()};
}

void TextButton::setOpacity(qreal opacity) {
    opacity_ = std::clamp<qreal>(opacity, 0.0, 1.0);
    update();
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    // Half a pixel inwards, the 1 pixel pen covers whole pixels along the straight edges instead
    // of blurring across two.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius_, radius_);
    if (background_.alpha() > 0) p.fillPath(path, background_);
    if (border_.alpha() > 0) {
        p.setPen(QPen(border_, 1));
        p.drawPath(path);
    }
    p.setFont(font_);
    p.setPen(textColour_);
    p.drawText(rect().marginsRemoved(padding_), Qt::AlignCenter, text());
}

// ---- Symbols: our own small drawings, rendered from SVG

namespace {

// Returns the inner SVG of a symbol on a 24 × 24 grid, or an empty string for an unknown name. A
// quoted C stands where the colour goes, and a new shape must use the same mark. The table is
// built once, on the first call.
QString symbolSvg(const QString& name) {
    static const QHash<QString, QString> shapes = {
        {"magnifyingglass",
         R"(<circle cx="10" cy="10" r="6.5" fill="none" stroke="C" stroke-width="2"/><line x1="15" y1="15" x2="21" y2="21" stroke="C" stroke-width="2.4" stroke-linecap="round"/>)"},
        {"xmark.circle.fill",
         R"(<circle cx="12" cy="12" r="10" fill="C"/><path d="M8 8 L16 16 M16 8 L8 16" stroke="#111111" stroke-width="2" stroke-linecap="round"/>)"},
        {"doc.on.doc",
         R"(<rect x="8" y="3" width="12" height="14" rx="2" fill="none" stroke="C" stroke-width="1.8"/><path d="M5 7 V19 a2 2 0 0 0 2 2 H15" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"},
        {"arrow.counterclockwise",
         R"(<path d="M5.5 9.5 A7.5 7.5 0 1 1 4.5 14" fill="none" stroke="C" stroke-width="2" stroke-linecap="round"/><path d="M4 4.5 L5.5 10 L11 8.5" fill="none" stroke="C" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"trash",
         R"(<path d="M4 6 H20 M9 6 V4 H15 V6 M6 6 L7 21 H17 L18 6 M10 10 V17 M14 10 V17" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
        {"eye",
         R"(<path d="M2 12 C5 6 19 6 22 12 C19 18 5 18 2 12 Z" fill="none" stroke="C" stroke-width="1.8"/><circle cx="12" cy="12" r="3.2" fill="C"/>)"},
        {"eye.slash",
         R"(<path d="M2 12 C5 6 19 6 22 12 C19 18 5 18 2 12 Z" fill="none" stroke="C" stroke-width="1.8"/><circle cx="12" cy="12" r="3.2" fill="C"/><line x1="4" y1="3" x2="20" y2="21" stroke="C" stroke-width="2" stroke-linecap="round"/>)"},
    };
    return shapes.value(name);
}

void paintSymbol(QPainter& p, const QString& name, QColor colour, QRectF box) {
    QString body = symbolSvg(name);
    if (body.isEmpty()) return;
    // The quotes belong to the search, so the curve command C inside path data is left alone.
    // name() gives the form #rrggbb, so ivory becomes #fffff0 and the colour's alpha is dropped.
    body.replace("\"C\"", "\"" + colour.name() + "\"");
    QString svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)" + body + "</svg>";
    QSvgRenderer renderer(svg.toUtf8());
    renderer.render(&p, box);
}

}  // namespace

QIcon symbolIcon(const QString& name, QColor colour, int size) {
    // Twice the size in each direction for sharp icons on dense screens: size 16 gives a 32 × 32
    // pixmap that counts as 16 × 16.
    QPixmap pm(size * 2, size * 2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    paintSymbol(p, name, colour, QRectF(0, 0, size * 2, size * 2));
    p.end();
    // Set after painting, because a ratio of 2 during it would scale the painter's coordinates and
    // the symbol would overrun the pixmap.
    pm.setDevicePixelRatio(2);
    return QIcon(pm);
}

SymbolButton::SymbolButton(const QString& symbol, int symbolSize, QColor colour, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), symbolSize_(symbolSize), colour_(colour), box_(symbolSize + 2, symbolSize + 2) {
    setCursor(Qt::PointingHandCursor);
    setFixedSize(box_);
}
void SymbolButton::setSymbol(const QString& symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}
void SymbolButton::setBox(QSize box, QColor background, int radius) {
    box_ = box;
    background_ = background;
    radius_ = radius;
    setFixedSize(box);
}
QSize SymbolButton::sizeHint() const { return box_; }
void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (background_.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        p.fillPath(path, background_);
    }
    // Centres the symbol in the actual widget, so it keeps its size when setBox enlarges the
    // button: size 14 in a 28 × 28 box starts at (7, 7).
    QRectF box((width() - symbolSize_) / 2.0, (height() - symbolSize_) / 2.0, symbolSize_, symbolSize_);
    paintSymbol(p, symbol_, colour_, box);
}

// ---- FieldBox and pop-ups

FieldBox::FieldBox(const QString& placeholder, int fontSize, bool monospaced, QColor outline, int radius,
                   QMargins inset, QWidget* parent)
    : Panel(parent, grey(26), radius) {
    setBorder(outline);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(inset);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setFont(systemFont(fontSize, Weight::regular, monospaced));
    QPalette pal = edit_->palette();
    // The field paints no ground of its own, so the panel's rounded fill shows through instead of
    // a square block.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, grey(221));
    pal.setColor(QPalette::PlaceholderText, grey(85));
    edit_->setPalette(pal);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    layout->addWidget(edit_);
}

// setText moves the cursor to the end, so equal text returns first and leaves a field being typed
// in undisturbed. The blocker stops textChanged from sending the stored value back as if the user
// had typed it.
void FieldBox::syncText(const QString& text) {
    if (edit_->text() == text) return;
    QSignalBlocker block(edit_);
    edit_->setText(text);
}

// Asks the style for the text area, which leaves out the arrow, and cuts the current text to that
// width. The result therefore follows the widget's present size and style.
QString ElidingPopup::shownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, field.width());
}

// Draws frame and arrow first, then the label with the shortened text. The change is made in the
// local option, so currentText() still returns the whole choice.
void ElidingPopup::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QPalette darkWindowPalette() {
    QPalette pal(grey(26), grey(10));  // button, window; the bevel shades follow them
    // Active and inactive windows get equal colours, so nothing changes when focus moves away. The
    // disabled group is dimmed separately below.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(group, QPalette::WindowText, grey(221));
        pal.setColor(group, QPalette::Text, grey(221));
        pal.setColor(group, QPalette::ButtonText, grey(221));
        pal.setColor(group, QPalette::BrightText, ivory());
        pal.setColor(group, QPalette::Base, grey(26));
        pal.setColor(group, QPalette::AlternateBase, grey(17));
        pal.setColor(group, QPalette::Highlight, ivory());
        pal.setColor(group, QPalette::HighlightedText, grey(10));
        pal.setColor(group, QPalette::ToolTipBase, grey(26));
        pal.setColor(group, QPalette::ToolTipText, grey(221));
        pal.setColor(group, QPalette::PlaceholderText, grey(85));
        pal.setColor(group, QPalette::Link, ivory());
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, grey(85));
    return pal;
}

ElidingPopup* makePopup(int maxWidth, QWidget* parent) {
    auto* box = new ElidingPopup(parent);
    // A cap on the width, not a fixed width: short lists stay narrower, and a choice that no
    // longer fits is cut by ElidingPopup.
    box->setMaximumWidth(maxWidth);
    box->setFont(systemFont(12));
    // As wide as its longest item, but never wider than the design allows.
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Starts from the popup's present palette, so roles not set here keep their inherited colours.
    QPalette pal = box->palette();
    pal.setColor(QPalette::Button, grey(38));
    pal.setColor(QPalette::ButtonText, grey(221));
    pal.setColor(QPalette::Base, grey(26));
    pal.setColor(QPalette::Text, grey(221));
    pal.setColor(QPalette::Window, grey(26));
    pal.setColor(QPalette::WindowText, grey(221));
    pal.setColor(QPalette::Highlight, grey(51));
    box->setPalette(pal);
    return box;
}

}  // namespace vocalet::ui
