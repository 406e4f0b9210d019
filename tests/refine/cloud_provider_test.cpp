/*
 * Pins the exact strings that stand for providers and model tags, then the model lists and cost
 * estimates that depend on them. A raw spelling has to work in both directions: parsing it gives
 * the enum value, and writing the value gives the same spelling back. An unknown name is an empty
 * optional in plain parsing, an exception in JSON, and Groq in the variant with a fallback.
 */
#include "refine/cloud_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace vocalet {
namespace {

TEST(CloudProviderTest, RawValuesParseExactly) {
    struct Case {
        const char* raw;
        std::optional<CloudProvider> expected;
    };
    const Case cases[] = {
        {"Cerebras", CloudProvider::cerebras}, {"Groq", CloudProvider::groq},
        {"OpenRouter", CloudProvider::openRouter}, {"OpenAI", CloudProvider::openAI},
        {"Custom", CloudProvider::custom}, {"openai", std::nullopt},
        {"Custom ", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cloudProviderFromRaw(c.raw), c.expected) << '"' << c.raw << '"';
        // "openai" and "Custom " stop at nullopt, since neither case nor a trailing space is
        // forgiven; names that do parse must also be written back unchanged.
        if (c.expected) {
            EXPECT_EQ(rawValue(*c.expected), c.raw);
        }
    }
    EXPECT_EQ(cloudProviderOrGroq("garbage"), CloudProvider::groq);
    EXPECT_EQ(cloudAIKeyName(CloudProvider::openRouter), "cloudAIKey_OpenRouter");
}

TEST(CloudProviderTest, JsonIsTheRawString) {
    EXPECT_EQ(nlohmann::json::parse(R"("OpenRouter")").get<CloudProvider>(), CloudProvider::openRouter);
    EXPECT_EQ(nlohmann::json(CloudProvider::openAI).dump(), R"("OpenAI")");
    // A wrong JSON type and an unknown name end in the same exception family, so a caller needs
    // one catch for both.
    for (const char* bad : {R"("openai")", R"("Groq ")", "3", "null", R"(["Groq"])"})
        EXPECT_THROW(nlohmann::json::parse(bad).get<CloudProvider>(), nlohmann::json::exception) << bad;
}

TEST(CloudProviderTest, ModelTagsParseExactly) {
    EXPECT_EQ(modelTagFromRaw("Best Quality"), ModelTag::quality);
    EXPECT_EQ(rawValue(ModelTag::cheapest), "Cheapest");
    EXPECT_EQ(modelTagFromRaw("Recommended"), ModelTag::recommended);
    EXPECT_EQ(modelTagFromRaw("best quality"), std::nullopt);
    EXPECT_EQ(modelTagFromRaw("quality"), std::nullopt);
}

TEST(RecommendedModelTest, EachListStartsWithTheDefaultModelAndHasUniqueIds) {
    for (CloudProvider provider : kAllCloudProviders) {
        const auto& models = RecommendedModel::models(provider);
        if (provider == CloudProvider::custom) {
            EXPECT_TRUE(models.empty());
            EXPECT_TRUE(cloudProviderDefaultModel(provider).empty());
            continue;
        }
        ASSERT_FALSE(models.empty()) << rawValue(provider);
        // The first id, the provider's default model and the recommended tag must be changed
        // together when a list is edited.
        EXPECT_EQ(models.front().id, cloudProviderDefaultModel(provider)) << rawValue(provider);
        EXPECT_EQ(models.front().tag, ModelTag::recommended) << rawValue(provider);
        std::set<std::string> ids;
        for (const auto& m : models) {
            EXPECT_TRUE(ids.insert(m.id).second) << m.id;
            EXPECT_GT(m.inputPer1M, 0);
            EXPECT_GT(m.outputPer1M, 0);
        }
    }
}

TEST(RefinementCostTest, PricesFromTheProvidersRowOrHalfADollarPerMillion) {
    // A known row.
    auto cost = refinementCost(CloudProvider::groq, "llama-3.3-70b-versatile", 1000, 500);
    ASSERT_TRUE(cost);
    // With prices p and q per million, the cost is (1000p + 500q) / 1,000,000, so this row must
    // satisfy 2p + q = 1.97.
    EXPECT_NEAR(*cost, 0.000985, 1e-12);
    // The id of another provider's list is not looked up: OpenRouter names it "openai/gpt-4o-mini".
    cost = refinementCost(CloudProvider::openRouter, "gpt-4o-mini", 1'000'000, 1'000'000);
    ASSERT_TRUE(cost);
    // The fallback charges 0.50 per million on each side: 0.50 + 0.50 = 1.0.
    EXPECT_NEAR(*cost, 1.0, 1e-12);
    // Custom has no list; one side of the counts is enough for a price.
    cost = refinementCost(CloudProvider::custom, "my-model", 0, 2'000'000);
    ASSERT_TRUE(cost);
    // Here the prompt side adds nothing and two million completion tokens give 2 x 0.50 = 1.0.
    EXPECT_NEAR(*cost, 1.0, 1e-12);
    // No usage reported: no price at all, not a price of 0.
    EXPECT_EQ(refinementCost(CloudProvider::openAI, "gpt-4o", 0, 0), std::nullopt);
}

}  // namespace
}  // namespace vocalet
