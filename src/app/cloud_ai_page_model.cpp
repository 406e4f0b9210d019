/*
 * Builds everything the Cloud AI page shows from the settings store, the saved keys and the
 * recording history, and carries the user's edits back. The page itself holds only the key text,
 * the entry that text belongs to and two flags. Each key change, typed or loaded, goes through
 * apiKeyChanged, which saves under keyEntry_, so that entry must be switched before the text. Cost
 * figures start from the price of one dictation and are scaled by words per day.
 */
#include "app/cloud_ai_page_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/secure_state_store.h"
#include "build_settings.h"
#include "history/recording_store.h"

namespace vocalet {

// ---- Cost arithmetic

namespace cloud_cost {

// Prices are per million tokens. At 0.35 in and 0.75 out, one dictation costs 5000 * 0.35 /
// 1000000 + 40 * 0.75 / 1000000 = 0.00178 dollars.
double costPerDictation(const RecommendedModel& model) {
    return model.inputPer1M * static_cast<double>(kPromptTokens) / 1000000.0 +
           model.outputPer1M * static_cast<double>(kCompletionTokens) / 1000000.0;
}

int64_t wordsPerDictation(const CloudUsage& usage) {
    if (usage.tooFew) return kAssumedWordsPerDictation;
    return std::max<int64_t>(1, usage.wordsPerDictation);
}

// Both limits matter: the inner one prevents a division by zero, the outer one charges for at
// least one dictation. 3000 words at 30 each give 100; 20 words at 30 each would round down to 0
// and give 1.
int64_t dictationsPerDay(int64_t dailyWords, int64_t wordsPerDictation) {
    return std::max<int64_t>(1, dailyWords / std::max<int64_t>(1, wordsPerDictation));
}

// At 0.00178 dollars per dictation and 3000 words a day with too little history, this is 0.00178 *
// 100 * 30 = 5.34, shown as "$5.3".
double monthlyCost(const RecommendedModel& model, int64_t dailyWords, const CloudUsage& usage) {
    return costPerDictation(model) * static_cast<double>(dictationsPerDay(dailyWords, wordsPerDictation(usage))) *
           static_cast<double>(kDaysPerMonth);
}

// The branch is picked before rounding, so 0.999 still takes the two-decimal form and reads
// "$1.00", while 1.0 reads "$1.0".
std::string formatMonthlyCost(double dollars) {
    if (dollars < 0.01) return "<$0.01";
    if (dollars < 1) return fmt::format("${:.2f}", dollars);
    return fmt::format("${:.1f}", dollars);
}

}  // namespace cloud_cost

std::array<int, 3> badgeColor(ModelTag tag) {
    switch (tag) {
        case ModelTag::recommended: return {102, 187, 106};
        case ModelTag::quality: return {126, 156, 255};
        case ModelTag::cheapest: return {255, 183, 77};
    }
    return {102, 187, 106};
}

// ---- Page

CloudAIPageModel::CloudAIPageModel(SettingsStore& store, SecureStateStore* secureStore)
    : store_(store), secureStore_(secureStore) {}

// Items keep the order of kAllCloudProviders. The view's providerIndex counts in that same array,
// and chooseProvider indexes this list, so the orders must stay equal.
const std::vector<CloudAIPageModel::ProviderItem>& CloudAIPageModel::providerItems() {
    static const std::vector<ProviderItem> items = [] {
        std::vector<ProviderItem> out;
        for (CloudProvider p : kAllCloudProviders) out.push_back({std::string(rawValue(p))});
        return out;
    }();
    return items;
}

std::string CloudAIPageModel::keyPageURL(CloudProvider provider) {
    switch (provider) {
        case CloudProvider::cerebras: return build::kKeyPageCerebras;
        case CloudProvider::groq: return build::kKeyPageGroq;
        case CloudProvider::openRouter: return build::kKeyPageOpenRouter;
        case CloudProvider::openAI: return build::kKeyPageOpenAI;
        case CloudProvider::custom: return {};
    }
    return {};
}

bool CloudAIPageModel::isUsableWebAddress(const std::string& url) {
    std::string rest;
    if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else
        return false;
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return false;
    // Reading bytes as unsigned keeps UTF-8 bytes above 0x7f from turning negative and being taken
    // for control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::string CloudAIPageModel::apiKeyStorageKey() const { return cloudAIKeyName(provider()); }

CloudUsage CloudAIPageModel::usage() const {
    CloudUsage u;
    // Without a history the defaults stand: tooFew is true, so estimates assume 30 words per
    // dictation.
    if (!store_.recordingStore) return u;
    auto averages = store_.recordingStore->usageAverages();
    u.wordsPerDictation = averages.wordsPerDictation;
    u.wordsPerDay = averages.wordsPerDay;
    u.tooFew = averages.tooFewRecordings;
    return u;
}

std::optional<std::string> CloudAIPageModel::modelDetailLine(const RecommendedModel& model) const {
    // A model without a positive input price shows just its speed, or no second line if that is
    // empty too.
    if (!(model.inputPer1M > 0)) {
        if (model.speed.empty()) return std::nullopt;
        return model.speed;
    }
    // Small prices get a third decimal so they stay distinct: 0.075 reads "0.075", where two
    // decimals would blur it.
    std::string price = model.inputPer1M < 0.1 ? fmt::format("{:.3f}", model.inputPer1M)
                                               : fmt::format("{:.2f}", model.inputPer1M);
    return model.speed + " · $" + price + "/M in · ~" +
           cloud_cost::formatMonthlyCost(cloud_cost::monthlyCost(model, 3000, usage())) + "/mo at 3K words/day";
}

CloudAIPageModel::CostBox CloudAIPageModel::costEstimate(const RecommendedModel& model) const {
    using namespace cloud_cost;
    const CloudUsage u = usage();
    CostBox box;
    box.title = "Estimated monthly cost with " + model.name;
    if (!u.tooFew)
        box.title += fmt::format(" · based on your usage (~{} words/dictation)", wordsPerDictation(u));
    box.presets[0] = {formatMonthlyCost(monthlyCost(model, 1000, u)), "Light use", "1K words/day"};
    // The middle column needs a real daily average; until there is enough history it falls back to
    // 3000 words. The outer columns keep their fixed volumes, but their cost still depends on the
    // user's words per dictation.
    if (u.tooFew) {
        box.presets[1] = {formatMonthlyCost(monthlyCost(model, 3000, u)), "Average", "3K words/day"};
    } else {
        box.presets[1] = {formatMonthlyCost(monthlyCost(model, u.wordsPerDay, u)), "Your usage",
                          fmt::format("~{}K words/day", u.wordsPerDay / 1000)};
    }
    box.presets[2] = {formatMonthlyCost(monthlyCost(model, 5000, u)), "Heavy", "5K words/day"};
    box.footnote =
        "Studies show the average person speaks ~16,000 words/day. Even if you dictated all of them, it would cost ~" +
        formatMonthlyCost(monthlyCost(model, 16000, u)) + "/mo.";
    return box;
}

CloudAIPageModel::View CloudAIPageModel::view() const {
    View v;
    v.enabled = store_.cloudAIEnabled();
    v.emoji = store_.cloudAIEmoji();
    const std::string raw = store_.cloudAIProvider();
    const CloudProvider p = provider();
    // Only an exact match sets the index. For a stored text that names no provider it stays -1,
    // while the rest of the page works with the fallback from provider().
    if (auto exact = cloudProviderFromRaw(raw))
        for (size_t i = 0; i < kAllCloudProviders.size(); ++i)
            if (kAllCloudProviders[i] == *exact) v.providerIndex = static_cast<int>(i);

    const std::string page = keyPageURL(p);
    if (!page.empty() && isUsableWebAddress(page)) {
        v.keyLinkText = "Get a key at " + std::string(rawValue(p));
        v.keyLinkURL = page;
    } else {
        v.keyHint = "Enter your API key";
    }
    v.apiKey = apiKey_;
    v.showKey = showKey_;
    v.eyeSymbol = showKey_ ? "eye.slash" : "eye";
    v.keyPlaceholder = "sk-...";
    if (secureStore_) v.keyStorageNotice = keyStorageNotice(*secureStore_);
    v.showBaseURL = p == CloudProvider::custom;
    v.baseURL = store_.cloudAICustomBaseURL();
    v.baseURLHint = "OpenAI-compatible endpoint (e.g., https://api.example.com/v1)";

    const std::string model = store_.cloudAIModel();
    v.modelID = model;
    const auto& list = RecommendedModel::models(p);
    v.hasModelList = !list.empty();
    if (v.hasModelList) {
        // Points into the provider's list, not into v.cards, whose elements move as the vector
        // grows.
        const RecommendedModel* selected = nullptr;
        for (const auto& m : list) {
            ModelCard card{m.name, m.id, modelDetailLine(m), m.tag, m.id == model, false};
            if (card.selected && !selected) selected = &m;
            v.cards.push_back(std::move(card));
        }
        // A typed id that matches no recommended model gets its own selected card, so the choice
        // in force stays visible among the cards.
        if (!model.empty() && !selected) v.cards.push_back({"Custom", model, std::nullopt, std::nullopt, true, true});
        if (selected && selected->inputPer1M > 0) v.costBox = costEstimate(*selected);
    }

    const auto& error = store_.cloudAILastError();
    // The status appears after a timed response or an error; an error wins over the latency when
    // both are present.
    v.showStatus = store_.cloudAILastLatencyMs() > 0 || error.has_value();
    if (error) {
        v.statusIsError = true;
        v.statusText = *error;
    } else if (v.showStatus) {
        v.statusText = fmt::format("Last response: {}ms", store_.cloudAILastLatencyMs());
    }
    return v;
}

std::optional<std::string> CloudAIPageModel::keyStorageNotice(const SecureStateStore& secureStore) {
    using Load = SecureStateStore::Load;
    // The order of the tests matters: this case, with no file found, is narrower than the next one
    // and would be swallowed by it, wrongly speaking of saved keys.
    if (secureStore.load() == Load::unreadable && !secureStore.fileFound())
        return "API keys cannot be saved in this run (" + secureStore.loadReason() +
               "). A key entered now is used until Vocalet quits but is not saved.";
    if (secureStore.load() == Load::unreadable)
        return "Your saved API keys could not be read (" + secureStore.loadReason() +
               "). A key entered now is used until Vocalet quits but is not saved; the saved keys are left as they "
               "are for the next start.";
    if (secureStore.load() == Load::unopenable)
        return "Your saved API keys could not be opened (" + secureStore.loadReason() +
               "). Saving a key keeps that file aside instead of replacing it.";
    // Reached only when the load state is neither unreadable nor unopenable, so the kept copy is
    // reported once those conditions no longer hold.
    if (const auto& copy = secureStore.keptAside())
        return "Your earlier API keys could not be opened (" + secureStore.loadReason() + "); that file is kept as " +
               copy->string() + ".";
    return std::nullopt;
}

void CloudAIPageModel::chooseProvider(int itemIndex) {
    const auto& items = providerItems();
    if (itemIndex < 0 || itemIndex >= static_cast<int>(items.size())) return;
    // Must come before providerChanged, which reads the provider back from the store to pick the
    // model and key.
    store_.setCloudAIProvider(items[static_cast<size_t>(itemIndex)].title);
    providerChanged();
}

void CloudAIPageModel::pageShown() {
    loadAPIKey();
    // Fills in a default only when no model is stored; reopening the page leaves an earlier choice
    // alone.
    if (store_.cloudAIModel().empty()) store_.setCloudAIModel(std::string(cloudProviderDefaultModel(provider())));
}

void CloudAIPageModel::providerChanged() {
    // The previous model id is replaced even if the user typed it, since it belonged to the other
    // provider's choice.
    store_.setCloudAIModel(std::string(cloudProviderDefaultModel(provider())));
    loadAPIKey();
}

void CloudAIPageModel::followProvider() {
    // Nothing happens before the first load. Afterwards only the key follows the provider; the
    // stored model is left as it is.
    if (hasLoadedKey_ && keyEntry_ != apiKeyStorageKey()) loadAPIKey();
}

void CloudAIPageModel::loadAPIKey() {
    // Switched before the text changes: apiKeyChanged saves at once, and with the old entry still
    // set the new provider's key would overwrite the previous provider's.
    keyEntry_ = apiKeyStorageKey();
    std::string text;
    if (secureStore_) {
        auto it = secureStore_->state.find(keyEntry_);
        if (it != secureStore_->state.end()) text = it->second;
    }
    hasLoadedKey_ = true;
    apiKeyChanged(text);
}

void CloudAIPageModel::setAPIKey(const std::string& text) { apiKeyChanged(text); }

void CloudAIPageModel::apiKeyChanged(const std::string& text) {
    // Like a change handler: only a different text counts as a change.
    if (text == apiKey_) return;
    apiKey_ = text;
    saveAPIKey(text);
}

void CloudAIPageModel::saveAPIKey(const std::string& text) {
    // Text set before the first load stays in memory only, because keyEntry_ does not yet name an
    // entry to save it under.
    if (!hasLoadedKey_ || !secureStore_) return;
    // Clearing the field removes the entry altogether, so no empty key is left in the state.
    if (text.empty())
        secureStore_->state.erase(keyEntry_);
    else
        secureStore_->state[keyEntry_] = text;
    secureStore_->save();
}

}  // namespace vocalet
