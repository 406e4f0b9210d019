#pragma once
// The Dictionary settings page: the user's word replacements, edited in place in
// the store's list. Row i always stands for pair i; typing changes the list at
// once, the file on a save: Return in a field, a field left (Tab, a click
// elsewhere), the page left or the window closed, a removal. Main thread only.
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"

namespace vocalet {

class DictionaryPageModel {
public:
    explicit DictionaryPageModel(SettingsStore& store) : store_(store) {}

    struct View {
        std::vector<CustomWord> rows;
        // Set while the custom words could not be read at start: words added now
        // (here or learned from corrections) are used but not saved.
        std::optional<std::string> saveNotice;
    };
    View view() const;

    // The text bindings of row `index`: reads give "" out of range, writes out of
    // range do nothing.
    std::string heardForm(long long index) const;
    std::string replacement(long long index) const;
    void setHeardForm(long long index, const std::string& text);
    void setReplacement(long long index, const std::string& text);
    // Return in either field of any row: writes the whole list to custom_words.json
    // and hands it to the running text pipeline.
    void submit();
    // A field lost focus, the page was left or the window closed: what was typed
    // since the last save is saved (nothing is written when nothing was typed).
    void fieldLeft();
    void pageLeft() { fieldLeft(); }
    // Whether the list holds edits of this page not written yet.
    bool hasUnsavedEdits() const { return unsaved_; }
    // The row's "×" button: the pair goes from the list, the file and the pipeline.
    void remove(long long index);
    // "Add replacement": an empty pair at the end, not saved.
    void addReplacement();

private:
    SettingsStore& store_;
    bool unsaved_ = false;
};

}  // namespace vocalet
