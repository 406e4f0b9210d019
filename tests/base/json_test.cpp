// JSON from outside: refused past the nesting limit before any value is built.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/user_defaults.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// Gives the openers first and then as many closers, so nested(3) is "[[[]]]", which is three
// levels deep.
std::string nested(size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(Json, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        size_t limit;
        bool within;
    };
    // The limit itself is still allowed: 64 levels pass a limit of 64 and 65 do not. The object in
    // an object around an array is three levels, so it passes 3 and fails 2.
    const Case cases[] = {
        {"", 1, true},
        {"{}", 1, true},
        {nested(64), 64, true},
        {nested(65), 64, false},
        {"{\"a\":{\"b\":[1]}}", 3, true},
        {"{\"a\":{\"b\":[1]}}", 2, false},
        {"[\"[[[[[[\"]", 1, true},          // brackets inside a string
        {"[\"\\\"[[[[\"]", 1, true},        // an escaped quote keeps the string open
        {"[[1],[2],[3],[4]]", 2, true},     // siblings do not add up
        {"]]]]][[", 2, true},               // stray closers never make room below zero
        {nested(70000, '{', '}'), 64, false},
    };
    // Only the first 40 characters go into a failure message, as the longest text has 140000.
    for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within) << c.text.substr(0, 40);
}

TEST(Json, DeepDocumentsAreParseErrors) {
    const std::string deep = "{\"a\":" + nested(70000) + "}";
    // The depth error can also be caught as the library's own exception, so a handler written for
    // malformed JSON covers it.
    EXPECT_THROW(parseJson(deep), nlohmann::json::exception);
    EXPECT_THROW(parseJson(deep), JsonDepthError);
    EXPECT_TRUE(parseJsonOrDiscarded(deep).is_discarded());
    EXPECT_TRUE(parseJsonOrDiscarded("{oops").is_discarded());
    EXPECT_THROW(parseJson("{oops"), nlohmann::json::exception);
    // The outer array has one element, the next array inside it.
    EXPECT_EQ(parseJson(nested(64)).size(), 1u);
    EXPECT_EQ(parseJson("{\"k\":[1,2]}")["k"][1], 2);
}

TEST(Json, APreferencesFileNestedTooDeepIsKeptAside) {
    testing::TempDir dir;
    const std::string deep = "{\"a\":" + nested(70000) + "}";
    const auto file = dir.write("defaults.json", deep);
    LogCapture log;
    UserDefaults d(file);
    EXPECT_FALSE(d.hasKey("a"));
    EXPECT_TRUE(log.contains("UserDefaults: cannot read ")) << log.text();
    // The settings start empty, but the refused file survives byte for byte under the new name.
    EXPECT_EQ(testing::slurp(dir / "defaults.json.corrupt"), deep);
}

TEST(Json, IntegerPreferencesOutOfRangeReadAsZero) {
    testing::TempDir dir;
    const auto file = dir.write("defaults.json",
                                R"({"huge":1e300,"tiny":-1e300,"big":18446744073709551615,"fine":42.0,"n":-7})");
    UserDefaults d(file);
    EXPECT_EQ(d.intValue("huge"), 0);
    EXPECT_EQ(d.intValue("tiny"), 0);
    EXPECT_EQ(d.intValue("big"), 0);
    EXPECT_EQ(d.intValue("fine"), 42);
    EXPECT_EQ(d.intValue("n"), -7);
}

}  // namespace
}  // namespace vocalet
