#pragma once
// A filler set off by commas at every place of the clean dictations of the corpora
// (the fortune sentences, the generated dictations with their lists, the dictations of
// the word-keeping oracle): how many places give the clean dictation's text exactly,
// (a) between two words without punctuation and (b) at a comma of the writer's own,
// which must stay. Used by the text_outputs tool to hold two builds side by side.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "disfluency_oracle.h"
#include "fortune_sentences.h"

namespace vocalet::fillerplaces {

using disfluency::Word;
using disfluency::cleanText;
namespace detail = disfluency::detail;

// ---- A filler set off by commas at every place of a clean dictation ----

// The two styles of a recogniser: capitals and commas, or lower case without punctuation.
enum class Style { recogniser, lowerCase };

inline const char* styleName(Style s) { return s == Style::recogniser ? "recogniser's style" : "lower case"; }


// (a) between two words without punctuation: "His, ah, letters were ..." must give the
// text of "His letters were ...". (b) at a comma of the clean dictation: "Call John,
// um, Mary, and Sue." must give the text of "Call John, Mary, and Sue.", comma kept.
enum class Side { between, onComma };

inline const char* sideName(Side s) { return s == Side::between ? "between two words" : "at the writer's comma"; }

struct FillerPlace {
    size_t at;  // before word `at`
    Side side;
    bool inList = false;
    bool inNumber = false;
    // Before the "and" or "or" of a list of three or more: "John, Mary, um, and Sue" is
    // what is said for "John, Mary, and Sue" and for "John, Mary and Sue" alike, so
    // either is the list's text there.
    bool serialComma = false;
};

inline bool joinsList(const std::string& w) {
    const std::string n = oracle::detail::normalise(w);
    return n == "and" || n == "or";
}

inline std::vector<FillerPlace> fillerPlaces(const std::vector<Word>& clean) {
    std::vector<FillerPlace> places;
    for (size_t k = 1; k < clean.size(); ++k) {
        const std::string t = detail::trailing(clean[k - 1].text);
        if (!t.empty() && t != ",") continue;
        FillerPlace p{k, t.empty() ? Side::between : Side::onComma, clean[k - 1].inList && clean[k].inList,
                      clean[k - 1].numeric && clean[k].numeric};
        if (p.inList && joinsList(clean[k].text)) {
            size_t items = 1;
            for (size_t j = k - 1; j > 0 && clean[j - 1].inList; --j) items += detail::trailing(clean[j - 1].text) == ",";
            p.serialComma = items >= 2;
        }
        places.push_back(p);
    }
    return places;
}

// The dictation with `filler` at the place, set off by commas ("I think, um, we"); in
// lower case, where the recogniser writes no commas, plainly ("i think um we").
inline std::string withFiller(const std::vector<Word>& clean, const FillerPlace& place, const std::string& filler,
                              Style style) {
    std::vector<Word> w = clean;
    if (style == Style::recogniser) {
        w[place.at - 1].text = detail::bare(w[place.at - 1].text) + ",";
        w.insert(w.begin() + static_cast<long>(place.at), Word{filler + ",", false, false});
    } else {
        w.insert(w.begin() + static_cast<long>(place.at), Word{filler, false, false});
    }
    return cleanText(w);
}

// ---- The clean dictations of the corpora, in the two styles of a recogniser ----

// The dictation as a recogniser without punctuation and capitals writes it: "i think
// we should call john mary and sue".
inline std::vector<Word> lowerCaseStyle(const std::vector<Word>& words) {
    std::vector<Word> out;
    for (const auto& w : words) out.push_back({oracle::detail::normalise(w.text), false, w.numeric, w.inList});
    return out;
}

// Sentences of the fortune files as the recogniser would write them: plain words (an
// apostrophe only inside a word), commas, a capital to begin with and a final . ? or
// !, 4 to 25 words; a word with a capital inside the sentence is a name.
inline std::vector<std::vector<Word>> fortuneDictations() {
    std::vector<std::vector<Word>> sentences;
    for (const auto& sentence : testing::fortuneSentences(detail::endsSentence)) {
        const auto words = splitWords(sentence);
        std::vector<Word> s;
        for (size_t k = 0; k < words.size(); ++k) {
            const std::string n = oracle::detail::normalise(words[k]);
            const bool capital = words[k][0] >= 'A' && words[k][0] <= 'Z';
            s.push_back({words[k], capital && (k > 0 || n == "i"), detail::isNumberWord(n)});
        }
        if (detail::plausible(s)) sentences.push_back(std::move(s));
    }
    return sentences;
}

// The clean words of a dictation of the word-keeping oracle (names, acronyms, digits
// said one by one, times, money, units, amounts a word of quantity counts) in the
// recogniser's style: a capital to begin with and a full stop at the end.
inline std::vector<Word> fromOracleDictation(const oracle::Dictation& d) {
    std::vector<Word> out;
    for (const auto& piece : d.pieces)
        for (const auto& w : piece.words) {
            const bool capital = !w.empty() && w[0] >= 'A' && w[0] <= 'Z';
            out.push_back({w, capital, piece.numeric});
        }
    if (out.empty()) return out;
    if (!out.front().proper) out.front().text = detail::upperFirst(out.front().text);
    if (!detail::endsSentence(out.back().text)) out.back().text += ".";
    return out;
}

// The clean dictations of every corpus, each named by its corpus: the fortune
// sentences (none where the fortune files are missing), 3000 dictations of the
// disfluency generator and 3000 of the word-keeping oracle, in the recogniser's style.
struct CleanDictation {
    const char* corpus;
    std::vector<Word> words;
};

inline std::vector<CleanDictation> corpora() {
    std::vector<CleanDictation> all;
    if (std::filesystem::is_directory(testing::fortuneFolder))
        for (auto& s : fortuneDictations()) all.push_back({"fortune sentences", std::move(s)});
    std::mt19937 engine(6302);
    oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
    for (int s = 0; s < 3000; ++s)
        if (auto clean = disfluency::makeDictation(dice)) all.push_back({"generated dictations", std::move(*clean)});
    for (int s = 0; s < 3000; ++s)
        if (auto d = oracle::makeDictation(dice)) all.push_back({"oracle dictations", fromOracleDictation(*d)});
    return all;
}

// Puts a filler at every place of each clean dictation it is given and runs each form
// through the pipeline in every context: counts, per context, style and side, the
// places whose text is the clean text, and keeps the others, each with a word on how
// it differs.
class FillerPlaceCheck {
public:
    using Output = std::function<std::string(const std::string&, TranscriptionContext)>;
    static constexpr std::array<TranscriptionContext, 3> contexts = {TranscriptionContext::prose,
                                                                     TranscriptionContext::code,
                                                                     TranscriptionContext::chat};

    struct Count {
        size_t places = 0, clean = 0;
        double rate() const { return places ? static_cast<double>(clean) / static_cast<double>(places) : 1.0; }
    };
    struct Failure {
        TranscriptionContext context;
        Style style;
        FillerPlace place;
        // "a comma stays", "the comma goes", "commas differ", "words differ"; "the other
        // serial comma" where the list comes out as it does written the other way
        std::string how;
        std::string before, after;  // the clean words either side of the filler
        std::string spoken, out, cleanOut;
    };

    explicit FillerPlaceCheck(Output output) : output_(std::move(output)) {}

    // Every place, or those `which` takes.
    void check(const std::vector<Word>& clean, Style style,
               const std::function<bool(const FillerPlace&)>& which = nullptr) {
        static const std::vector<std::string> fillers = {"um", "uh", "er", "ah", "hmm", "mhm"};
        const std::string cleanSpoken = cleanText(clean);
        std::array<std::string, 3> cleanOut;
        for (size_t c = 0; c < contexts.size(); ++c) cleanOut[c] = output_(cleanSpoken, contexts[c]);
        for (const auto& place : fillerPlaces(clean)) {
            if (which && !which(place)) continue;
            const std::string spoken = withFiller(clean, place, fillers[next_++ % fillers.size()], style);
            for (size_t c = 0; c < contexts.size(); ++c) {
                Count& count = counts_[{contexts[c], style, place.side}];
                ++count.places;
                const std::string out = output_(spoken, contexts[c]);
                if (out == cleanOut[c]) {
                    ++count.clean;
                    continue;
                }
                Failure f{contexts[c], style, place, "", detail::bare(clean[place.at - 1].text),
                          detail::bare(clean[place.at].text), spoken, out, cleanOut[c]};
                f.how = how(clean, place, out, cleanOut[c], contexts[c]);
                failures_.push_back(std::move(f));
            }
        }
    }

    Count count(TranscriptionContext context, Style style, Side side) const {
        auto it = counts_.find({context, style, side});
        return it == counts_.end() ? Count{} : it->second;
    }
    const std::vector<Failure>& failures() const { return failures_; }

private:
    static std::string withoutCommas(std::string t) {
        std::erase(t, ',');
        return t;
    }
    std::string how(const std::vector<Word>& clean, const FillerPlace& place, const std::string& out,
                    const std::string& cleanOut, TranscriptionContext context) const {
        if (withoutCommas(out) != withoutCommas(cleanOut)) return "words differ";
        if (place.serialComma) {
            std::vector<Word> other = clean;
            Word& last = other[place.at - 1];
            last.text = place.side == Side::onComma ? detail::bare(last.text) : last.text + ",";
            if (out == output_(cleanText(other), context)) return "the other serial comma";
        }
        if (place.side == Side::between) {
            std::vector<Word> comma = clean;
            comma[place.at - 1].text += ",";
            if (out == output_(cleanText(comma), context)) return "a comma stays";
        } else if (std::count(out.begin(), out.end(), ',') < std::count(cleanOut.begin(), cleanOut.end(), ',')) {
            return "the comma goes";
        }
        return "commas differ";
    }

    Output output_;
    size_t next_ = 0;
    std::map<std::tuple<TranscriptionContext, Style, Side>, Count> counts_;
    std::vector<Failure> failures_;
};

}  // namespace vocalet::fillerplaces
