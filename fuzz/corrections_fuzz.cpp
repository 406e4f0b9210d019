// The correction tracker's readers: pending_corrections.json as found at start-up,
// and the alignment of a pasted text with a field's text (the input split at its
// first zero byte, or in half).
#include <cstring>

#include "context/correction_tracker.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto folder = fuzz::scratch() / "Config";
    std::filesystem::create_directories(folder);
    fuzz::writeInput("Config/pending_corrections.json", data, size);
    std::filesystem::remove(folder / "pending_corrections.json.corrupt");
    ManualMainQueue queue;
    auto tracker = CorrectionTracker::create({.queue = &queue, .configFolder = folder});
    (void)tracker->pendingByTarget().size();

    const std::string_view input = fuzz::text(data, size);
    const size_t zero = input.find('\0');
    const size_t cut = zero == std::string_view::npos ? size / 2 : zero;
    const std::string_view pasted = input.substr(0, cut);
    const std::string_view current = input.substr(std::min(size, cut + (zero == std::string_view::npos ? 0 : 1)));
    for (const auto& pair : CorrectionTracker::extractCorrections(pasted, current))
        tracker->observeCorrection(pair.source, pair.corrected);
    return 0;
}
