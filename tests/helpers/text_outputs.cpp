// Prints what the text pipeline makes of many inputs, one line each, so that two
// builds can be compared line by line (diff the outputs of the tree before and after
// a change, and read every line that changed).
//
//   text_outputs inputs         the inputs, one per line: the fortune sentences in
//                               both styles, the generated dictations and their
//                               disfluent forms, a filler set off by commas at every
//                               place of each clean dictation of the corpora, then
//                               extra inputs read from stdin when "-" follows
//   text_outputs cleans [-]     for each input, line for line: its kind and the clean
//                               text it is a form of, tab-separated
//   text_outputs run            reads inputs from stdin and prints, for each, the
//                               input and its text in each context (code, prose,
//                               chat), separated by tabs
//   text_outputs places [-v]    a filler set off by commas at every place of every
//                               clean dictation of the corpora (the check of
//                               disfluency_oracle_test, on all of them): the share of
//                               places whose text is the clean text, per style,
//                               context and side; with -v each place that is not,
//                               tab-separated, after a line "failures"
//
// The shipped resource files and the machine's word list and spell checker are used,
// as the oracles use them.
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "disfluency_oracle.h"
#include "filler_places.h"
#include "dictation_oracle.h"
#include "fortune_sentences.h"
#include "platform/word_list.h"
#include "text_test_util.h"

using namespace vocalet;

namespace {

std::string lowerCaseStyle(const std::string& sentence) {
    std::vector<std::string> words;
    for (const auto& w : splitWords(sentence)) words.push_back(oracle::detail::normalise(w));
    return joinWords(words);
}

std::string flags(const fillerplaces::FillerPlace& p) {
    std::string f = p.inList ? "list" : "";
    if (p.inNumber) f += f.empty() ? "number" : ",number";
    if (p.serialComma) f += f.empty() ? "serial" : ",serial";
    return f.empty() ? "-" : f;
}

// The inputs, one a line; with `cleans`, for each input instead its kind and the clean
// text it is a form of (itself for a clean one), tab-separated, line for line.
void printInputs(bool withStdin, bool cleans) {
    auto emit = [&](const std::string& input, const std::string& kind, const std::string& clean) {
        if (cleans)
            std::cout << kind << '\t' << clean << '\n';
        else
            std::cout << input << '\n';
    };
    for (const auto& s : testing::fortuneSentences(disfluency::detail::endsSentence)) {
        emit(s, "fortune", s);
        emit(lowerCaseStyle(s), "fortune, lower case", lowerCaseStyle(s));
    }
    {
        std::mt19937 engine(4242);
        oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
        for (int s = 0; s < 3000; ++s)
            if (auto d = oracle::makeDictation(dice)) emit(d->spoken, "oracle dictation", d->clean);
    }
    {
        std::mt19937 engine(5311);
        oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
        for (int s = 0; s < 800; ++s) {
            auto clean = disfluency::makeDictation(dice);
            if (!clean) continue;
            const std::string text = disfluency::cleanText(*clean);
            emit(text, "dictation", text);
            emit(lowerCaseStyle(text), "dictation, lower case", lowerCaseStyle(text));
            for (size_t k = 0; k <= clean->size(); ++k)
                for (auto kind : {disfluency::Kind::filler, disfluency::Kind::repeat, disfluency::Kind::cutOff})
                    if (auto v = disfluency::makeVariant(*clean, k, kind, dice))
                        emit(v->spoken, std::string(disfluency::kindName(kind)) + " (" + v->form + ")", v->clean.front());
        }
    }
    static const std::vector<std::string> fillers = {"um", "uh", "er", "ah", "hmm", "mhm"};
    size_t next = 0;
    for (const auto& [corpus, clean] : fillerplaces::corpora())
        for (auto style : {fillerplaces::Style::recogniser, fillerplaces::Style::lowerCase}) {
            const auto words = style == fillerplaces::Style::recogniser ? clean : fillerplaces::lowerCaseStyle(clean);
            for (const auto& place : fillerplaces::fillerPlaces(words))
                emit(fillerplaces::withFiller(words, place, fillers[next++ % fillers.size()], style),
                     std::string("place, ") + fillerplaces::styleName(style) + ", " + fillerplaces::sideName(place.side) +
                         ", " + flags(place),
                     disfluency::cleanText(words));
        }
    if (withStdin)
        for (std::string line; std::getline(std::cin, line);) emit(line, "extra", line);
}

int places(TextProcessor& processor, bool verbose) {
    auto output = [&](const std::string& text, TranscriptionContext context) {
        return oracle::runPipeline(processor, text, context);
    };
    std::vector<std::pair<std::string, fillerplaces::FillerPlaceCheck>> checks;
    std::map<std::string, size_t> dictations;
    for (const auto& [corpus, clean] : fillerplaces::corpora()) {
        if (checks.empty() || checks.back().first != corpus) checks.emplace_back(corpus, output);
        ++dictations[corpus];
        checks.back().second.check(clean, fillerplaces::Style::recogniser);
        checks.back().second.check(fillerplaces::lowerCaseStyle(clean), fillerplaces::Style::lowerCase);
    }
    for (const auto& [corpus, n] : dictations) std::cout << corpus << ": " << n << " clean dictations\n";
    // Each corpus, then all of them.
    for (size_t which = 0; which <= checks.size(); ++which)
        for (auto style : {fillerplaces::Style::recogniser, fillerplaces::Style::lowerCase})
            for (auto context : fillerplaces::FillerPlaceCheck::contexts)
                for (auto side : {fillerplaces::Side::between, fillerplaces::Side::onComma}) {
                    fillerplaces::FillerPlaceCheck::Count c;
                    for (size_t k = 0; k < checks.size(); ++k) {
                        if (which < checks.size() && k != which) continue;
                        const auto one = checks[k].second.count(context, style, side);
                        c.places += one.places;
                        c.clean += one.clean;
                    }
                    if (c.places == 0) continue;
                    std::printf("%s\t%s\t%s\t%s\t%zu of %zu\t%.2f %%\n",
                                which < checks.size() ? checks[which].first.c_str() : "all", fillerplaces::styleName(style),
                                rawValue(context).c_str(), fillerplaces::sideName(side), c.clean, c.places,
                                100.0 * c.rate());
                }
    if (verbose) {
        std::cout << "failures\n";
        for (const auto& [corpus, check] : checks)
            for (const auto& f : check.failures())
                std::cout << corpus << '\t' << fillerplaces::styleName(f.style) << '\t' << rawValue(f.context) << '\t'
                          << fillerplaces::sideName(f.place.side) << '\t' << f.how << '\t' << flags(f.place) << '\t'
                          << f.before << '\t' << f.after << '\t' << f.spoken << '\t' << f.out << '\t' << f.cleanOut
                          << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inputs" || mode == "cleans") {
        printInputs(argc > 2 && std::string(argv[2]) == "-", mode == "cleans");
        return 0;
    }
    if (mode != "run" && mode != "places") {
        std::cerr << "usage: text_outputs inputs|cleans [-] | text_outputs run < inputs | text_outputs places [-v]\n";
        return 2;
    }
    WordList::setSharedPath(WordList::defaultPath);
    LogCapture quiet;
    TextProcessor processor = testing::shippedProcessor();
    if (mode == "places") return places(processor, argc > 2 && std::string(argv[2]) == "-v");
    for (std::string line; std::getline(std::cin, line);) {
        std::cout << line;
        for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat})
            std::cout << '\t' << oracle::runPipeline(processor, line, context);
        std::cout << '\n';
    }
    return 0;
}
