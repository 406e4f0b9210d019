// The three text passes with the shipped resources, in every context: on the raw
// input (nothing may crash), and on a dictation the input's bytes choose, which
// must come out with every word and digit it said (tests/text/dictation_oracle.h).
#include <cstdio>
#include <cstdlib>

#include "../tests/text/dictation_oracle.h"
#include "base/error.h"
#include "fuzz_support.h"
#include "text/text_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    static const TextProcessor base = [] {
        (void)fuzz::scratch();  // quiet logging
        return TextProcessor(std::filesystem::path(VOCALET_SOURCE_DIR) / "resources/DefaultConfig");
    }();
    const std::string input(fuzz::text(data, size));
    for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat}) {
        TextProcessor p = base;
        std::string text = p.process(input, context);
        text = p.applyVocabulary(text, context);
        (void)p.applyFormatting(text, context);
    }
    (void)TextProcessor::assemblePaths(input);

    // Each choice of the generator takes the next byte; past the end every choice is the first.
    size_t next = 0;
    oracle::Dice dice([&]() -> uint32_t { return next < size ? data[next++] : 0; });
    const auto dictation = oracle::makeDictation(dice);
    if (!dictation) return 0;
    for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat}) {
        TextProcessor p = base;
        const std::string out = oracle::runPipeline(p, dictation->spoken, context);
        if (auto loss = oracle::findLoss(*dictation, out)) {
            std::fprintf(stderr, "dictation \"%s\" (clean \"%s\") -> \"%s\": %s\n", dictation->spoken.c_str(),
                         dictation->clean.c_str(), out.c_str(), loss->c_str());
            std::abort();
        }
    }
    return 0;
}
