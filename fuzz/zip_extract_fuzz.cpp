// ZIP extraction of downloaded archives: nothing may land outside the destination.
#include "base/error.h"
#include "fuzz_support.h"
#include "platform/archive_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto archive = fuzz::writeInput("input.zip", data, size);
    const auto destination = fuzz::scratch() / "out";
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    try {
        ArchiveExtractor().extractZip(archive, destination);
    } catch (const Error&) {
    }
    std::filesystem::remove_all(destination);
    return 0;
}
