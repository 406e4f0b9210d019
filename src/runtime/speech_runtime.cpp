#include "runtime/speech_runtime.h"

#include "runtime/parakeet_model.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

std::shared_ptr<SpeechToTextModel> loadSpeechModel(const std::filesystem::path& folder) {
    return ParakeetModel::load(folder);
}

void clearBufferCache() { releaseKeptBlocks(); }

}  // namespace vocalet::runtime
