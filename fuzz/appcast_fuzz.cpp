// The update feed (appcast XML).
#include "services/update_manager.h"
#include "base/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    // Error is the accepted answer to a malformed feed; any other exception escapes and stops the
    // fuzzer.
    try {
        (void)parseAppcast(fuzz::text(data, size));
    } catch (const Error&) {
    }
    return 0;
}
