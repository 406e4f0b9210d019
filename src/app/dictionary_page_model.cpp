/*
 * Serves a settings page that edits the store's custom words by row number. Each setter copies the
 * list, changes one pair and hands the copy back, so the store has the edit at once while unsaved_
 * records that a save is due. submit and remove lower that flag and run the onCustomWordsSaved
 * hook if one is set; fieldLeft saves only while the flag is up.
 */
#include "app/dictionary_page_model.h"

namespace vocalet {
namespace {

// The sign is tested on the signed index, before callers cast it to size_t: with 3 rows, 0 to 2
// pass, -1 and 3 do not.
bool inRange(long long index, size_t size) { return index >= 0 && index < static_cast<long long>(size); }

}  // namespace

DictionaryPageModel::View DictionaryPageModel::view() const {
    View v{store_.customWords(), std::nullopt};
    if (store_.customWordsUnreadable())
        v.saveNotice = "Your saved custom words could not be read at start (" + store_.customWordsReadError() +
                       "). Words added now, here or learned from your corrections, are used until Vocalet quits but "
                       "are not saved; the saved words are left as they are for the next start.";
    return v;
}

std::string DictionaryPageModel::heardForm(long long index) const {
    const auto& words = store_.customWords();
    return inRange(index, words.size()) ? words[static_cast<size_t>(index)].key : std::string();
}

std::string DictionaryPageModel::replacement(long long index) const {
    const auto& words = store_.customWords();
    return inRange(index, words.size()) ? words[static_cast<size_t>(index)].value : std::string();
}

void DictionaryPageModel::setHeardForm(long long index, const std::string& text) {
    auto words = store_.customWords();
    if (!inRange(index, words.size())) return;
    // Setting the text a row already has must not raise unsaved_, or leaving an untouched field
    // would write the file.
    if (words[static_cast<size_t>(index)].key == text) return;
    words[static_cast<size_t>(index)].key = text;
    unsaved_ = true;
    store_.setCustomWords(std::move(words));
}

void DictionaryPageModel::setReplacement(long long index, const std::string& text) {
    auto words = store_.customWords();
    if (!inRange(index, words.size())) return;
    if (words[static_cast<size_t>(index)].value == text) return;
    words[static_cast<size_t>(index)].value = text;
    unsaved_ = true;
    store_.setCustomWords(std::move(words));
}

void DictionaryPageModel::submit() {
    // Lowered before the hook runs, so a fieldLeft reached from the hook does not save a second
    // time.
    unsaved_ = false;
    store_.saveCustomWords();
    if (store_.onCustomWordsSaved) store_.onCustomWordsSaved();
}

void DictionaryPageModel::fieldLeft() {
    if (unsaved_) submit();
}

void DictionaryPageModel::remove(long long index) {
    // The size before and after tells whether a pair really went; if not, unsaved_ keeps its value
    // and the hook stays silent.
    const auto before = store_.customWords().size();
    store_.removeCustomWord(index);
    if (store_.customWords().size() == before) return;
    unsaved_ = false;  // the whole list was saved
    if (store_.onCustomWordsSaved) store_.onCustomWordsSaved();
}

void DictionaryPageModel::addReplacement() {
    auto words = store_.customWords();
    words.push_back({});
    // unsaved_ is left alone: an empty pair nobody typed into gives fieldLeft nothing to save.
    store_.setCustomWords(std::move(words));
}

}  // namespace vocalet
