// The preferences file (defaults.json) and the typed reads of its values.
#include "base/json.h"
#include "base/user_defaults.h"
#include "base/error.h"
#include "fuzz_support.h"

// Stores the input as the preferences file, then reads each key as five types, whatever its value
// holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto file = fuzz::writeInput("defaults.json", data, size);
    // The scratch folder outlives one input, so a file left by an earlier one must go.
    std::filesystem::remove(fuzz::scratch() / "defaults.json.corrupt");
    UserDefaults defaults(file);
    // These are asked for even when the input lacks them.
    std::vector<std::string> keys{"activeModelName", "hotkey", "volume"};
    const auto json = parseJsonOrDiscarded(fuzz::text(data, size));
    if (json.is_object())
        for (const auto& [key, value] : json.items()) keys.push_back(key);
    for (const auto& key : keys) {
        (void)defaults.boolValue(key);
        (void)defaults.intValue(key);
        (void)defaults.doubleValue(key);
        (void)defaults.stringValue(key);
        (void)defaults.stringArray(key);
    }
    return 0;
}
