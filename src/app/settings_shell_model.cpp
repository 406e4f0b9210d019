/*
 * Builds the sidebar as a fresh value from one stored page index, and reports changes of that
 * index through a callback.
 */
#include "app/settings_shell_model.h"

namespace vocalet {

const std::array<std::string, SettingsShellModel::kPageCount>& SettingsShellModel::pages() {
    static const std::array<std::string, kPageCount> titles = {
        "General", "Audio", "Models", "Dictionary", "Cloud AI", "History", "Insights", "Privacy"};
    return titles;
}

SettingsShellModel::View SettingsShellModel::view() const {
    View v;
    v.productName = "Vocalet!";
    v.versionLine = kVersionLine;
    v.selectedPage = selectedPage_;
    auto entry = [this](int i) { return SidebarEntry{i, pages()[static_cast<size_t>(i)], selectedPage_ == i}; };
    for (int i = 0; i <= 5; ++i) v.top.push_back(entry(i));
    v.bottom.push_back(entry(7));
    v.bottom.push_back(entry(6));
    return v;
}

void SettingsShellModel::select(int index) {
    if (index == selectedPage_) return;
    int from = selectedPage_;
    // Stored before the callback runs, so a handler that calls view() sees the new page. The index
    // is not range-checked; with 8, no entry is selected.
    selectedPage_ = index;
    if (onPageChange) onPageChange(from, index);
}

}  // namespace vocalet
