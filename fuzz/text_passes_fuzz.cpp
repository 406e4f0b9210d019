// The three text passes with the shipped resources, in every context: on the raw
// input (nothing may crash); on a dictation the input's bytes choose, which must
// come out with every word and digit it said (tests/text/dictation_oracle.h); and on
// a clean dictation with one disfluency the bytes put in, which must come out as the
// clean dictation does (tests/text/disfluency_oracle.h).
#include <cstdio>
#include <cstdlib>

#include "../tests/text/dictation_oracle.h"
#include "../tests/text/disfluency_oracle.h"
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
    if (const auto dictation = oracle::makeDictation(dice)) {
        for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat}) {
            TextProcessor p = base;
            const std::string out = oracle::runPipeline(p, dictation->spoken, context);
            if (auto loss = oracle::findLoss(*dictation, out)) {
                std::fprintf(stderr, "dictation \"%s\" (clean \"%s\") -> \"%s\": %s\n", dictation->spoken.c_str(),
                             dictation->clean.c_str(), out.c_str(), loss->c_str());
                std::abort();
            }
        }
    }

    const auto clean = disfluency::makeDictation(dice);
    if (!clean) return 0;
    const size_t at = dice.below(clean->size() + 1);
    const auto kind = static_cast<disfluency::Kind>(dice.below(3));
    const auto variant = disfluency::makeVariant(*clean, at, kind, dice);
    if (!variant) return 0;
    for (auto context : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat}) {
        TextProcessor p = base;
        const std::string out = disfluency::runPipeline(p, variant->spoken, context);
        if (!disfluency::givesCleanText(out, *variant,
                                        [&](const std::string& text) { return disfluency::runPipeline(p, text, context); })) {
            std::fprintf(stderr, "%s (%s): \"%s\" -> \"%s\", clean \"%s\" -> \"%s\"\n", disfluency::kindName(kind),
                         variant->form.c_str(), variant->spoken.c_str(), out.c_str(), variant->clean[0].c_str(),
                         disfluency::runPipeline(p, variant->clean[0], context).c_str());
            std::abort();
        }
    }
    return 0;
}
