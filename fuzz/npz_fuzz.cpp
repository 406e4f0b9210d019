// .npz weight archives (ZIP of .npy arrays) and single .npy arrays.
#include "base/error.h"
#include "fuzz_support.h"
#include "runtime/npz_reader.h"

// Reads the bytes twice, in memory as one .npy array, then from a scratch file as an archive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    try {
        (void)runtime::parseNpy({reinterpret_cast<const std::byte*>(data), size}, "input.npy").toTensor();
    } catch (const Error&) {
    }
    const auto file = fuzz::writeInput("input.npz", data, size);
    try {
        auto npz = runtime::NpzFile::open(file);
        // The first array that throws Error ends the loop, later names unread.
        for (const auto& name : npz.names()) (void)npz.toTensor(name);
    } catch (const Error&) {
    }
    return 0;
}
