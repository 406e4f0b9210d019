// Hunspell behind SpellChecker. Hunspell objects are not thread-safe, so every
// call takes the checker's lock. Words are found with ICU's word break rules.
#include <hunspell/hunspell.hxx>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/rbbi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/spell_checker.h"

namespace vocalet {
namespace {

// Maps UTF-16 offsets of a text to byte offsets of its UTF-8 form.
size_t byteOffsetOf(const icu::UnicodeString& text, int32_t utf16) {
    std::string prefix;
    icu::UnicodeString(text, 0, utf16).toUTF8String(prefix);
    return prefix.size();
}

class HunspellSpellChecker final : public SpellChecker {
public:
    HunspellSpellChecker(const std::string& aff, const std::string& dic) : dictionaryPath_(dic) {
        if (!std::filesystem::is_regular_file(aff) || !std::filesystem::is_regular_file(dic))
            throw Error("The spelling dictionary " + dic + " could not be found.");
        hunspell_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
        UErrorCode status = U_ZERO_ERROR;
        words_.reset(icu::BreakIterator::createWordInstance(icu::Locale::getUS(), status));
        if (U_FAILURE(status)) words_.reset();
    }

    std::optional<size_t> firstMisspelling(std::string_view text) const override {
        if (text.empty()) return std::nullopt;
        // A run of ASCII letters is one word: no need for the break rules.
        if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
            std::lock_guard lock(mutex_);
            if (!hunspell_->spell(std::string(text))) return size_t{0};
            return std::nullopt;
        }
        icu::UnicodeString u = toUnicode(text);
        std::lock_guard lock(mutex_);
        if (!words_) return std::nullopt;
        icu::BreakIterator* words = words_.get();
        words->setText(u);
        int32_t start = words->first();
        for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
            int32_t rule = words->getRuleStatus();
            if (rule < UBRK_WORD_LETTER || rule >= UBRK_WORD_IDEO_LIMIT) continue;  // spaces, punctuation, numbers
            std::string word;
            icu::UnicodeString(u, start, end - start).toUTF8String(word);
            if (!hunspell_->spell(word)) return byteOffsetOf(u, start);
        }
        return std::nullopt;
    }

    std::vector<std::string> completions(std::string_view partialWord, std::string_view /*language*/) const override {
        std::vector<std::string> out;
        if (partialWord.empty()) return out;
        std::lock_guard lock(mutex_);
        loadStems();
        const std::string prefix = toLower(partialWord);
        auto it = std::lower_bound(stems_.begin(), stems_.end(), prefix,
                                   [](const auto& entry, const std::string& p) { return entry.first < p; });
        for (; it != stems_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) out.push_back(it->second);
        return out;
    }

private:
    // The dictionary's stem words (lower-cased for ordering, beside their own case), read
    // on the first request for completions.
    void loadStems() const {
        if (stemsLoaded_) return;
        stemsLoaded_ = true;
        std::ifstream in(dictionaryPath_);
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (first) {  // the first line holds the entry count
                first = false;
                continue;
            }
            size_t end = line.find_first_of("/\t ");
            std::string word = line.substr(0, end);
            if (!word.empty()) stems_.emplace_back(toLower(word), std::move(word));
        }
        std::sort(stems_.begin(), stems_.end());
    }

    std::string dictionaryPath_;
    mutable std::mutex mutex_;
    std::unique_ptr<Hunspell> hunspell_;
    // Word boundaries; made once (building one costs more than the check), used under the lock.
    std::unique_ptr<icu::BreakIterator> words_;
    mutable bool stemsLoaded_ = false;
    mutable std::vector<std::pair<std::string, std::string>> stems_;
};

// Used when no dictionary can be loaded: every word counts as spelled correctly.
class AcceptingSpellChecker final : public SpellChecker {
public:
    std::optional<size_t> firstMisspelling(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> completions(std::string_view, std::string_view) const override { return {}; }
};

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const SpellChecker>& sharedSlot() {
    static std::shared_ptr<const SpellChecker> slot;
    return slot;
}

std::shared_ptr<const SpellChecker> makeDefault() {
    const std::string aff = "/usr/share/hunspell/en_US.aff", dic = "/usr/share/hunspell/en_US.dic";
    try {
        return makeHunspellSpellChecker(aff, dic);
    } catch (const Error& e) {
        logLine("SpellChecker", std::string(e.what()) + " — spell checking disabled");
        return std::make_shared<AcceptingSpellChecker>();
    }
}

}  // namespace

std::shared_ptr<SpellChecker> makeHunspellSpellChecker(const std::string& affixPath, const std::string& dictionaryPath) {
    return std::make_shared<HunspellSpellChecker>(affixPath, dictionaryPath);
}

std::shared_ptr<const SpellChecker> SpellChecker::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = makeDefault();
    return slot;
}

void SpellChecker::setShared(std::shared_ptr<const SpellChecker> checker) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(checker);
}

}  // namespace vocalet
