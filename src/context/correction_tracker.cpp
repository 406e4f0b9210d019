/*
 * Follows one paste at a time, from the moment it is recorded to the comparison with what the
 * field holds later. recordPaste stores the text, time and process identifier and arms a timer;
 * checkForCorrections then confirms the same application is in front, reads its focused field and
 * hands both texts to extractCorrections. That function keeps no state: it aligns the two word
 * lists, and the replaced stretches that are spelled closely enough become pairs for
 * observeCorrection. The paste record and the timer are shared without a lock, so all of this must
 * run on the queue's main thread.
 */
#include "context/correction_tracker.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "context/ax_functions.h"
#include "text/word_functions.h"

namespace vocalet {

namespace {

constexpr std::string_view kLog = "CorrectionTracker";

// Pieces between runs of white space (every Unicode White_Space character), as
// views into the text.
std::vector<std::string_view> splitWords(std::string_view text) {
    // The views borrow from the argument, so its storage must outlive the result. A start of -1
    // means the scan is between words.
    std::vector<std::string_view> words;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0, start = -1;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for ill-formed UTF-8; such bytes count as part of a word
        // and never split one.
        const bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : (c >= 0 && isWhitespace(char32_t(c)));
        if (space) {
            if (start >= 0) words.push_back(text.substr(size_t(start), size_t(at - start)));
            start = -1;
        } else if (start < 0) {
            start = at;
        }
    }
    if (start >= 0) words.push_back(text.substr(size_t(start)));
    return words;
}

// The ASCII characters of the Unicode punctuation class (the symbols $ + < = > ^ ` | ~ are not).
bool isAsciiPunctuation(char c) {
    static constexpr std::string_view set = "!\"#%&'()*,-./:;?@[\\]_{}";
    return set.find(c) != std::string_view::npos;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The word without the punctuation characters at either end, case kept.
std::string trimPunctuation(std::string_view word) {
    // Pure ASCII words are trimmed byte by byte, which spares the conversion to code points and
    // back. Other words need it, since a curly quote, for example, takes several bytes.
    if (isAscii(word)) {
        size_t begin = 0, end = word.size();
        while (begin < end && isAsciiPunctuation(word[begin])) ++begin;
        while (end > begin && isAsciiPunctuation(word[end - 1])) --end;
        return std::string(word.substr(begin, end - begin));
    }
    std::u32string cps = toCodePoints(word);
    size_t begin = 0, end = cps.size();
    while (begin < end && isPunctuation(cps[begin])) ++begin;
    while (end > begin && isPunctuation(cps[end - 1])) --end;
    return fromCodePoints(std::u32string_view(cps).substr(begin, end - begin));
}

// The matching form into `out`: trimmed of punctuation, lower-cased.
void normalizeWord(std::string_view word, std::string& out) {
    // Both paths must agree on what they strip, or the same word would get different matching
    // forms. On the ASCII path "(Hello," becomes "hello".
    if (isAscii(word)) {
        size_t begin = 0, end = word.size();
        while (begin < end && isAsciiPunctuation(word[begin])) ++begin;
        while (end > begin && isAsciiPunctuation(word[end - 1])) --end;
        out.assign(word.substr(begin, end - begin));
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
    }
    out = toLower(trimPunctuation(word));
}

// Joins the half-open range from..to. Words made of punctuation alone vanish without leaving a
// double space, so "foo - bar," gives "foo bar"; the result is empty when nothing else is in the
// range.
std::string joinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) {
        std::string w = trimPunctuation(words[k]);
        if (w.empty()) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

size_t wordCount(std::string_view phrase) { return splitWords(phrase).size(); }

std::string percent(double ratio) { return fmt::format("{:.0f}%", ratio * 100.0); }

}  // namespace

// The constructor is private, so std::make_shared cannot be used. Shared ownership is required all
// the same, because recordPaste calls weak_from_this.
std::shared_ptr<CorrectionTracker> CorrectionTracker::create(Options options) {
    std::shared_ptr<CorrectionTracker> tracker(new CorrectionTracker(std::move(options)));
    tracker->loadPendingCorrections();
    return tracker;
}

CorrectionTracker::CorrectionTracker(Options options)
    : workspace_(std::move(options.workspace)),
      accessibility_(std::move(options.accessibility)),
      queue_(options.queue),
      clock_(options.clock ? std::move(options.clock) : WallClock(systemNow)),
      configFolder_(options.configFolder.empty() ? appSupportDirectory() / "Config" : std::move(options.configFolder)),
      spellChecker_(std::move(options.spellChecker)) {}

// Without the cancel a scheduled check would stay in the queue; its weak pointer would then find
// no tracker and do nothing.
CorrectionTracker::~CorrectionTracker() { checkTimer_.cancel(); }

// An empty lastPasteTime_ is what marks that no paste awaits a check. The timer is left alone.
void CorrectionTracker::resetPasteRecord() {
    lastPastedText_.clear();
    lastPasteTime_.reset();
    lastPastedAppPID_ = 0;
}

// Both early returns come before any state changes, so an earlier paste and its scheduled check
// survive them.
void CorrectionTracker::recordPaste(const std::string& text) {
    if (text.empty()) return;
    auto front = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
    if (!front) return;
    lastPastedText_ = text;
    lastPasteTime_ = now();
    lastPastedAppPID_ = front->processIdentifier;

    // The old timer would otherwise check the new paste too early: with pastes at 0 and 5 seconds
    // it would fire at 8, three seconds after the second one.
    checkTimer_.cancel();
    // A weak pointer keeps the timer from prolonging the tracker's life. The queue is captured as
    // a raw pointer and is used before the tracker is locked, so it must still exist when the
    // callback runs.
    std::weak_ptr<CorrectionTracker> weak = weak_from_this();
    MainQueue* queue = &this->queue();
    checkTimer_ = queue->postAfter(checkDelay, [weak, queue] {
        if (!queue->isMainThread()) {
            logRaw("Incorrect actor executor assumption; Expected same executor as CorrectionTracker.");
            std::abort();
        }
        if (auto tracker = weak.lock()) tracker->checkForCorrections();
    });
}

void CorrectionTracker::checkForCorrections() {
    if (!lastPasteTime_) return;
    // Measured on the wall clock: after a sleep the timer fires soon after the
    // wake, but the field may have changed for hours.
    const auto age = std::chrono::duration<double>(now() - *lastPasteTime_).count();
    if (age > maxCheckAge) return;

    auto front = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
    // The process identifier is compared because the focused field of another application would be
    // aligned with text that was never pasted there.
    if (!front || front->processIdentifier != lastPastedAppPID_) {
        logLine(kLog, "user switched apps, skipping check");
        resetPasteRecord();
        return;
    }
    std::optional<std::string> text;
    if (accessibility_) {
        if (ElementRef application = accessibility_->applicationElement(front->processIdentifier))
            text = readFocusedText(application);
    }
    if (!text) {
        resetPasteRecord();
        return;
    }
    const std::string pasted = lastPastedText_;
    // The range is evaluated once, so all pairs exist, with strings of their own, before the first
    // is observed.
    for (const auto& pair : extractCorrections(pasted, *text)) observeCorrection(pair.source, pair.corrected);
    resetPasteRecord();
}

std::optional<std::string> CorrectionTracker::readFocusedText(const ElementRef& application) {
    if (!accessibility_ || !application) return std::nullopt;
    Accessibility& ax = *accessibility_;
    // The desktop's default time-out is process-wide on Linux; this read sets its own.
    ax.setMessagingTimeout(application, readTimeout);
    ElementRef focused = focusedUIElement(ax, application);
    if (!focused) return std::nullopt;
    // A role that cannot be read does not stop the read; just a known role other than text area or
    // text field does.
    if (auto role = readStringAttribute(ax, focused, ax::role)) {
        if (*role != axrole::textArea && *role != axrole::textField) return std::nullopt;
    }
    return readStringAttribute(ax, focused, ax::value);
}

// Works in three stages: give the words integer ids, find the start in the field from which most
// pasted words map onto field words in order, then turn each run of unmapped pasted words into a
// candidate pair. Pasting "send it to jon now" and finding "send it to John now" maps the words to
// 0, 1, 2, none and 4, which leaves "jon" → "John".
std::vector<CorrectionPair> CorrectionTracker::extractCorrections(std::string_view pastedText,
                                                                  std::string_view currentText) {
    const std::vector<std::string_view> pasted = splitWords(pastedText);
    const std::vector<std::string_view> current = splitWords(currentText);
    const size_t n = pasted.size(), m = current.size();
    // A single pasted word would have no neighbour to anchor it in the field.
    if (n < 2) return {};

    // Words are compared by small integer ids, one per normalised pasted word; a
    // current word that is none of them can never be an anchor (-2), and an empty
    // pasted word is never looked for (-1).
    std::unordered_map<std::string, int> ids;
    std::string normal;
    std::vector<int> pid(n), cid(m);
    for (size_t j = 0; j < n; ++j) {
        normalizeWord(pasted[j], normal);
        // emplace keeps an existing entry, so a repeated word shares its id: "the cat the" becomes
        // 0, 1, 0.
        pid[j] = normal.empty() ? -1 : ids.emplace(normal, static_cast<int>(ids.size())).first->second;
    }
    for (size_t k = 0; k < m; ++k) {
        normalizeWord(current[k], normal);
        auto it = normal.empty() ? ids.end() : ids.find(normal);
        cid[k] = it == ids.end() ? -2 : it->second;
    }

    // Anchor search: for each start in the field, map pasted words greedily onto
    // current words, each skipping at most three current words.
    std::vector<long> best(n, -1), map(n, -1);
    size_t bestCount = 0;
    size_t bestSpan = SIZE_MAX;
    // Starts that leave fewer than n / 2 field words are not tried. With m = 10 and n = 4 the
    // starts are 0 to 8; an empty field has none.
    const size_t starts = m == 0 ? 0 : std::min(m, (m > n / 2 ? m - n / 2 : 0) + 1);
    // A start whose first four current words are none of the pasted words maps
    // nothing (every pasted word looks at those four only): skipped at once.
    std::vector<uint32_t> nextPasted(m + 1, static_cast<uint32_t>(m));
    // Filled from the back, nextPasted[k] is the first index from k on whose word occurs in the
    // paste, or m if there is none. The extra slot at m ends the chain.
    for (size_t k = m; k-- > 0;) nextPasted[k] = cid[k] >= 0 ? static_cast<uint32_t>(k) : nextPasted[k + 1];
    for (size_t s = 0; s < starts; ++s) {
        // Bounds the stretch one start may cover: with n = 4 and s = 10 it ends before index 23.
        const size_t windowEnd = std::min(m, s + 2 * n + 5);
        if (nextPasted[s] >= std::min(s + 4, windowEnd)) continue;
        std::fill(map.begin(), map.end(), -1);
        size_t cursor = s;
        size_t count = 0;
        long largest = -1;
        for (size_t j = 0; j < n; ++j) {
            if (pid[j] < 0) continue;
            // The cursor moves on a match alone, so a pasted word without one leaves the same four
            // candidates to the next word. Mapped indices therefore strictly increase, which the
            // gap bounds below rely on.
            const size_t stop = std::min(cursor + 4, windowEnd);
            for (size_t k = cursor; k < stop; ++k) {
                if (cid[k] == pid[j]) {
                    map[j] = static_cast<long>(k);
                    ++count;
                    largest = static_cast<long>(k);
                    cursor = k + 1;
                    break;
                }
            }
        }
        if (count > 0) {
            // The span is measured from the start, not from the first match, so unmatched leading
            // words count against it. For "send it" in "ok send it", start 0 has span 3 and start
            // 1 has span 2 and wins the tie.
            const size_t span = static_cast<size_t>(largest) - s + 1;
            if (count > bestCount || (count == bestCount && span < bestSpan)) {
                best = map;
                bestCount = count;
                bestSpan = span;
            }
        }
        // With at most one pasted word unmapped the search settles for this alignment; later
        // starts are not compared.
        if (bestCount + 1 >= n) break;
    }

    // Up to five pasted words need two anchors, and longer texts a third of their words: 6 need 2,
    // 12 need 4. Below that the field is taken to hold other text and yields no pairs.
    const size_t needed = n > 5 ? n / 3 : 2;
    if (bestCount < needed || bestCount == 0) return {};

    // The outermost anchors limit how far a gap at the beginning or end of the paste may reach
    // into the field.
    long smallest = LONG_MAX, largest = -1;
    for (long k : best) {
        if (k < 0) continue;
        smallest = std::min(smallest, k);
        largest = std::max(largest, k);
    }

    std::vector<CorrectionPair> pairs;
    size_t j = 0;
    while (j < n) {
        if (best[j] >= 0) {
            ++j;
            continue;
        }
        // The range j..i becomes the longest run of unmapped words, so the word before it, if
        // there is one, is an anchor and best[j - 1] is a valid index.
        size_t i = j + 1;
        while (i < n && best[i] < 0) ++i;
        // Between two anchors the replacement is what lies between them in the field. A gap at the
        // beginning takes at most one word before the first anchor, and one at the end at most one
        // word after the last.
        const size_t start =
            j > 0 ? static_cast<size_t>(best[j - 1] + 1) : static_cast<size_t>(std::max(0L, smallest - 1));
        const size_t bound = i < n ? static_cast<size_t>(best[i]) : std::min(m, static_cast<size_t>(largest + 2));
        // Caps the replacement at two words more than it replaces, so a long insertion is not
        // swallowed whole. One pasted word can become at most three.
        const size_t end = std::min(bound, start + (i - j) + 2);
        // Words that were deleted without a replacement leave an empty range and give no pair.
        if (start < m && start < end) {
            const std::string source = joinWords(pasted, j, i);
            const std::string corrected = joinWords(current, start, std::min(end, m));
            if (!source.empty() && !corrected.empty()) {
                const std::string lowSource = toLower(source), lowCorrected = toLower(corrected);
                // Both phrases are already free of surrounding punctuation, so edits of case or
                // outer punctuation alone end here.
                if (lowSource != lowCorrected) {
                    const int distance = levenshteinDistance(lowSource, lowCorrected);
                    const size_t length = std::max(graphemeCount(source), graphemeCount(corrected));
                    const double ratio = double(distance) / double(length);
                    // A ratio equal to the limit still passes. "jon" → "john" has distance 1 over
                    // length 4, or 25%, and is kept; "cat" → "dog" has 3 over 3, or 100%, and is
                    // skipped as a different word. Phrases of 15 or more characters must be
                    // closer, within 40%.
                    const double limit = length < 15 ? 0.5 : 0.4;
                    if (ratio > limit) {
                        logLine(kLog, fmt::format("skipped edit \"{}\" → \"{}\" (dist={}, ratio={} > {})", source,
                                                  corrected, distance, percent(ratio), percent(limit)));
                    } else {
                        logLine(kLog, fmt::format("correction \"{}\" → \"{}\" (dist={}, ratio={}, words: {}→{})",
                                                  source, corrected, distance, percent(ratio), wordCount(source),
                                                  wordCount(corrected)));
                        pairs.push_back({source, corrected});
                    }
                }
            }
        }
        // Continues at the anchor that closed the gap, or ends the loop when the gap ran to the
        // last pasted word.
        j = i;
    }
    return pairs;
}

}  // namespace vocalet
