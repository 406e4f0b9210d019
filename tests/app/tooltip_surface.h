#pragma once
// An indicator surface for tests: a 1280 x 720 screen that draws nothing and records
// every tooltip message the indicator shows, and the one on screen now.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/floating_indicator.h"

namespace vocalet::testing {

class TooltipSurface final : public IndicatorSurface {
public:
    std::optional<IndicatorRect> mainScreenFrame() override { return IndicatorRect{0, 0, 1280, 720}; }
    void createIndicatorWindow(const IndicatorRect&, const SandHourglassView&) override {}
    void setIndicatorFrame(const IndicatorRect&, double) override {}
    void setSandViewSize(double, double) override {}
    void setIndicatorAlpha(double) override {}
    void redrawIndicator() override {}
    IndicatorTextSize measureTooltipText(const std::string& m) override { return {7.0 * double(m.size()), 13}; }
    void showTooltipWindow(const IndicatorRect&, const std::string& m) override {
        tooltips.push_back(m);
        shown = m;
    }
    void moveTooltipWindow(const IndicatorRect&) override {}
    void hideTooltipWindow() override { shown.clear(); }
    size_t count(const std::string& m) const { return size_t(std::count(tooltips.begin(), tooltips.end(), m)); }
    std::vector<std::string> tooltips;
    std::string shown;  // empty while no tooltip is shown
};

}  // namespace vocalet::testing
