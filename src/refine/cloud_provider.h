#pragma once
// The chat-completion providers the cloud refinement can use. The raw value is what
// the settings store keeps under "cloudAIProvider" and what names the provider's key
// in the secure state store ("cloudAIKey_" + raw value).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vocalet {

enum class CloudProvider { cerebras, groq, openRouter, openAI, custom };

// Every case, in declaration order.
inline constexpr std::array<CloudProvider, 5> kAllCloudProviders = {
    CloudProvider::cerebras, CloudProvider::groq, CloudProvider::openRouter, CloudProvider::openAI,
    CloudProvider::custom};

// "Cerebras", "Groq", "OpenRouter", "OpenAI", "Custom".
std::string_view rawValue(CloudProvider provider);
// The case whose raw value equals the text exactly (case-sensitive), or none.
std::optional<CloudProvider> cloudProviderFromRaw(std::string_view raw);
// As cloudProviderFromRaw, with text that names no provider counting as Groq.
CloudProvider cloudProviderOrGroq(std::string_view raw);

// The provider's API base address (its host plus the API path); empty for Custom,
// whose address is the user's own.
std::string cloudProviderBaseURL(CloudProvider provider);
// The provider's default model; empty for Custom.
std::string_view cloudProviderDefaultModel(CloudProvider provider);

// The secure-state entry that holds the provider's API key.
std::string cloudAIKeyName(CloudProvider provider);

// JSON form: the raw value. Reading any other value throws nlohmann::json::exception.
void to_json(nlohmann::json& j, CloudProvider provider);
void from_json(const nlohmann::json& j, CloudProvider& provider);

// The label of a recommended model's card.
enum class ModelTag { recommended, quality, cheapest };

// "Recommended", "Best Quality", "Cheapest".
std::string_view rawValue(ModelTag tag);
// The tag whose raw value equals the text exactly, or none.
std::optional<ModelTag> modelTagFromRaw(std::string_view raw);

// One model we suggest for a provider, with its typical speed and its prices.
struct RecommendedModel {
    std::string name;     // display name
    std::string id;       // sent as "model"; unique within a provider's list
    std::string speed;    // display text of the typical output speed
    double inputPer1M;    // US dollars per million prompt tokens
    double outputPer1M;   // US dollars per million completion tokens
    std::optional<ModelTag> tag;

    // The provider's fixed list, best first; empty for Custom.
    static const std::vector<RecommendedModel>& models(CloudProvider provider);
};

// The price of one refinement in US dollars, from the provider's row for the model
// (0.5 dollars per million tokens both ways when the list has no such id). None when
// the call reported no tokens at all. Reasoning tokens are part of the completion.
std::optional<double> refinementCost(CloudProvider provider, std::string_view model, int promptTokens,
                                     int completionTokens);

}  // namespace vocalet
