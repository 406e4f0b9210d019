#pragma once
// JSON read from a file or the network: refused past a small nesting depth before
// any value is built, so a document nested thousands of levels deep (whose build,
// copy and printing recurse) is a clear error instead of a stack overflow.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace vocalet {

// Deeper than any document this system reads or writes.
constexpr size_t kMaxJsonDepth = 64;

// Thrown by parseJson for a document nested deeper than its limit; an ordinary
// nlohmann::json::exception for every reader that already handles parse errors.
class JsonDepthError : public nlohmann::json::exception {
public:
    explicit JsonDepthError(size_t limit);
};

// Whether no array or object of the document lies deeper than `maxDepth` levels.
// Brackets inside strings do not count. Linear in the text.
bool jsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// nlohmann::json::parse with the depth limit: throws nlohmann::json::exception
// (a parse error, or JsonDepthError).
nlohmann::json parseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);
// The same without exceptions: a discarded value (is_discarded()) on any error.
nlohmann::json parseJsonOrDiscarded(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace vocalet
