#pragma once
// The settings window's frame: the eight pages, which one is shown, and the
// sidebar's entries. The page shown lives as long as the window, so a window
// brought back to the front still shows the page chosen last. Main thread only.
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vocalet {

enum class SettingsPage { general = 0, audio, models, dictionary, cloudAI, history, insights, privacy };

class SettingsShellModel {
public:
    static constexpr int kPageCount = 8;
    // The page titles in index order.
    static const std::array<std::string, kPageCount>& pages();
    // The fixed version line under the product name.
    static constexpr const char* kVersionLine = "v0.1.0-alpha";

    struct SidebarEntry {
        int index = 0;
        std::string title;
        bool selected = false;
        bool operator==(const SidebarEntry&) const = default;
    };
    struct View {
        std::string productName;     // "Vocalet!"
        std::string versionLine;
        std::vector<SidebarEntry> top;     // General … History
        std::vector<SidebarEntry> bottom;  // Privacy, then Insights (the last item)
        int selectedPage = 0;              // outside 0..7: an empty content area
    };
    View view() const;

    int selectedPage() const { return selectedPage_; }
    // The sidebar's action. `onPageChange` runs (with the old and the new index)
    // whenever the index changes; choosing the page shown changes nothing.
    void select(int index);
    std::function<void(int from, int to)> onPageChange;

private:
    int selectedPage_ = 0;
};

}  // namespace vocalet
