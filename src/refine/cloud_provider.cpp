#include "refine/cloud_provider.h"

#include "build_settings.h"

namespace vocalet {

std::string_view rawValue(CloudProvider provider) {
    switch (provider) {
        case CloudProvider::cerebras: return "Cerebras";
        case CloudProvider::groq: return "Groq";
        case CloudProvider::openRouter: return "OpenRouter";
        case CloudProvider::openAI: return "OpenAI";
        case CloudProvider::custom: return "Custom";
    }
    return "Groq";
}

std::optional<CloudProvider> cloudProviderFromRaw(std::string_view raw) {
    for (CloudProvider p : kAllCloudProviders)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

CloudProvider cloudProviderOrGroq(std::string_view raw) {
    return cloudProviderFromRaw(raw).value_or(CloudProvider::groq);
}

std::string cloudProviderBaseURL(CloudProvider provider) {
    switch (provider) {
        case CloudProvider::cerebras: return std::string(build::kCloudHostCerebras) + "/v1";
        case CloudProvider::groq: return std::string(build::kCloudHostGroq) + "/openai/v1";
        case CloudProvider::openRouter: return std::string(build::kCloudHostOpenRouter) + "/api/v1";
        case CloudProvider::openAI: return std::string(build::kCloudHostOpenAI) + "/v1";
        case CloudProvider::custom: return {};
    }
    return {};
}

std::string_view cloudProviderDefaultModel(CloudProvider provider) {
    switch (provider) {
        case CloudProvider::cerebras: return "qwen-3-235b-a22b-instruct-2507";
        case CloudProvider::groq: return "llama-3.3-70b-versatile";
        case CloudProvider::openRouter: return "google/gemini-2.5-flash";
        case CloudProvider::openAI: return "gpt-4o-mini";
        case CloudProvider::custom: return {};
    }
    return {};
}

std::string cloudAIKeyName(CloudProvider provider) { return "cloudAIKey_" + std::string(rawValue(provider)); }

}  // namespace vocalet
