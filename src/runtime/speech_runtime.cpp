#include "runtime/speech_runtime.h"

#include "base/error.h"

namespace vocalet::runtime {

// Stand-in until the CPU runtime lands: every folder fails to load.
std::shared_ptr<SpeechToTextModel> loadSpeechModel(const std::filesystem::path& folder) {
    throw Error("The speech runtime cannot load " + folder.string());
}

void clearBufferCache() {}

}  // namespace vocalet::runtime
