// The three text passes with the shipped resources, in every context.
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
    return 0;
}
