// ONNX models (protobuf): initializers, constants and subgraphs.
#include "base/error.h"
#include "fuzz_support.h"
#include "runtime/onnx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    try {
        (void)runtime::parseOnnxFloatTensors(fuzz::text(data, size), "input.onnx");
    } catch (const Error&) {
    }
    return 0;
}
