/*
 * Runs TextProcessor::assemblePaths over a table of spoken and written forms. The function is
 * static and gets nothing but the text, so no configuration or dictionary is set up.
 */
#include <gtest/gtest.h>

#include "text/text_processor.h"

namespace vocalet {
namespace {

TEST(PathAssembly, JoinsSpokenPathsAndSymbols) {
    // Letter case depends on the place in the path: the segment right after "tilde slash" keeps
    // its capitals, later ones and those after a bare "slash" are lowered, so "tilde slash
    // Documents slash Notes" gives "~/Documents/notes". Several rows must come back unchanged,
    // because a symbol word is also ordinary speech: "colon" joins before 8080 but not before
    // "noon".
    const std::pair<const char*, const char*> cases[] = {
        {"open tilde slash Documents", "open ~/Documents"},
        {"Tilde Slash home", "~/home"},
        {"cd slash Users", "cd /users"},
        {"slash usr slash local", "/usr/local"},  // consecutive segments make one path
        {"cd slash usr slash local slash bin", "cd /usr/local/bin"},
        {"tilde slash Documents slash Notes", "~/Documents/notes"},
        {"and slash or", "and slash or"},
        {"slash internationalization", "slash internationalization"},
        {"slash usr and slash local", "/usr and /local"},
        {"my underscore var underscore name", "my_var_name"},
        {"var underscore2", "var_2"},
        {"auto dash save", "auto-save"},
        {"auto hyphen save", "auto-save"},
        {"a dash b dash c", "a-b-c"},
        {"localhost colon 8080", "localhost:8080"},
        {"time colon noon", "time colon noon"},
        {"hash 42", "#42"},
        {"backslash n", "\\n"},
        {"main dot PY", "main.py"},
        {"readme dot md dot backup", "readme.md.backup"},
        {"this dot is", "this dot is"},
        {"open slash etc slash hosts dot conf", "open /etc/hosts.conf"},
        // A spelled run before a dot is one name with it; an article before a
        // repeated letter stays a word.
        {"go to w w w dot example dot com", "go to www.example.com"},
        {"W W W dot Example dot COM", "WWW.example.com"},
        {"it is a w w w dot example dot com", "it is a www.example.com"},
        {"open a p i dot example dot com", "open api.example.com"},
        {"w w w dot is", "w w w dot is"},
        {"x dot y", "x.y"},
        {"nothing to see here", "nothing to see here"},
        {"", ""},
    };
    // The input is streamed into the failure message, since the loop gives every row the same
    // source line.
    for (const auto& [in, out] : cases) EXPECT_EQ(TextProcessor::assemblePaths(in), out) << in;
}

}  // namespace
}  // namespace vocalet
