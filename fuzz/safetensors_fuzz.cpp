// model.safetensors: header, offsets, every tensor converted to floats.
#include "base/error.h"
#include "fuzz_support.h"
#include "runtime/safetensors.h"

// Opens the input from a scratch file and converts each listed tensor; an Error, at opening or at
// one tensor, ends the input quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto file = fuzz::writeInput("input.safetensors", data, size);
    try {
        auto weights = runtime::SafetensorsFile::open(file);
        for (const auto& info : weights.tensors()) (void)weights.toFiniteTensor(info);
    } catch (const Error&) {
    }
    return 0;
}
