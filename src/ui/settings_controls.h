#pragma once
// The building blocks of the settings window: the look's colours and fonts, a
// rounded panel, PageHeader, SettingSection, IvoryToggle, SettingToggleRow,
// SidebarItem, WaveIcon, LogoIcon, and the small buttons, fields and menus the
// pages share. Lengths are pixels at scale 1 (the points of the design).
#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <string>

namespace vocalet::ui {

inline QColor grey(int n) { return QColor(n, n, n); }
inline QColor ivory() { return QColor(255, 255, 240); }
inline QColor orange() { return QColor(227, 113, 63); }
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

enum class Weight { regular, medium, semibold };
QFont systemFont(int size, Weight weight = Weight::regular, bool monospaced = false);
// A label in the given font and colour; `wrap` lets long text take several lines.
QLabel* makeLabel(const QString& text, int size, QColor colour, QWidget* parent = nullptr,
                  Weight weight = Weight::regular, bool monospaced = false);
void setLabelColour(QLabel* label, QColor colour);

// A rectangle with smooth corners filled with `background`, optionally outlined.
class Panel : public QWidget {
public:
    explicit Panel(QWidget* parent = nullptr, QColor background = grey(17), int radius = 8);
    void setBackground(QColor c);
    void setBorder(QColor c, qreal width = 1);  // a transparent colour: no border
    void setRadius(int r);
    QColor background() const { return background_; }
    // Makes the whole panel a button: a click anywhere on it runs `action`.
    void setClickAction(std::function<void()> action);
    void click() {
        if (action_) action_();
    }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor background_;
    QColor border_ = Qt::transparent;
    qreal borderWidth_ = 1;
    int radius_;
    std::function<void()> action_;
    bool pressed_ = false;
};

// Title (20 semibold, white) over subtitle (12, grey 85), 28 free below.
class PageHeader : public QWidget {
public:
    PageHeader(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    void setSubtitle(const QString& subtitle);

private:
    QLabel* subtitle_;
};

// An upper-case title (11 medium, tracking 1, grey 85), 12 free, then the rows; 24 free below.
class SettingSection : public QWidget {
public:
    SettingSection(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }
    void addRow(QWidget* row) { content_->addWidget(row); }

private:
    QVBoxLayout* content_;
};

// The 36 × 20 switch. A click flips the value with a 0.15 s ease-in-out slide;
// setValue (a sync from the store) jumps without animation and emits nothing.
class IvoryToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit IvoryToggle(QWidget* parent = nullptr);
    void setValue(bool on);
    bool value() const { return isChecked(); }
    qreal knobPosition() const { return position_; }  // 0 = left, 1 = right
    QSize sizeHint() const override { return {36, 20}; }

signals:
    void userToggled(bool on);

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override;

private:
    QVariantAnimation animation_;
    qreal position_ = 0;
};

// The card of one on/off setting: label and description, the switch at the right edge.
class SettingToggleRow : public Panel {
public:
    SettingToggleRow(const QString& label, const QString& desc, QWidget* parent = nullptr);
    IvoryToggle* toggle() const { return toggle_; }
    void setValue(bool on) { toggle_->setValue(on); }
    void setDescription(const QString& desc);

private:
    QLabel* desc_;
    IvoryToggle* toggle_;
};

// One sidebar entry: a 2 × 14 selection bar, the title, the full-width row clickable.
class SidebarItem : public QAbstractButton {
public:
    SidebarItem(const QString& title, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return {180, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool selected_ = false;
};

// The drawn waveform of the product mark.
class WaveIcon : public QWidget {
public:
    WaveIcon(qreal width, qreal height, QWidget* parent = nullptr);
    // The path's points for a canvas of w × h (41 for w ≤ 40).
    static QVector<QPointF> points(qreal w, qreal h);
    static void paint(QPainter& p, QRectF rect);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The orange logo scaled into size × size, else the wave at size × 0.57.
class LogoIcon : public QWidget {
public:
    explicit LogoIcon(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int size_;
    QPixmap logo_;
};

// A button drawn as its label only: text in a rounded panel with an optional border.
class TextButton : public QAbstractButton {
public:
    TextButton(const QString& text, QWidget* parent = nullptr);
    void setLook(QFont font, QColor text, QColor background, QColor border, int radius, QMargins padding);
    void setTextColour(QColor c);
    void setBorderColour(QColor c);
    void setBackgroundColour(QColor c);
    // Draws the whole button at this opacity (a dimmed, disabled look) without a
    // graphics effect, which must not nest inside a sliding parent's own effect.
    void setOpacity(qreal opacity);
    qreal opacity() const { return opacity_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont font_;
    qreal opacity_ = 1.0;
    QColor textColour_ = grey(221), background_ = Qt::transparent, border_ = Qt::transparent;
    int radius_ = 6;
    QMargins padding_;
};

// A borderless icon from one of our own drawings ("eye", "trash", …).
QIcon symbolIcon(const QString& name, QColor colour, int size);
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString& symbol, int symbolSize, QColor colour, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    void setBox(QSize box, QColor background, int radius);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    int symbolSize_;
    QColor colour_;
    QSize box_;
    QColor background_ = Qt::transparent;
    int radius_ = 0;
};

// A text field without system frame on a grey-26 rounded ground with a 1 pt outline.
class FieldBox : public Panel {
public:
    FieldBox(const QString& placeholder, int fontSize, bool monospaced, QColor outline, int radius, QMargins inset,
             QWidget* parent = nullptr);
    QLineEdit* edit() const { return edit_; }
    // Sets the text without moving the cursor of a field being typed in.
    void syncText(const QString& text);

private:
    QLineEdit* edit_;
};

// A pop-up menu whose shown choice ends in "…" where it does not fit.
class ElidingPopup : public QComboBox {
public:
    explicit ElidingPopup(QWidget* parent = nullptr) : QComboBox(parent) {}
    // The current choice as drawn: whole, or cut with "…" to the text area's width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A pop-up menu without a visible label, at most `maxWidth` wide.
ElidingPopup* makePopup(int maxWidth, QWidget* parent = nullptr);

// The dark look of our windows for standard Qt widgets (message boxes and their
// buttons): grey-10 ground, grey-221 text, grey-26 buttons and fields.
QPalette darkWindowPalette();

// A fixed vertical gap.
QWidget* gap(int height, QWidget* parent = nullptr);

}  // namespace vocalet::ui
