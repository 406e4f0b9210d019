#pragma once
// The Cloud AI settings page: cloud refinement on and off, the provider, its API
// key (kept in the secure state store, one entry per provider), the custom base
// address, the model (recommended cards, a typed model id and a monthly cost
// estimate from the user's own dictation habits) and the outcome of the last call.
// The page sends nothing over the network. Main thread only.
//
// The key is never logged; it is shown in clear only while the user has asked for
// it with the eye button.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "refine/cloud_provider.h"

namespace vocalet {

class SecureStateStore;

// The dictation habits the estimate is scaled to.
struct CloudUsage {
    int64_t wordsPerDictation = 0;
    int64_t wordsPerDay = 0;
    bool tooFew = true;  // fewer than 20 dictations, or no history at all
};

// The cost arithmetic of the estimate (all amounts in US dollars).
namespace cloud_cost {
inline constexpr int64_t kPromptTokens = 5000;
inline constexpr int64_t kCompletionTokens = 40;
inline constexpr int64_t kDaysPerMonth = 30;
inline constexpr int64_t kAssumedWordsPerDictation = 30;
double costPerDictation(const RecommendedModel& model);
// Words per dictation used: 30 while there is too little history, else the average (at least 1).
int64_t wordsPerDictation(const CloudUsage& usage);
// W / n, at least 1.
int64_t dictationsPerDay(int64_t dailyWords, int64_t wordsPerDictation);
double monthlyCost(const RecommendedModel& model, int64_t dailyWords, const CloudUsage& usage);
// "<$0.01", "$0.38", "$7.6".
std::string formatMonthlyCost(double dollars);
}  // namespace cloud_cost

// The colour (red, green, blue out of 255) of a tag's badge.
std::array<int, 3> badgeColor(ModelTag tag);

class CloudAIPageModel {
public:
    CloudAIPageModel(SettingsStore& store, SecureStateStore* secureStore);

    struct ProviderItem {
        std::string title;  // the raw value
    };
    struct ModelCard {
        std::string name;
        std::string id;
        std::optional<std::string> detail;  // second line
        std::optional<ModelTag> tag;
        bool selected = false;
        bool custom = false;  // the extra card for a typed id
    };
    struct PresetColumn {
        std::string cost;
        std::string title;
        std::string volume;
        bool operator==(const PresetColumn&) const = default;
    };
    struct CostBox {
        std::string title;
        std::array<PresetColumn, 3> presets;
        std::string footnote;
    };
    struct View {
        bool enabled = false;
        bool emoji = false;
        // Provider
        int providerIndex = -1;             // the menu's item; -1 for a stored text that names none
        std::string keyLinkText;            // "Get a key at Groq"; empty → the hint
        std::string keyLinkURL;
        std::string keyHint;                // "Enter your API key" when there is no link
        std::string apiKey;
        bool showKey = false;
        std::string eyeSymbol;              // "eye" / "eye.slash"
        std::string keyPlaceholder;
        // Why the saved keys are not in use, and what happens to them; none when
        // they were read (or there were none).
        std::optional<std::string> keyStorageNotice;
        bool showBaseURL = false;
        std::string baseURL;
        std::string baseURLHint;
        // Model
        bool hasModelList = false;          // false for Custom: only the "Model ID" box
        std::vector<ModelCard> cards;
        std::optional<CostBox> costBox;
        std::string modelID;
        // Status
        bool showStatus = false;
        bool statusIsError = false;
        std::string statusText;
    };
    View view() const;

    static const std::vector<ProviderItem>& providerItems();

    // ---- Intents
    void setEnabled(bool on) { store_.setCloudAIEnabled(on); }
    void setEmoji(bool on) { store_.setCloudAIEmoji(on); }
    // A choice in the provider menu: stores the raw value, then providerChanged.
    void chooseProvider(int itemIndex);
    void setBaseURL(const std::string& url) { store_.setCloudAICustomBaseURL(url); }
    // Typing in the key field (also pasting, clearing).
    void setAPIKey(const std::string& text);
    void toggleShowKey() { showKey_ = !showKey_; }
    // A card, and the two model-id fields.
    void selectModel(const RecommendedModel& model) { store_.setCloudAIModel(model.id); }
    void setModelID(const std::string& id) { store_.setCloudAIModel(id); }

    // ---- Page events
    void pageShown();
    void providerChanged();
    // Before each redraw: when the provider in the store is no longer the one whose
    // key the field holds (it changed without providerChanged), that provider's key
    // is loaded, so the field never shows another provider's key.
    void followProvider();

    std::string apiKeyStorageKey() const;
    const std::string& apiKey() const { return apiKey_; }
    bool showKey() const { return showKey_; }
    bool hasLoadedKey() const { return hasLoadedKey_; }

    CloudProvider provider() const { return cloudProviderOrGroq(store_.cloudAIProvider()); }
    CloudUsage usage() const;
    std::optional<std::string> modelDetailLine(const RecommendedModel& model) const;
    CostBox costEstimate(const RecommendedModel& model) const;

    // The provider's API-key web page; empty for Custom.
    static std::string keyPageURL(CloudProvider provider);
    // The notice of a key file that could not be taken in at start.
    static std::optional<std::string> keyStorageNotice(const SecureStateStore& secureStore);
    // An absolute http(s) address with a host.
    static bool isUsableWebAddress(const std::string& url);

private:
    void loadAPIKey();
    // Runs on every change of the field's text.
    void apiKeyChanged(const std::string& text);
    void saveAPIKey(const std::string& text);

    SettingsStore& store_;
    SecureStateStore* secureStore_;
    std::string apiKey_;
    // The entry the field's text belongs to: edits are saved under it.
    std::string keyEntry_;
    bool showKey_ = false;
    bool hasLoadedKey_ = false;
};

}  // namespace vocalet
