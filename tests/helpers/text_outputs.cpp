// Prints what the text pipeline makes of many inputs, one line each, so that two
// builds can be compared line by line (diff the outputs of the tree before and after
// a change, and read every line that changed).
//
//   text_outputs inputs         the inputs, one per line: the fortune sentences in
//                               both styles, the generated dictations and their
//                               disfluent forms, then extra inputs read from stdin
//                               when "-" follows
//   text_outputs run            reads inputs from stdin and prints, for each, the
//                               input and its text in each context (code, prose,
//                               chat), separated by tabs
//
// The shipped resource files and the machine's word list and spell checker are used,
// as the oracles use them.
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "disfluency_oracle.h"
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

void printInputs(bool withStdin) {
    for (const auto& s : testing::fortuneSentences(disfluency::detail::endsSentence)) {
        std::cout << s << '\n' << lowerCaseStyle(s) << '\n';
    }
    {
        std::mt19937 engine(4242);
        oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
        for (int s = 0; s < 3000; ++s)
            if (auto d = oracle::makeDictation(dice)) std::cout << d->spoken << '\n';
    }
    {
        std::mt19937 engine(5311);
        oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
        for (int s = 0; s < 800; ++s) {
            auto clean = disfluency::makeDictation(dice);
            if (!clean) continue;
            const std::string text = disfluency::cleanText(*clean);
            std::cout << text << '\n' << lowerCaseStyle(text) << '\n';
            for (size_t k = 0; k <= clean->size(); ++k)
                for (auto kind : {disfluency::Kind::filler, disfluency::Kind::repeat, disfluency::Kind::cutOff})
                    if (auto v = disfluency::makeVariant(*clean, k, kind, dice)) std::cout << v->spoken << '\n';
        }
    }
    if (withStdin)
        for (std::string line; std::getline(std::cin, line);) std::cout << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inputs") {
        printInputs(argc > 2 && std::string(argv[2]) == "-");
        return 0;
    }
    if (mode != "run") {
        std::cerr << "usage: text_outputs inputs [-] | text_outputs run < inputs\n";
        return 2;
    }
    WordList::setSharedPath(WordList::defaultPath);
    LogCapture quiet;
    TextProcessor processor = testing::shippedProcessor();
    for (std::string line; std::getline(std::cin, line);) {
        std::cout << line;
        for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat})
            std::cout << '\t' << oracle::runPipeline(processor, line, context);
        std::cout << '\n';
    }
    return 0;
}
