/*
 * Maps each cloud provider to its fixed data: raw name, base address, default model, key name and
 * recommended models with prices. Parsing, the JSON form and the key name all go through the raw
 * name, so changing one cuts off values and keys stored under the old name. The lookups by
 * provider are switches with a fallback after them for a value outside the enum. The price rows
 * also serve to work out what a refinement cost.
 */
#include "refine/cloud_provider.h"

#include <nlohmann/json.hpp>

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

// Searches by calling rawValue, so the two directions cannot drift apart.
std::optional<CloudProvider> cloudProviderFromRaw(std::string_view raw) {
    for (CloudProvider p : kAllCloudProviders)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

CloudProvider cloudProviderOrGroq(std::string_view raw) {
    return cloudProviderFromRaw(raw).value_or(CloudProvider::groq);
}

// None of these addresses ends in a slash, which leaves them ready for a path to be appended.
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

// Each default is also the id of the first row in the provider's list below. Change both together,
// or refinementCost finds no row for the default and uses its general price.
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

void to_json(nlohmann::json& j, CloudProvider provider) { j = std::string(rawValue(provider)); }

void from_json(const nlohmann::json& j, CloudProvider& provider) {
    // The type is tested first because get_ref throws an error of its own for a value that is not
    // a string.
    auto parsed = j.is_string() ? cloudProviderFromRaw(j.get_ref<const std::string&>()) : std::nullopt;
    // `provider` keeps its old value when this throws. 302 is the library's id for a value of the
    // wrong type.
    if (!parsed) throw nlohmann::json::type_error::create(302, "not a cloud provider: " + j.dump(), &j);
    provider = *parsed;
}

std::string_view rawValue(ModelTag tag) {
    switch (tag) {
        case ModelTag::recommended: return "Recommended";
        case ModelTag::quality: return "Best Quality";
        case ModelTag::cheapest: return "Cheapest";
    }
    return "Recommended";
}

std::optional<ModelTag> modelTagFromRaw(std::string_view raw) {
    // A new tag must be added to this list as well, or its text is not recognised.
    for (ModelTag tag : {ModelTag::recommended, ModelTag::quality, ModelTag::cheapest})
        if (rawValue(tag) == raw) return tag;
    return std::nullopt;
}

const std::vector<RecommendedModel>& RecommendedModel::models(CloudProvider provider) {
    using enum ModelTag;
    // The lists are built on the first call and live until the program ends, so callers may keep
    // references to them. The columns follow the struct: name, id, speed, input price, output
    // price, tag.
    static const std::vector<RecommendedModel> cerebras = {
        {"Qwen3 235B", "qwen-3-235b-a22b-instruct-2507", "2100 t/s", 0.50, 0.50, recommended},
        {"GPT-OSS 120B", "gpt-oss-120b", "791 t/s", 0.50, 0.50, std::nullopt},
        {"Llama 3.1 8B", "llama3.1-8b", "1800 t/s", 0.10, 0.10, cheapest},
    };
    static const std::vector<RecommendedModel> groq = {
        {"Llama 3.3 70B", "llama-3.3-70b-versatile", "394 t/s", 0.59, 0.79, recommended},
        {"GPT-OSS 20B", "openai/gpt-oss-20b", "920 t/s", 0.075, 0.30, cheapest},
        {"GPT-OSS 120B", "openai/gpt-oss-120b", "500 t/s", 0.15, 0.60, std::nullopt},
        {"Llama 4 Scout", "meta-llama/llama-4-scout-17b-16e-instruct", "594 t/s", 0.11, 0.34, std::nullopt},
        {"Llama 3.1 8B", "llama-3.1-8b-instant", "840 t/s", 0.05, 0.08, std::nullopt},
    };
    static const std::vector<RecommendedModel> openRouter = {
        {"Gemini 2.5 Flash", "google/gemini-2.5-flash", "218 t/s", 0.15, 0.60, recommended},
        {"GPT-4o mini", "openai/gpt-4o-mini", "100 t/s", 0.15, 0.60, std::nullopt},
        {"Claude 3.5 Haiku", "anthropic/claude-3.5-haiku", "99 t/s", 0.80, 4.00, quality},
        {"Llama 4 Scout", "meta-llama/llama-4-scout", "594 t/s", 0.11, 0.34, cheapest},
    };
    static const std::vector<RecommendedModel> openAI = {
        {"GPT-4o mini", "gpt-4o-mini", "100 t/s", 0.15, 0.60, recommended},
        {"GPT-4o", "gpt-4o", "80 t/s", 2.50, 10.00, quality},
    };
    // The function returns a reference, so even the empty answer needs an object that outlives the
    // call.
    static const std::vector<RecommendedModel> none;
    switch (provider) {
        case CloudProvider::cerebras: return cerebras;
        case CloudProvider::groq: return groq;
        case CloudProvider::openRouter: return openRouter;
        case CloudProvider::openAI: return openAI;
        case CloudProvider::custom: return none;
    }
    return none;
}

std::optional<double> refinementCost(CloudProvider provider, std::string_view model, int promptTokens,
                                     int completionTokens) {
    // One count above zero is enough to give a price.
    if (promptTokens <= 0 && completionTokens <= 0) return std::nullopt;
    // These prices stay in force when no row has the id, which is so for every Custom model.
    double inputPrice = 0.5, outputPrice = 0.5;
    for (const RecommendedModel& row : RecommendedModel::models(provider)) {
        // Ids are compared whole, including a prefix such as "openai/", so the same model can have
        // a different id and price under another provider.
        if (row.id == model) {
            inputPrice = row.inputPer1M;
            outputPrice = row.outputPer1M;
            break;
        }
    }
    // The prices are doubles, so the products are not computed in int. 1000 prompt and 500
    // completion tokens of Groq's "llama-3.3-70b-versatile" cost 0.00059 + 0.000395 = 0.000985
    // dollars.
    return promptTokens * inputPrice / 1'000'000 + completionTokens * outputPrice / 1'000'000;
}

}  // namespace vocalet
