/*
 * Checks that file names, typed or dictated, come out spelt as the known names are. The first test
 * calls fuzzyMatchFilenames directly and compares text and log; the second runs process, where a
 * name is first joined from spoken words and then matched.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;
using C = TranscriptionContext;

TEST(FilenameMatching, WritesSpokenNamesAsTheyAppearOnScreen) {
    const std::set<std::string> files = {"AppSettings.json", "ModelManifest.json", "README.md", "Makefile"};
    // A name that differs in letter case alone is replaced without a log line. A misspelt one logs
    // its edit distance: app_setings.json loses the underscore and gains a t to reach
    // appsettings.json, so 2.
    struct Case {
        const char* input;
        const char* output;
        const char* log;
    } cases[] = {
        {"open appsettings.json now", "open AppSettings.json now", ""},
        {"open app_setings.json now", "open AppSettings.json now",
         "DynVocab fuzzy filename: \"app_setings.json\" \u2192 \"AppSettings.json\" (dist=2)\n"},
        {"see model_manifest", "see ModelManifest.json",
         "DynVocab fuzzy filename: \"model_manifest\" \u2192 \"ModelManifest.json\" (dist=1)\n"},
        {"read readme", "read readme", ""},
        {"edit makefile", "edit Makefile", ""},
        {"open notes.py", "open notes.py", ""},
        {"open app_setings.json, then readme.md.", "open AppSettings.json, then README.md.",
         "DynVocab fuzzy filename: \"app_setings.json\" \u2192 \"AppSettings.json\" (dist=2)\n"},
        {"open totally_different.json", "open totally_different.json", ""},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so an empty expectation proves that this call logged nothing.
        LogCapture log;
        EXPECT_EQ(TextProcessor::fuzzyMatchFilenames(c.input, files), c.output) << c.input;
        EXPECT_EQ(log.text(), c.log) << c.input;
    }
    EXPECT_EQ(TextProcessor::fuzzyMatchFilenames("a  b", {}), "a  b");
}

TEST(FilenameMatching, RunsLastInTheCleanupPassWithPathsAndScreenWords) {
    testing::useFixtureWordList();
    auto vocab = std::make_shared<DynamicVocabulary>();
    vocab->filenames = {"user_profile.py", "AppSettings.json"};
    vocab->compiled = testing::screenDictionary({{"user_profile.py", "user_profile.py"}});
    auto make = [&](bool paths, bool screen) {
        ContextRules rules;
        rules.pathAssemblyEnabled = paths;
        rules.dynamicVocabEnabled = screen;
        TempDir dir;
        LogCapture quiet;
        TextProcessor p(testing::configWith(dir, {{"context_rules.json", testing::rulesFile(rules)}}));
        p.setDynamicVocab(vocab);
        p.setCompiledDynamicVocab(vocab->compiled);
        return p;
    };
    LogCapture quiet;
    auto both = make(true, true);
    // With no spoken underscore, "app" stays apart, and settings.json is three letters short of
    // AppSettings.json, so it is left alone.
    EXPECT_EQ(both.process("open app settings dot json", C::prose), "open app settings.json");
    // The misspelt name exists only after "underscore" and "dot" are joined, so matching must
    // follow path assembly.
    EXPECT_EQ(both.process("open app underscore setings dot json", C::prose), "open AppSettings.json");
    EXPECT_EQ(both.process("open user underscore profil dot py", C::prose), "open user_profile.py");
    auto pathsOnly = make(true, false);
    // The vocabulary is still set here; the rule alone keeps the name as joined.
    EXPECT_EQ(pathsOnly.process("open app underscore setings dot json", C::prose), "open app_setings.json");
}

}  // namespace
}  // namespace vocalet
