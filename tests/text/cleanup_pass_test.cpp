#include <gtest/gtest.h>

#include "base/log.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;
using C = TranscriptionContext;

struct Case {
    const char* input;
    const char* output;
};

class CleanupPass : public ::testing::Test {
protected:
    void SetUp() override { testing::useFixtureWordList(); }

    // The shipped files, every context using `rules`, plus replaced files.
    TextProcessor processor(const ContextRules& rules, std::map<std::string, std::string> files = {}) {
        files["context_rules.json"] = testing::rulesFile(rules);
        LogCapture quiet;
        return TextProcessor(testing::configWith(dir_, files));
    }

    void expectAll(TextProcessor& p, std::initializer_list<Case> cases, C context = C::prose) {
        for (const auto& c : cases) EXPECT_EQ(p.process(c.input, context), c.output) << "input: " << c.input;
    }

    TempDir dir_;
};

TEST_F(CleanupPass, EmptyTextAndSpaces) {
    auto p = testing::shippedProcessor();
    EXPECT_EQ(p.process("", C::prose), "");
    EXPECT_EQ(p.lastFillerCount(), 0);
    EXPECT_EQ(p.process("   ", C::prose), "");
    EXPECT_EQ(p.process("  two   spaces  ", C::prose), "two spaces");
}

TEST_F(CleanupPass, FillersAreCountedOnlyWhenRemoved) {
    ContextRules on;
    auto p = processor(on);
    EXPECT_EQ(p.process("um I think so", C::prose), "I think so");
    EXPECT_EQ(p.lastFillerCount(), 1);
    EXPECT_EQ(p.process("Um, uh... I think, er, so", C::prose), "I think so");
    EXPECT_EQ(p.lastFillerCount(), 3);
    EXPECT_EQ(p.process("", C::prose), "");
    EXPECT_EQ(p.lastFillerCount(), 0);

    // Fillers go after the phrases are matched: a custom phrase may begin with one.
    auto custom = processor(on, {{"custom_words.json", R"({"er diagram": "ER diagram"})"}});
    EXPECT_EQ(custom.process("draw the er diagram, um, now", C::prose), "draw the ER diagram now");
    EXPECT_EQ(custom.lastFillerCount(), 1);

    ContextRules off;
    off.removeFillersEnabled = false;
    auto q = processor(off);
    EXPECT_EQ(q.process("um I think so", C::prose), "um I think so");
    EXPECT_EQ(q.lastFillerCount(), 0);
}

TEST_F(CleanupPass, DoubledWordsAndFragments) {
    auto p = processor(ContextRules{});
    expectAll(p, {
        {"to to", "to"},                            // a doubled function word
        {"very very", "very very"},
        {"very very very", "very very"},            // a third occurrence
        {"he x went home now", "he x went home now"},  // no restart: "went" does not begin with it
        {"he w went home now", "he went home now"},    // 1.0 + 0.5 after a pronoun, the word it begins
        {"he x xray went home", "he xray went home"},
        {"the letter c and the letter d", "the letter c and the letter d"},  // a word said again later
        {"it is written in c and in java", "it is written in c and in java"},
        {"he X went home now", "he X went home now"},  // a capital letter starts at -1.0
        {"the x went home now", "the x went home now"},  // 1.0 - 0.5 after an article
        {"he x went", "he x went"},                  // fewer than four words: 1.5 - 0.5
        {"he a apple now", "he a apple now"},         // a, i and o are never fragments
        {"buy milk mi milk today", "buy milk milk today"},  // "milk" recurs after the fragment
        {"we sa the dog", "we sa the dog"},          // a two-letter fragment that recurs nothing stays
        {"it is what it is", "it is what it is"},    // two-letter words of the keep list stay
        {"to be or not to be", "to be or not to be"},
        {"he e\u0301 e\u0301lan went home", "he e\u0301lan went home"},  // one character: e with a combining accent
        {"he \U0001F600 went home", "he \U0001F600 went home"},  // not a letter
    });
}

TEST_F(CleanupPass, RepeatedWordsAndPhrases) {
    auto p = processor(ContextRules{});
    EXPECT_EQ(p.process("go home go home now", C::prose), "go home now");
    EXPECT_EQ(p.process("go home go", C::prose), "go home go");
    // An amount said twice is no restart: a digit group is never dropped as a repeat.
    EXPECT_EQ(p.process("twelve percent off 12 percent off now", C::prose), "12% off 12% off now");
}

TEST_F(CleanupPass, ContractionsVocabularyAndTechnicalTerms) {
    auto p = testing::shippedProcessor();
    expectAll(p, {
        {"Gonna, see", "going to, see"},
        {"I would of gone", "I would have gone"},
        {"I Would Of gone", "I would have gone"},
        {"push to github.", "push to GitHub."},
        {"push to GitHub", "push to GitHub"},
        {"we use open ai models", "we use OpenAI models"},
        {"push to git hub", "push to git hub"},      // technical terms are off in prose
        {"open paren value close paren", "open paren value close paren"},
        {"open paren x close paren", "open paren x close paren"},  // "paren" said again later is no restart
    });
    expectAll(p, {
        {"gonna push to git hub", "gonna push to GitHub"},  // contractions are off in code
        {"call f open paren x close paren", "call f ( x )"},
        {"my underscore var", "my _ var"},
        {"a double equals b", "a == b"},
    }, C::code);
}

TEST_F(CleanupPass, DictionaryPrecedence) {
    ContextRules rules;
    rules.dynamicVocabEnabled = true;
    auto p = processor(rules, {{"custom_words.json", R"({"vocalet":"Vocalet"})"}});
    p.setCompiledDynamicVocab(testing::screenDictionary({{"vocalet", "VOCALET"}, {"github", "Github"}}));
    EXPECT_EQ(p.process("vocalet on github", C::prose), "Vocalet on Github");
    // Without the screen vocabulary switched on, the vocabulary wins.
    auto q = processor(ContextRules{}, {{"custom_words.json", R"({"vocalet":"Vocalet"})"}});
    q.setCompiledDynamicVocab(testing::screenDictionary({{"github", "Github"}}));
    EXPECT_EQ(q.process("vocalet on github", C::prose), "Vocalet on GitHub");
}

TEST_F(CleanupPass, ContextTerms) {
    auto p = processor(ContextRules{}, {{"context_terms.json",
                                         R"({"sequel":{"replacement":"SQL","triggers_after":["query"],)"
                                         R"("triggers_before":["postgres","the"],"block_before":["the"]}})"}});
    expectAll(p, {
        {"postgres sequel", "postgres SQL"},
        {"write a sequel query", "write a SQL query"},
        {"the sequel", "the sequel"},          // blocked even though "the" also triggers
        {"the sequel query", "the sequel query"},
        {"a sequel", "a sequel"},
        {"postgres sequel.", "postgres SQL."},
        {"Postgres SQL", "Postgres SQL"},
    });
    auto shipped = testing::shippedProcessor();
    EXPECT_EQ(shipped.process("clear the redis cash now", C::prose), "clear the redis cache now");
    EXPECT_EQ(shipped.process("pay in cash", C::prose), "pay in cash");
}

TEST_F(CleanupPass, KnownNamesAreCorrected) {
    auto p = testing::shippedProcessor();
    p.phoneticMatcher().addNames({"Katherine"});
    EXPECT_EQ(p.process("thanks Katherin, see you", C::prose), "thanks Katherine, see you");
    EXPECT_EQ(p.process("thanks katherin", C::prose), "thanks katherin");
}

TEST_F(CleanupPass, MisspelledWordsTakeTheClosestScreenWord) {
    ContextRules rules;
    rules.dynamicVocabEnabled = true;
    auto p = processor(rules);
    p.setCompiledDynamicVocab(testing::screenDictionary({
        {"modelmanifest.json", "ModelManifest.json"},
        {"modelmanifest.yaml", "ModelManifest.yaml"},
        {"readme.md", "README.md"},
        {"kubernetes", "Kubernetes"},
        {"k8s", "K8s"},
    }));
    expectAll(p, {
        {"open modelmanifst.json now", "open ModelManifest.json now"},  // same extension only
        {"open modelmanifst.toml now", "open modelmanifst.toml now"},
        {"open readne first", "open README.md first"},                  // stems of keys with extensions
        {"deploy to kubernets.", "deploy to Kubernetes."},
        {"open modelmanifest now", "open modelmanifest now"},           // distance 0 is never taken
        {"open modlmanifast.json", "open ModelManifest.json"},
        {"open mdlmnfst.json", "open mdlmnfst.json"},                   // too far
    });
    // A word written exactly as a screen word is never traded for a neighbour.
    p.setCompiledDynamicVocab(testing::screenDictionary({{"getuser", "getUser"}, {"setuser", "setUser"}}));
    expectAll(p, {
        {"call getUser now", "call getUser now"},
        {"call getuser now", "call getUser now"},
        {"call getusr now", "call getUser now"},
    });

    rules.dynamicVocabEnabled = false;
    auto q = processor(rules);
    q.setCompiledDynamicVocab(testing::screenDictionary({{"kubernetes", "Kubernetes"}}));
    EXPECT_EQ(q.process("deploy to kubernets", C::prose), "deploy to kubernets");
}

}  // namespace
}  // namespace vocalet
