#include "runtime/speech_runtime.h"

#include "runtime/parakeet_model.h"

namespace vocalet::runtime {

std::shared_ptr<SpeechToTextModel> loadSpeechModel(const std::filesystem::path& folder) {
    return ParakeetModel::load(folder);
}

// Weights and scratch live in ordinary memory on the CPU: nothing is cached between calls.
void clearBufferCache() {}

}  // namespace vocalet::runtime
