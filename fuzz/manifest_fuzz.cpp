// The downloaded model manifest: decoding and its canonical bytes.
#include "base/error.h"
#include "fuzz_support.h"
#include "pipeline/model_manifest.h"

// Gives the same bytes to the decoder and to the canonical form, each in its own try block, so
// input the first refuses still reaches the second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto document = fuzz::text(data, size);
    try {
        (void)ModelManifest::decodeManifest(document);
    } catch (const std::exception&) {
    }
    try {
        (void)ModelManifest::canonicalModelsData(document);
    } catch (const std::exception&) {
    }
    return 0;
}
