#pragma once
// The floating indicator's windows on Qt: a frameless, top-most, click-through,
// never-focused capsule that draws the sand hourglass, and the tooltip to its left.
#include <QColor>
#include <QPainter>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/floating_indicator.h"

class QPropertyAnimation;

namespace vocalet {

// Draws the capsule and what the view's mode shows inside it, at `size` (points),
// with `now` on the clock the view's times use.
void paintSandHourglass(QPainter& painter, const SandHourglassView& view, QSizeF size, double now);

// The sand view: draws its SandHourglassView on every paint.
class SandHourglassWidget final : public QWidget {
public:
    SandHourglassWidget(const SandHourglassView& view, std::function<double()> clock, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SandHourglassView& view_;
    std::function<double()> clock_;
};

// The tooltip's content: a dark rounded panel with the message in the tooltip font.
class IndicatorTooltipWidget final : public QWidget {
public:
    explicit IndicatorTooltipWidget(const QString& message);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class IndicatorWindow final : public IndicatorSurface {
public:
    // `clock` gives the indicator's time (its main queue's now()).
    explicit IndicatorWindow(std::function<double()> clock);
    ~IndicatorWindow() override;

    std::optional<IndicatorRect> mainScreenFrame() override;
    void createIndicatorWindow(const IndicatorRect& frame, const SandHourglassView& sand) override;
    void setIndicatorFrame(const IndicatorRect& frame, double seconds) override;
    void setSandViewSize(double width, double height) override;
    void setIndicatorAlpha(double alpha) override;
    void redrawIndicator() override;
    IndicatorTextSize measureTooltipText(const std::string& message) override;
    void showTooltipWindow(const IndicatorRect& frame, const std::string& message) override;
    void moveTooltipWindow(const IndicatorRect& frame) override;
    void hideTooltipWindow() override;

    // The tooltip font: the system font at 11 points.
    static QFont tooltipFont();
    // Window flags shared by the indicator and its tooltip.
    static void makeOverlay(QWidget& window);

    QWidget* indicatorWindow() const { return window_.get(); }
    SandHourglassWidget* sandWidget() const { return sandWidget_; }
    QWidget* tooltipWindow() const { return tooltip_.get(); }

private:
    std::function<double()> clock_;
    std::unique_ptr<QWidget> window_;
    SandHourglassWidget* sandWidget_ = nullptr;  // owned by window_
    QPointer<QPropertyAnimation> animation_;
    std::unique_ptr<IndicatorTooltipWidget> tooltip_;
};

}  // namespace vocalet
