// The sealed state file (API keys), opened with a fixed hardware identifier.
#include "app/secure_state_store.h"
#include "base/error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto file = fuzz::writeInput("state.sealed", data, size);
    SecureStateStore store(file, "0123456789abcdef0123456789abcdef");
    (void)store.state.size();
    return 0;
}
