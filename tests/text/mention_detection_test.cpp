/*
 * Checks how names and file names visible on screen are turned into @ mentions in dictated text.
 * The first two tests call the person pass and the file pass directly with a plain set; the rest
 * go through applyMentionDetection, which picks the passes from the sub-context, the vocabulary
 * and the rules map. A match ignores case and writes the spelling held in the vocabulary, so
 * "sarah" comes out as "@Sarah".
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/mention_detection.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

// Keys may name a context ("chat") or a sub-context ("ide-chat"), since both share one map. A
// repeated key keeps its last entry, and the other fields of each rule stay at their defaults.
RulesMap rulesWithMentions(std::initializer_list<std::pair<const char*, bool>> entries) {
    RulesMap map;
    for (const auto& [name, on] : entries) {
        ContextRules r;
        r.mentionDetectionEnabled = on;
        map[name] = r;
    }
    return map;
}

DynamicVocabulary screen() {
    DynamicVocabulary v;
    v.people = {"Sarah", "DeShawn", "Ann Lee"};
    v.filenames = {"main.py", "README.md"};
    return v;
}

TEST(PersonMentions, NeedATriggerWordOnEitherSide) {
    const std::set<std::string> people = {"Sarah", "DeShawn", "Ann Lee"};
    const std::pair<const char*, const char*> cases[] = {
        {"ask sarah about the build", "ask @Sarah about the build"},
        {"sarah said it works", "@Sarah said it works"},
        {"I met sarah yesterday", "I met sarah yesterday"},
        {"hey sarah, can you look", "hey @Sarah, can you look"},
        {"(deshawn) approved it", "@DeShawn approved it"},  // leading punctuation goes
        {"thanks, cc: Sarah!", "thanks, cc: @Sarah!"},
        {"tell ann lee", "tell ann lee"},                    // a two-word name is never matched
        {"sarah", "sarah"},
        {"ping  sarah", "ping @Sarah"},
        {"", ""},
    };
    // Punctuation after a name survives the swap, and a double space shrinks to one: "ping  sarah"
    // gives "ping @Sarah".
    for (const auto& [in, out] : cases) EXPECT_EQ(applyPersonMentions(in, people), out) << in;
}

// The full stop that ends "main.py." is set aside for the lookup and put back after the mention.
// "main" holds no dot, so it stays as it is although main.py is on screen.
TEST(FileMentions, NeedADotAndAFileOnScreen) {
    const std::set<std::string> files = {"main.py", "README.md"};
    const std::pair<const char*, const char*> cases[] = {
        {"look at main.py.", "look at @main.py."},
        {"look at main", "look at main"},
        {"see readme.md, then", "see @README.md, then"},
        {"see (main.py)", "see @main.py"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(applyFileMentions(in, files), out) << in;
}

TEST(MentionDetection, FollowsTheRulesOfEachSubContext) {
    const DynamicVocabulary v = screen();
    const std::string text = "ask sarah about main.py";
    const RulesMap chatOn = rulesWithMentions({{"chat", true}, {"code", false}, {"prose", false}});
    // By position in the sub-context order: which ones mention people, and which files too.
    for (SubContext s : allSubContexts()) {
        std::string expected = text;
        if (transcriptionContext(s) == TranscriptionContext::chat) expected = "ask @Sarah about main.py";
        // Must come after the chat line, because it overwrites that result: ideChat mentions files
        // as well as people.
        if (s == SubContext::ideChat) expected = "ask @Sarah about @main.py";
        EXPECT_EQ(applyMentionDetection(text, s, &v, chatOn), expected) << rawValue(s);
    }
}

TEST(MentionDetection, SubContextEntryOverridesItsContext) {
    const DynamicVocabulary v = screen();
    // slackMessage has no entry here, so it falls back to "chat", which is off; ideChat uses its
    // own entry and ignores "chat".
    const RulesMap map = rulesWithMentions({{"chat", false}, {"ide-chat", true}});
    EXPECT_EQ(applyMentionDetection("ask sarah", SubContext::ideChat, &v, map), "ask @Sarah");
    EXPECT_EQ(applyMentionDetection("ask sarah", SubContext::slackMessage, &v, map), "ask sarah");
    EXPECT_EQ(applyMentionDetection("look at main.py.", SubContext::ideChat, &v, map), "look at @main.py.");
    // Even with its own switch on, slackMessage leaves file names alone.
    const RulesMap slack = rulesWithMentions({{"slack-message", true}});
    EXPECT_EQ(applyMentionDetection("look at main.py", SubContext::slackMessage, &v, slack), "look at main.py");
}

TEST(MentionDetection, NothingWithoutVocabularyOrRules) {
    const DynamicVocabulary v = screen();
    EXPECT_EQ(applyMentionDetection("ask sarah", SubContext::ideChat, nullptr, rulesWithMentions({{"ide-chat", true}})),
              "ask sarah");
    for (SubContext s : allSubContexts()) EXPECT_EQ(applyMentionDetection("ask sarah", s, &v, RulesMap{}), "ask sarah");
    // The shipped rules have no mention switch: default off.
    auto p = testing::shippedProcessor();
    EXPECT_EQ(applyMentionDetection("ask sarah", SubContext::chatInput, &v, p.rules()), "ask sarah");
}

}  // namespace
}  // namespace vocalet
