#pragma once
// The chat-completion providers the cloud refinement can use. The raw value is what
// the settings store keeps under "cloudAIProvider" and what names the provider's key
// in the secure state store ("cloudAIKey_" + raw value).
#include <array>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vocalet
