/*
 * Connects the runtime's public functions to the Parakeet loader and the block cache, and holds a
 * per-thread flag that a scope object sets and later restores.
 */
#include "runtime/speech_runtime.h"

#include "runtime/parakeet_model.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {
namespace {
thread_local bool tWithoutPackedCache = false;
}  // namespace

std::shared_ptr<SpeechToTextModel> loadSpeechModel(const std::filesystem::path& folder) {
    return ParakeetModel::load(folder);
}

// Saves the earlier value, so the end of an inner scope leaves an outer one in force.
WithoutPackedCache::WithoutPackedCache() : previous_(tWithoutPackedCache) { tWithoutPackedCache = true; }
WithoutPackedCache::~WithoutPackedCache() { tWithoutPackedCache = previous_; }
bool WithoutPackedCache::active() { return tWithoutPackedCache; }

void clearBufferCache() { releaseKeptBlocks(); }

}  // namespace vocalet::runtime
