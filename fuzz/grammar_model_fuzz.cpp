// The grammar model folder's tag_vocab.json, beside a small generated tokenizer
// vocabulary and weights: a folder that loads must then correct a sentence without
// fault, whatever indices its tags carry.
#include "base/error.h"
#include "fuzz_support.h"
#include "refine/gector_folder_writer.h"
#include "refine/grammar_corrector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    static const std::filesystem::path folder = [] {
        const auto path = fuzz::scratch() / "GECToR";
        writeGECToRFolder(path, GECToRFolderOptions{});
        return path;
    }();
    fuzz::writeInput("GECToR/tag_vocab.json", data, size);
    GrammarCorrector corrector(GECToRDimensions::tiny());
    try {
        corrector.loadModel(folder);
    } catch (const std::exception&) {
        return 0;
    }
    for (auto context : {TranscriptionContext::prose, TranscriptionContext::chat})
        (void)corrector.correct("he go to the store yesterday , and they was happy .", context);
    return 0;
}
