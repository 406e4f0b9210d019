/*
 * Tests how the model manager fills its Config folder from an encrypted set, a plain set or the
 * defaults built into the program. A test writes bundle and existing files into a temporary
 * folder, runs the set-up, and then compares the names and texts in Config and the lines logged.
 * The source is chosen for the whole set, while failures are handled file by file. The user's
 * custom words are kept by the set-up, whereas other bundle files replace older copies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pipeline/model_manager.h"
#include "pipeline/model_manager_fixture.h"
#include "platform/asset_crypto.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::ModelManagerFixture;
using testing::namesIn;
using testing::slurp;

// Kept in alphabetical order, because the list is compared as a whole with the names found in the
// folder.
const std::vector<std::string> kNineFiles = {
    "app_contexts.json", "code_symbols.json", "context_rules.json", "contractions.json", "custom_words.json",
    "fillers.json",      "modal_fixes.json",  "tech_terms.json",    "vocabulary.json",
};

// Adds helpers that place files where the set-up looks for them; a test calls them first and
// prepare() last.
struct ConfigFixture : ModelManagerFixture {
    fs::path config = data / "Config";
    void plain(const std::string& name, const std::string& text) { dir.write("bundle/DefaultConfig/" + name, text); }
    void sealed(const std::string& name, const std::string& text) {
        // The stored name gains ".enc", and the text is sealed for the config purpose; sealing it
        // for another purpose makes the set-up reject the file.
        dir.write("bundle/EncryptedConfig/" + name + ".enc", encryptData(text, AssetPurpose::config));
    }
    void existing(const std::string& name, const std::string& text) { dir.write("data/Config/" + name, text); }
    // Builds a new manager for every run, so a second call sees only what the first one left on
    // disk.
    void prepare() { makeManager()->prepareConfigDirectory(); }
};

TEST(ConfigSetupTest, TheEncryptedSetWinsOverThePlainSet) {
    ConfigFixture f;
    f.sealed("fillers.json", R"(["sealed"])");
    f.sealed("vocabulary.json", R"({"a":"b"})");
    f.plain("fillers.json", R"(["plain"])");
    f.plain("tech_terms.json", "{}");
    f.prepare();
    // tech_terms.json exists in the plain set only and must be absent: the two sets are not
    // merged, even for names the encrypted one lacks.
    EXPECT_EQ(namesIn(f.config), (std::vector<std::string>{"fillers.json", "vocabulary.json"}));
    EXPECT_EQ(slurp(f.config / "fillers.json"), R"(["sealed"])");
    EXPECT_EQ(slurp(f.config / "vocabulary.json"), R"({"a":"b"})");
}

TEST(ConfigSetupTest, TheUsersCustomWordsSurviveEverySetUp) {
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted set" : "plain set");
        ConfigFixture f;
        // Writes to one set per round, so the same steps are checked against both sources.
        auto bundleFile = [&](const std::string& name, const std::string& text) {
            encrypted ? f.sealed(name, text) : f.plain(name, text);
        };
        bundleFile("custom_words.json", R"({"bundle":"word"})");
        bundleFile("fillers.json", R"(["new"])");
        // Both files exist beforehand, which shows the difference: custom_words.json keeps the
        // user's text, while fillers.json is replaced by the bundle's.
        f.existing("custom_words.json", R"({"mine":"Mine"})");
        f.existing("fillers.json", R"(["old"])");
        f.prepare();
        // The second run starts from a folder the first has already filled, as on a later start of
        // the program.
        f.prepare();
        EXPECT_EQ(slurp(f.config / "custom_words.json"), R"({"mine":"Mine"})");
        EXPECT_EQ(slurp(f.config / "fillers.json"), R"(["new"])");

        // Without one, the bundle's copy is written.
        fs::remove(f.config / "custom_words.json");
        f.prepare();
        EXPECT_EQ(slurp(f.config / "custom_words.json"), R"({"bundle":"word"})");
    }
}

TEST(ConfigSetupTest, OnlyJsonFilesOfThePlainSetReachConfig) {
    ConfigFixture f;
    f.plain("fillers.json", "[]");
    f.plain("context_rules.json", "{}");
    f.plain("silero_vad.onnx", "weights");
    f.plain("system_prompt.txt", "prompt");
    f.plain("ThirdPartyLicenses.txt", "licenses");
    // Contains ".json" but does not end in it, so the check has to look at the last extension.
    f.plain("notes.json.bak", "x");
    // A file inside a subfolder of the set; neither the folder nor its contents may turn up in
    // Config.
    f.dir.write("bundle/DefaultConfig/silero_vad.mlmodelc/model.mil", "m");
    f.prepare();
    EXPECT_EQ(namesIn(f.config), (std::vector<std::string>{"context_rules.json", "fillers.json"}));
}

TEST(ConfigSetupTest, AFileThatFailsAuthenticationLeavesTheOldCopyAndTheRestGoesOn) {
    ConfigFixture f;
    f.sealed("fillers.json", R"(["new"])");
    f.sealed("vocabulary.json", R"({"v":"V"})");
    std::string damaged = encryptData(R"({"x":"y"})", AssetPurpose::config);
    // Flipping a single bit is enough, since sealed data is authenticated and must be rejected as
    // a whole.
    damaged[20] ^= 1;
    f.dir.write("bundle/EncryptedConfig/tech_terms.json.enc", damaged);
    f.dir.write("bundle/EncryptedConfig/contractions.json.enc", encryptData("{}", AssetPurpose::model));  // wrong key
    // Only five bytes long, which must be reported as a failed decryption like the others and not
    // stop the run.
    f.dir.write("bundle/EncryptedConfig/modal_fixes.json.enc", "short");
    f.dir.write("bundle/EncryptedConfig/readme.txt", "not sealed");
    f.existing("tech_terms.json", R"({"old":"Old"})");
    LogCapture log;
    f.prepare();
    EXPECT_EQ(slurp(f.config / "tech_terms.json"), R"({"old":"Old"})");
    EXPECT_EQ(slurp(f.config / "fillers.json"), R"(["new"])");
    EXPECT_EQ(slurp(f.config / "vocabulary.json"), R"({"v":"V"})");
    // These two had no older copy, so the failure leaves a gap: neither a partial file nor a
    // built-in default is written.
    EXPECT_FALSE(fs::exists(f.config / "contractions.json"));
    EXPECT_FALSE(fs::exists(f.config / "modal_fixes.json"));
    EXPECT_FALSE(fs::exists(f.config / "readme.txt"));
    EXPECT_TRUE(log.contains("ModelManager: failed to decrypt tech_terms.json.enc\n"));
    EXPECT_TRUE(log.contains("ModelManager: failed to decrypt contractions.json.enc\n"));
    EXPECT_TRUE(log.contains("ModelManager: failed to decrypt modal_fixes.json.enc\n"));
    // Three failures give three lines, so readme.txt, which lacks the ".enc" ending, is skipped
    // without a message.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(ConfigSetupTest, WithoutBundleSetsTheBuiltInDefaultsFillOnlyTheGaps) {
    ConfigFixture f;
    // The one file present before the run; the other eight names come from the defaults.
    f.existing("fillers.json", R"(["mine"])");
    LogCapture log;
    f.prepare();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ModelManager: no config directory found in bundle — using embedded defaults\n"});
    EXPECT_EQ(namesIn(f.config), kNineFiles);
    EXPECT_EQ(slurp(f.config / "fillers.json"), R"(["mine"])");  // never replaced by a default
    EXPECT_EQ(slurp(f.config / "custom_words.json"), "{}");
    EXPECT_EQ(slurp(f.config / "vocabulary.json"), "{}");
    EXPECT_EQ(slurp(f.config / "modal_fixes.json"),
              R"({"would of":"would have","could of":"could have","should of":"should have",)"
              R"("must of":"must have","might of":"might have"})");
    // The first 60 characters are enough to show that the text is compact and starts with the code
    // rules.
    EXPECT_EQ(slurp(f.config / "context_rules.json").substr(0, 60),
              R"({"code":{"removeFillersEnabled":true,"expandContractionsEnab)");

    // With the user's file gone, the next run treats the name as a gap and writes the default.
    fs::remove(f.config / "fillers.json");
    f.prepare();
    EXPECT_EQ(slurp(f.config / "fillers.json"), R"(["uh", "um", "er", "ah", "hmm", "mhm", "uh huh"])");
}

TEST(ConfigSetupTest, TheBuiltInDefaultsHoldTheDocumentedValuesInOrder) {
    ConfigFixture f;
    // writeEmbeddedDefaults() is called directly here, without the set-up around it, so the test
    // makes the folder itself.
    fs::create_directories(f.config);
    f.makeManager()->writeEmbeddedDefaults();
    auto ordered = [&](const std::string& name) {
        // The ordered type keeps the keys as they stand in the file; the ordinary json type would
        // sort them and hide a wrong order.
        return nlohmann::ordered_json::parse(slurp(f.config / name));
    };
    auto keys = [](const nlohmann::ordered_json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    };
    auto contractions = ordered("contractions.json");
    EXPECT_EQ(contractions.size(), 15u);
    EXPECT_EQ(keys(contractions).front(), "gonna");
    EXPECT_EQ(keys(contractions).back(), "gotcha");
    EXPECT_EQ(contractions["dunno"], "don't know");
    auto tech = ordered("tech_terms.json");
    EXPECT_EQ(tech.size(), 11u);
    EXPECT_EQ(tech["rest api"], "REST API");
    EXPECT_EQ(keys(tech).back(), "graph ql");
    auto symbols = ordered("code_symbols.json");
    EXPECT_EQ(symbols.size(), 15u);
    EXPECT_EQ(symbols["close paren"], ")");
    EXPECT_EQ(symbols["fat arrow"], "=>");
    EXPECT_EQ(keys(symbols).front(), "open paren");
    auto apps = ordered("app_contexts.json");
    EXPECT_EQ(keys(apps), (std::vector<std::string>{"exact", "prefixes", "default"}));
    EXPECT_EQ(apps["exact"].size(), 11u);
    EXPECT_EQ(apps["exact"]["com.microsoft.teams2"], "chat");
    EXPECT_EQ(apps["prefixes"].size(), 3u);
    EXPECT_EQ(apps["default"], "prose");
    auto rules = ordered("context_rules.json");
    EXPECT_EQ(keys(rules), (std::vector<std::string>{"code", "prose", "chat"}));
    const std::vector<std::string> ruleKeys = {"removeFillersEnabled", "expandContractionsEnabled", "techTermsEnabled",
                                               "modalFixesEnabled",    "capitalization",            "trailingPeriod"};
    // Compares the whole list, so a missing, extra or moved key in one of the three contexts
    // fails.
    for (const char* context : {"code", "prose", "chat"}) EXPECT_EQ(keys(rules[context]), ruleKeys);
    EXPECT_EQ(rules["code"]["capitalization"], "none");
    EXPECT_EQ(rules["code"]["expandContractionsEnabled"], false);
    EXPECT_EQ(rules["prose"]["trailingPeriod"], "ensure");
    EXPECT_EQ(rules["chat"]["capitalization"], "firstOnly");
    EXPECT_EQ(rules["chat"]["techTermsEnabled"], false);
    // Compact: no white space outside the texts.
    for (const auto& name : kNineFiles) {
        // The default filler list has a space after each comma, so it would not equal its compact
        // form.
        if (name == "fillers.json") continue;
        std::string text = slurp(f.config / name);
        // dump() without an indent writes no white space between tokens, so equal texts mean that
        // the file was compact already.
        EXPECT_EQ(ordered(name).dump(), text) << name;
    }
}

TEST(ConfigSetupTest, WriteAndCopyFailuresAreLoggedPerFile) {
    {
        ConfigFixture f;
        // A plain file at the folder's path makes every write below it fail, whatever rights the
        // user running the tests has.
        f.dir.write("data/Config", "a file where the folder should be");
        LogCapture log;
        f.prepare();
        // Without a bundle the nine defaults are tried, and nine messages show that one failure
        // does not stop the rest.
        EXPECT_EQ(log.count("ModelManager: failed to write "), 9u);
        EXPECT_TRUE(log.contains("ModelManager: failed to write fillers.json: ")) << log.text();
    }
    {
        ConfigFixture f;
        f.plain("fillers.json", "[]");
        f.plain("vocabulary.json", "{}");
        f.dir.write("data/Config", "a file where the folder should be");
        LogCapture log;
        f.prepare();
        // The plain set is copied, so the message says "copy"; the second file is tried although
        // the first has failed.
        EXPECT_TRUE(log.contains("ModelManager: failed to copy fillers.json: ")) << log.text();
        EXPECT_TRUE(log.contains("ModelManager: failed to copy vocabulary.json: "));
    }
    {
        ConfigFixture f;
        f.sealed("fillers.json", "[]");
        f.dir.write("data/Config", "a file where the folder should be");
        LogCapture log;
        f.prepare();
        // Decryption succeeds here and only the write fails, so the message differs from the one
        // for a damaged file.
        EXPECT_TRUE(log.contains("ModelManager: failed to write fillers.json: ")) << log.text();
    }
}

}  // namespace
}  // namespace vocalet
