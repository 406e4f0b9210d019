/*
 * Checks how formatting rules travel from JSON text to the processor that applies them. Raw names
 * become contexts and fields, one JSON object becomes a ContextRules, and a whole rules file
 * becomes the map a TextProcessor looks rules up in. A lookup by field tries the field's own
 * entry, then that of the context it belongs to, then the built-in defaults. The lookup tests
 * write a small rules file to a temporary folder and build a processor from it, while others read
 * the shipped configuration. The separate application-to-context file is loaded last, with its
 * failures observed through the captured log.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "text/app_context_config.h"
#include "text/context_rules.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;

// The returned pointer refers to one static string that the next call overwrites, so callers parse
// or concatenate it before calling again. Both arguments go between the quotes unescaped: a quote
// or backslash in them would break the JSON. The four optional keys are left out on purpose, which
// lets tests see what their absence gives.
const char* sixKeys(const char* capitalization = "none", const char* trailing = "strip") {
    static std::string s;
    s = std::string(R"({"removeFillersEnabled":true,"expandContractionsEnabled":false,"techTermsEnabled":true,)"
                    R"("modalFixesEnabled":true,"capitalization":")") +
        capitalization + R"(","trailingPeriod":")" + trailing + "\"}";
    return s.c_str();
}

TEST(TranscriptionContextTest, RawValuesRoundTripAndOtherTextsFail) {
    for (auto c : {TranscriptionContext::code, TranscriptionContext::prose, TranscriptionContext::chat}) {
        nlohmann::json j = c;
        EXPECT_EQ(j.get<TranscriptionContext>(), c);
        EXPECT_EQ(transcriptionContextFromRawValue(rawValue(c)), c);
    }
    // The round trip above would also pass if both directions agreed on another spelling; this
    // pins the text itself.
    EXPECT_EQ(nlohmann::json(TranscriptionContext::prose).dump(), "\"prose\"");
    // Matching is case-sensitive, and a value of the wrong JSON type fails in the same way, by an
    // exception from the JSON library.
    EXPECT_THROW(nlohmann::json("Code").get<TranscriptionContext>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(1).get<TranscriptionContext>(), nlohmann::json::exception);
    // The direct lookup reports an unknown name through an empty result, where the JSON conversion
    // throws.
    EXPECT_FALSE(transcriptionContextFromRawValue("Code"));
}

TEST(SubContextTest, EachKindOfFieldHasItsContext) {
    using C = TranscriptionContext;
    // Rows stand in the order of the enum, because the loop uses one index for both. A new case
    // needs its row at the same position and both counts of 20 raised.
    const std::pair<const char*, C> table[] = {
        {"ide-editor", C::code},        {"ide-chat", C::chat},           {"ide-terminal", C::code},
        {"ide-search", C::code},        {"ide-git", C::prose},           {"ide-debug", C::code},
        {"ide-other", C::code},         {"slack-message", C::chat},      {"slack-thread", C::chat},
        {"discord-message", C::chat},   {"chat-input", C::chat},         {"browser-address-bar", C::prose},
        {"browser-text-input", C::prose}, {"browser-other", C::prose},   {"terminal", C::code},
        {"xcode-editor", C::code},      {"xcode-console", C::code},      {"xcode-other", C::code},
        {"text-input", C::prose},       {"other", C::prose},
    };
    // Stops the test on a mismatch, since the loop would otherwise index past the end of a shorter
    // list.
    ASSERT_EQ(allSubContexts().size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        SubContext s = allSubContexts()[i];
        EXPECT_EQ(static_cast<size_t>(s), i);  // case order
        EXPECT_EQ(rawValue(s), table[i].first);
        EXPECT_EQ(transcriptionContext(s), table[i].second) << table[i].first;
        EXPECT_EQ(subContextFromRawValue(table[i].first), s);
    }
    EXPECT_FALSE(subContextFromRawValue("IDE-editor"));
}

TEST(ContextRulesTest, DefaultsAreTheBuiltInRules) {
    const ContextRules& d = TextProcessor::defaultRules();
    EXPECT_TRUE(d.removeFillersEnabled);
    EXPECT_TRUE(d.expandContractionsEnabled);
    EXPECT_FALSE(d.techTermsEnabled);
    EXPECT_TRUE(d.modalFixesEnabled);
    EXPECT_EQ(d.capitalization, "sentence");
    EXPECT_EQ(d.trailingPeriod, "ensure");
    EXPECT_TRUE(d.grammarEnabled);
    EXPECT_FALSE(d.dynamicVocabEnabled);
    EXPECT_FALSE(d.pathAssemblyEnabled);
    EXPECT_FALSE(d.mentionDetectionEnabled);
    // Compares addresses: repeated calls give the same object, not equal copies.
    EXPECT_EQ(&d, &TextProcessor::defaultRules());
}

TEST(ContextRulesTest, DecodesRequiredAndOptionalKeys) {
    ContextRules r = ContextRules::fromJson(nlohmann::json::parse(sixKeys()));
    EXPECT_TRUE(r.grammarEnabled);  // absent → true
    EXPECT_FALSE(r.dynamicVocabEnabled);
    EXPECT_FALSE(r.pathAssemblyEnabled);
    EXPECT_FALSE(r.mentionDetectionEnabled);
    EXPECT_EQ(r.capitalization, "none");

    auto j = nlohmann::json::parse(sixKeys());
    j["grammarEnabled"] = false;
    j["mentionDetectionEnabled"] = true;
    j["someFutureKey"] = 3;  // ignored
    r = ContextRules::fromJson(j);
    EXPECT_FALSE(r.grammarEnabled);
    EXPECT_TRUE(r.mentionDetectionEnabled);

    // Text values are not validated when decoding.
    EXPECT_EQ(ContextRules::fromJson(nlohmann::json::parse(sixKeys("Sentence", "whatever"))).capitalization, "Sentence");

    // Each round starts from a complete object and removes a single key, so the exception can only
    // come from that key.
    for (const char* key : {"removeFillersEnabled", "expandContractionsEnabled", "techTermsEnabled", "modalFixesEnabled",
                            "capitalization", "trailingPeriod"}) {
        auto missing = nlohmann::json::parse(sixKeys());
        missing.erase(key);
        EXPECT_THROW(ContextRules::fromJson(missing), nlohmann::json::exception) << key;
    }
    auto wrongType = nlohmann::json::parse(sixKeys());
    wrongType["techTermsEnabled"] = "yes";
    EXPECT_THROW(ContextRules::fromJson(wrongType), nlohmann::json::exception);
    auto wrongOptional = nlohmann::json::parse(sixKeys());
    // Optional means the key may be absent, not that its type is free: the number 1 is neither
    // read as true nor replaced by the default.
    wrongOptional["pathAssemblyEnabled"] = 1;
    EXPECT_THROW(ContextRules::fromJson(wrongOptional), nlohmann::json::exception);
}

TEST(ContextRulesTest, EncodesAllTenKeysInFieldOrder) {
    ContextRules r;
    // Set away from its default so that the round trip below notices a lost key: decoding without
    // it would give false.
    r.mentionDetectionEnabled = true;
    // Compared as text because parsed objects would compare equal whatever the order of their
    // keys.
    EXPECT_EQ(r.toJson(),
              R"({"removeFillersEnabled":true,"expandContractionsEnabled":true,"techTermsEnabled":false,)"
              R"("modalFixesEnabled":true,"capitalization":"sentence","trailingPeriod":"ensure","grammarEnabled":true,)"
              R"("dynamicVocabEnabled":false,"pathAssemblyEnabled":false,"mentionDetectionEnabled":true})");
    EXPECT_EQ(ContextRules::fromJson(nlohmann::json::parse(r.toJson())), r);
}

class RulesFileTest : public ::testing::Test {
protected:
    TextProcessor processorWithRules(const std::string& rulesText) {
        // Written before the processor is constructed from the folder, so the rules are there when
        // it loads.
        dir_.write("context_rules.json", rulesText);
        return TextProcessor(dir_.path());
    }
    TempDir dir_;
};

TEST_F(RulesFileTest, ContextLookupFallsBackToDefaults) {
    auto p = processorWithRules(std::string("{\"code\":") + sixKeys() + "}");
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::code).capitalization, "none");
    // No chat entry: the defaults, not the code entry.
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::chat), TextProcessor::defaultRules());
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::prose), TextProcessor::defaultRules());
}

TEST_F(RulesFileTest, AnEntryWithoutARequiredKeyMakesTheWholeFileUnusable) {
    testing::useFixtureWordList();
    // Must exist before the processor does, since the message checked below is logged while the
    // rules load.
    LogCapture log;
    auto p = processorWithRules(std::string("{\"prose\":") + sixKeys("sentence", "ensure") +
                                R"(,"code":{"removeFillersEnabled":true,"expandContractionsEnabled":false,)"
                                R"("techTermsEnabled":true,"modalFixesEnabled":true,"trailingPeriod":"strip"}})");
    EXPECT_TRUE(log.contains("TextProcessor: invalid JSON in context_rules.json — using defaults\n"));
    // The prose entry was complete, yet it is gone too: one bad entry leaves no rules for any
    // context.
    EXPECT_TRUE(p.rules().empty());
    // The code context now capitalises sentences and ensures a final full stop.
    EXPECT_EQ(p.applyFormatting("hello world", TranscriptionContext::code), "Hello world.");
}

TEST_F(RulesFileTest, SubContextEntryReplacesItsContextsEntryAsAWhole) {
    auto p = processorWithRules(std::string("{\"chat\":") + sixKeys("firstOnly") +
                                ",\"ide-chat\":" + R"({"removeFillersEnabled":false,"expandContractionsEnabled":false,)"
                                R"("techTermsEnabled":false,"modalFixesEnabled":false,"capitalization":"none",)"
                                R"("trailingPeriod":"strip","mentionDetectionEnabled":true,"grammarEnabled":false}})");
    // This field belongs to the chat context, but its own entry is found first.
    const ContextRules& ideChat = p.rulesForSubContext(SubContext::ideChat);
    EXPECT_TRUE(ideChat.mentionDetectionEnabled);
    EXPECT_FALSE(ideChat.grammarEnabled);
    // The passes of the same dictation use the chat entry.
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::chat).capitalization, "firstOnly");
    // The chat entry does not name grammarEnabled, so it decodes to true; the false in the
    // ide-chat entry does not leak into it.
    EXPECT_TRUE(p.rulesForContext(TranscriptionContext::chat).grammarEnabled);
    // Other chat fields use the chat entry; prose fields have none and get the defaults.
    EXPECT_EQ(p.rulesForSubContext(SubContext::slackThread).capitalization, "firstOnly");
    EXPECT_EQ(p.rulesForSubContext(SubContext::ideGit), TextProcessor::defaultRules());
}

TEST_F(RulesFileTest, ProseEntryWithoutOptionalKeysLeavesTheirStepsAtTheirDefaults) {
    auto p = processorWithRules(std::string("{\"prose\":") + sixKeys("sentence", "ensure") + "}");
    const ContextRules& prose = p.rulesForSubContext(SubContext::textInput);
    EXPECT_TRUE(prose.grammarEnabled);
    EXPECT_FALSE(prose.mentionDetectionEnabled);
    EXPECT_FALSE(prose.dynamicVocabEnabled);
    EXPECT_FALSE(prose.pathAssemblyEnabled);
}

TEST(RulesResolution, EmptyMapAlwaysGivesDefaults) {
    RulesMap empty;
    // Equal addresses show that the lookup hands out the shared defaults object itself, so the
    // reference does not depend on the map.
    for (SubContext s : allSubContexts()) EXPECT_EQ(&rulesForSubContext(empty, s), &defaultRules());
    EXPECT_EQ(&rulesForContext(empty, TranscriptionContext::code), &defaultRules());
}

TEST(ShippedRules, HaveTheThreeContextsWithTheSixKeys) {
    LogCapture log;
    auto p = testing::shippedProcessor();
    // Three entries, one for each context, so the field lookups below are all answered through
    // their context: terminal goes to code and gets "none", ideGit goes to prose and gets
    // "sentence".
    ASSERT_EQ(p.rules().size(), 3u);
    const auto& code = p.rulesForContext(TranscriptionContext::code);
    EXPECT_EQ(code.capitalization, "none");
    EXPECT_EQ(code.trailingPeriod, "strip");
    EXPECT_TRUE(code.techTermsEnabled);
    EXPECT_FALSE(code.expandContractionsEnabled);
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::prose).capitalization, "sentence");
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::chat).capitalization, "firstOnly");
    EXPECT_EQ(p.rulesForContext(TranscriptionContext::chat).trailingPeriod, "strip");
    EXPECT_EQ(p.rulesForSubContext(SubContext::terminal).capitalization, "none");
    EXPECT_EQ(p.rulesForSubContext(SubContext::xcodeConsole).capitalization, "none");
    EXPECT_EQ(p.rulesForSubContext(SubContext::ideGit).capitalization, "sentence");
    EXPECT_EQ(p.rulesForSubContext(SubContext::slackThread).capitalization, "firstOnly");
}

TEST(AppContextConfigTest, LoadsTheShippedFileAndLogsFailures) {
    {
        // The inner block ends this capture before the loop below starts its own.
        LogCapture log;
        auto config = AppContextConfig::load(testing::shippedConfig() / "app_contexts.json");
        ASSERT_TRUE(config);
        EXPECT_EQ(config->exact.size(), 11u);
        EXPECT_EQ(config->exact.at("com.apple.Terminal"), "code");
        EXPECT_EQ(config->prefixes.size(), 3u);
        EXPECT_EQ(config->defaultContext, "prose");
        EXPECT_TRUE(log.lines().empty());
    }
    TempDir dir;
    // A null content means the file is never written. The others are malformed JSON, a missing
    // "default" and a number where a context name belongs.
    const std::pair<const char*, const char*> bad[] = {
        {"missing.json", nullptr},
        {"broken.json", "{"},
        {"no_default.json", R"({"exact":{},"prefixes":{}})"},
        {"wrong_type.json", R"({"exact":{"a":1},"prefixes":{},"default":"prose"})"},
    };
    for (const auto& [name, content] : bad) {
        if (content) dir.write(name, content);
        // A fresh capture for each file lets the whole log be compared with one message, which is
        // the same for all four causes apart from the path.
        LogCapture log;
        EXPECT_FALSE(AppContextConfig::load(dir / name)) << name;
        EXPECT_EQ(log.text(), "AppContext: failed to load config from " + (dir / name).string() + "\n");
    }
    // Values are not validated against the three contexts.
    dir.write("odd.json", R"({"exact":{"x":"Code"},"prefixes":{},"default":"nowhere"})");
    // Loading checks only the shape of the file, so "Code" and "nowhere" pass although neither is
    // the raw value of a context.
    EXPECT_TRUE(AppContextConfig::load(dir / "odd.json"));
}

}  // namespace
}  // namespace vocalet
