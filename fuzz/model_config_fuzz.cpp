// A speech model's config.json.
#include "base/json.h"
#include "base/error.h"
#include "fuzz_support.h"
#include "runtime/parakeet_config.h"

// Input that does not parse ends early; the rest goes to the config reader, where an Error counts
// as an ordinary refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto json = parseJsonOrDiscarded(fuzz::text(data, size));
    if (json.is_discarded()) return 0;
    try {
        (void)runtime::ParakeetConfig::fromJson(json);
    } catch (const Error&) {
    }
    return 0;
}
