// The learning half of the correction tracker: counting observations of a target,
// learning it, and keeping the pending targets in pending_corrections.json.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/damaged_file.h"
#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "context/correction_tracker.h"
#include "text/phonetic_matcher.h"
#include "text/word_functions.h"

namespace vocalet {

namespace {

constexpr std::string_view kLog = "CorrectionTracker";

// Works on code points, so a multi-byte punctuation mark is removed whole. Only the two ends are
// trimmed: an apostrophe inside "don't" stays. Text made of punctuation alone comes out empty,
// because begin runs up to end and the second loop then stops at once.
std::string trimPunctuationLower(std::string_view text) {
    std::u32string cps = toCodePoints(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && isPunctuation(cps[begin])) ++begin;
    while (end > begin && isPunctuation(cps[end - 1])) --end;
    return toLower(fromCodePoints(std::u32string_view(cps).substr(begin, end - begin)));
}

// A missing key becomes an Error that names the target, which loadPendingCorrections catches and
// logs. The returned reference points into the parsed document and is valid only while that
// document lives.
const nlohmann::json& member(const nlohmann::json& object, const std::string& target, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Error(fmt::format("key \"{}\" not found in \"{}\"", key, target));
    return *it;
}

// Strict on purpose of the load: one missing or mistyped field throws, and the caller then gives
// up the whole document rather than keeping a half-filled target.
PendingTarget targetFromJson(const std::string& key, const nlohmann::json& value) {
    if (!value.is_object()) throw Error(fmt::format("the value of \"{}\" is not an object", key));
    PendingTarget target;
    const auto& corrected = member(value, key, "corrected");
    if (!corrected.is_string()) throw Error(fmt::format("\"corrected\" of \"{}\" is not a string", key));
    target.corrected = corrected.get<std::string>();
    const auto& sources = member(value, key, "sources");
    if (!sources.is_array()) throw Error(fmt::format("\"sources\" of \"{}\" is not an array", key));
    for (const auto& s : sources) {
        if (!s.is_string()) throw Error(fmt::format("a source of \"{}\" is not a string", key));
        target.sources.insert(s.get<std::string>());
    }
    const auto& count = member(value, key, "totalCount");
    // The range is tested on the 64-bit value, before the cast to int could cut it: 2147483648 is
    // refused here instead of turning negative. An unsigned number too large for long long
    // converts to a negative one and is refused by the first comparison.
    if (!count.is_number_integer() || count.get<long long>() < 0 || count.get<long long>() > INT32_MAX)
        throw Error(fmt::format("\"totalCount\" of \"{}\" is not a count", key));
    target.totalCount = static_cast<int>(count.get<long long>());
    const auto& lastSeen = member(value, key, "lastSeen");
    if (!lastSeen.is_string()) throw Error(fmt::format("\"lastSeen\" of \"{}\" is not a string", key));
    auto date = parseIsoDate(lastSeen.get<std::string>(), OutOfRangeDate::clamp);
    if (!date) throw Error(fmt::format("\"lastSeen\" of \"{}\" is not an ISO 8601 date", key));
    target.lastSeen = *date;
    return target;
}

}  // namespace

// Lets observeCorrection ignore edits that teach no new word: "Hello," and "hello" both reduce to
// "hello". Two texts made only of punctuation also count as equal, since both reduce to an empty
// string.
bool CorrectionTracker::isPunctuationOrCaseOnly(std::string_view a, std::string_view b) {
    return trimPunctuationLower(a) == trimPunctuationLower(b);
}

// A name is a capitalised phrase of at least three characters that the spell checker rejects in
// lower case. Lower-casing first keeps an ordinary word with a capital, such as one at the start
// of a sentence, from passing as a name. Without a checker the answer is false, so the ordinary
// count applies.
bool CorrectionTracker::isLikelyProperNoun(std::string_view phrase) const {
    if (graphemeCount(phrase) <= 2) return false;
    const char32_t first = firstCodePoint(phrase);
    if (!isUpper(first)) return false;
    auto checker = spellChecker_ ? spellChecker_ : SpellChecker::shared();
    return checker && checker->firstMisspelling(toLower(phrase)).has_value();
}

// Returns the key of the first pending target that is close in spelling or in sound, which need
// not be the closest one. Both sides are lower-case keys, so case adds nothing to the distance.
std::optional<std::string> CorrectionTracker::findFuzzyTarget(const std::string& key) const {
    const std::string phonetic = PhoneticMatcher::phoneticKey(key);
    const size_t keyLength = graphemeCount(key);
    for (const auto& [existing, target] : pendingByTarget_) {
        const int d = levenshteinDistance(key, existing);
        const size_t m = std::min(keyLength, graphemeCount(existing));
        // Above four characters one edit is allowed per five characters of the shorter key:
        // lengths 5 to 9 allow one edit, 10 to 14 allow two. Up to four characters the distance
        // must be exactly one.
        const bool spelled = m > 4 ? (d >= 1 && static_cast<size_t>(d) <= m / 5) : d == 1;
        if (spelled) return existing;
        if (phonetic.empty()) continue;
        const std::string other = PhoneticMatcher::phoneticKey(existing);
        // Two empty phonetic keys would have distance 0 and match unrelated words, so a target
        // without a key is left to the spelling test alone.
        if (other.empty()) continue;
        const int d2 = levenshteinDistance(phonetic, other);
        const size_t m2 = std::min(graphemeCount(phonetic), graphemeCount(other));
        // Phonetic keys of up to five characters may differ by one edit, those of six to eight by
        // two. Unlike the spelling test, distance 0 counts here: the words are spelled apart but
        // have the same key.
        const size_t limit = m2 > 2 ? m2 / 3 : 1;
        if (static_cast<size_t>(d2) <= limit) return existing;
    }
    return std::nullopt;
}

// Reports the target once for each distinct source, so the callback receives every misheard form
// with the same corrected text. It leaves pendingByTarget_ alone; removing the entry is up to the
// caller.
void CorrectionTracker::learnTarget(const PendingTarget& target) {
    logLine(kLog, fmt::format("LEARNED → \"{}\" from {} variants (seen {} times)", target.corrected,
                              target.sources.size(), target.totalCount));
    for (const auto& source : target.sources) {
        logRaw(fmt::format("  variant: \"{}\" → \"{}\"", source, target.corrected));
        if (onCorrectionLearned_) onCorrectionLearned_(source, target.corrected);
    }
}

// Takes one observed edit through the filters, finds or creates its pending target, and learns the
// target once it has been seen often enough. An edit dropped by one of the early returns changes
// no count and does not reach prune.
void CorrectionTracker::observeCorrection(const std::string& source, const std::string& corrected) {
    const std::string lowSource = toLower(source);
    const std::string key0 = toLower(corrected);
    if (lowSource == key0) return;
    if (graphemeCount(lowSource) < 2 || graphemeCount(corrected) < 2) return;
    if (isPunctuationOrCaseOnly(source, corrected)) return;

    const bool name = isLikelyProperNoun(corrected);
    if (name) logLine(kLog, fmt::format("detected proper noun \"{}\" — learning on first correction", corrected));
    const int required = name ? nameRequiredCount : requiredCount;

    std::string key = key0;
    // The exact key is tried first, so a target that is already pending is never counted towards a
    // similar neighbour. On a fuzzy match the existing key is taken over, and near spellings add
    // up in one count.
    if (!pendingByTarget_.count(key)) {
        if (auto fuzzy = findFuzzyTarget(key)) {
            logLine(kLog, fmt::format("fuzzy target match \"{}\" ≈ \"{}\"", corrected,
                                      pendingByTarget_.at(*fuzzy).corrected));
            key = *fuzzy;
        }
    }
    const TimePoint time = now();
    auto it = pendingByTarget_.find(key);
    if (it == pendingByTarget_.end()) {
        PendingTarget target{corrected, {lowSource}, 1, time};
        // A new name is learned straight away and never enters the map, so there is nothing to
        // save on this path.
        if (name) {
            learnTarget(target);
        } else {
            logLine(kLog, fmt::format("new target \"{}\" from \"{}\" (1/{})", corrected, lowSource, required));
            pendingByTarget_[key] = std::move(target);
            savePendingCorrections();
        }
    } else {
        PendingTarget& target = it->second;
        target.sources.insert(lowSource);
        target.totalCount += 1;
        target.lastSeen = time;
        // After a fuzzy match the longer spelling wins, and equal lengths keep the earlier one.
        // The map key does not change with it, so a key may differ from the lower-cased corrected
        // text.
        if (graphemeCount(target.corrected) < graphemeCount(corrected)) target.corrected = corrected;
        if (target.totalCount < required) {
            logLine(kLog, fmt::format("observed \"{}\" → \"{}\" ({}/{}, {} variants)", lowSource, target.corrected,
                                      target.totalCount, required, target.sources.size()));
        } else {
            // The copy is needed because target refers into the element that erase destroys.
            // Erasing first also means the entry is already gone when the learning callback runs.
            const PendingTarget learned = target;
            pendingByTarget_.erase(it);
            learnTarget(learned);
        }
        savePendingCorrections();
    }
    prune();
}

// Removes by age first and then by number, so expired targets do not push out live ones. The file
// is rewritten only when something was removed.
void CorrectionTracker::prune() {
    const size_t before = pendingByTarget_.size();
    const TimePoint cutoff = now() - std::chrono::duration_cast<TimePoint::duration>(
                                         std::chrono::duration<double>(pendingLifetime));
    // A target last seen exactly at the cutoff goes too, which agrees with loadPendingCorrections
    // keeping only those later than it.
    std::erase_if(pendingByTarget_, [&](const auto& entry) { return entry.second.lastSeen <= cutoff; });
    if (pendingByTarget_.size() > maxPending) {
        std::vector<std::pair<TimePoint, std::string>> order;
        for (const auto& [key, target] : pendingByTarget_) order.emplace_back(target.lastSeen, key);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The order runs from oldest to newest, so the front is dropped: with maxPending + 2
        // entries, k = 0 and k = 1 pass the test and the newest maxPending stay.
        for (size_t k = 0; k + maxPending < order.size(); ++k) pendingByTarget_.erase(order[k].second);
    }
    if (pendingByTarget_.size() != before) savePendingCorrections();
}

// A missing file changes nothing, an unreadable one blocks later saves, a damaged one is put aside
// and leaves no pending targets, and a good one replaces the map except for expired entries.
void CorrectionTracker::loadPendingCorrections() {
    const std::filesystem::path file = pendingFile();
    const FileRead read = readWholeFile(file);
    if (read.missing) return;
    if (!read.bytes) {
        // A read error says nothing about the file's bytes: no pending targets for
        // now, and the file is left for the next start.
        logUnreadableFile(file, read.error, kLog);
        // While this is set, savePendingCorrections only logs, so a file that could not be read is
        // not overwritten with a map that lacks its contents.
        pendingFileUnreadable_ = true;
        return;
    }
    const auto& text = read.bytes;
    // Entries are collected here first, so an error in a later entry cannot leave pendingByTarget_
    // holding only the earlier ones.
    std::map<std::string, PendingTarget> loaded;
    try {
        nlohmann::json document = parseJson(*text);
        if (!document.is_object()) throw Error("the file does not hold a JSON object");
        for (const auto& [key, value] : document.items()) loaded[key] = targetFromJson(key, value);
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to load pending corrections: ") + e.what());
        // Kept aside instead of being overwritten by the next save.
        keepDamagedFileAside(file, kLog);
        pendingByTarget_.clear();
        return;
    }
    const TimePoint cutoff = now() - std::chrono::duration_cast<TimePoint::duration>(
                                         std::chrono::duration<double>(pendingLifetime));
    size_t evicted = 0;
    pendingByTarget_.clear();
    for (auto& [key, target] : loaded) {
        if (target.lastSeen > cutoff) {
            pendingByTarget_.emplace(key, std::move(target));
        } else {
            // Expired entries are dropped from memory only; the file keeps them until the next
            // save writes the map out.
            ++evicted;
        }
    }
    const size_t kept = pendingByTarget_.size();
    if (evicted > 0) {
        logLine(kLog, fmt::format("loaded {} pending (evicted {} stale)", kept, evicted));
    } else if (kept > 0) {
        logLine(kLog, fmt::format("loaded {} pending corrections from disk", kept));
    }
}

// Writes the whole map each time, not a change to it. A failure is logged and goes no further, so
// counting continues in memory.
void CorrectionTracker::savePendingCorrections() {
    if (pendingFileUnreadable_) {
        logWriteWithheld(pendingFile(), kLog);
        return;
    }
    try {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        for (const auto& [key, target] : pendingByTarget_) {
            nlohmann::ordered_json entry;
            entry["corrected"] = target.corrected;
            // Created as an array up front: without a source to push, the field would otherwise be
            // written as null, which targetFromJson rejects.
            entry["sources"] = nlohmann::ordered_json::array();
            for (const auto& s : target.sources) entry["sources"].push_back(s);
            entry["totalCount"] = target.totalCount;
            entry["lastSeen"] = formatIsoDate(target.lastSeen);
            document[key] = std::move(entry);
        }
        // The text is complete before the write begins, so if dump throws, for example on invalid
        // UTF-8, the existing file is untouched. Mode 0600 limits the file to its owner.
        writeFileAtomically(pendingFile(), document.dump(), 0600);
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to save pending corrections: ") + e.what());
    }
}

}  // namespace vocalet
