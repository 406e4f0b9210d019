#include "app/text_processing_startup.h"

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/neighbour_services.h"
#include "app/settings_store.h"
#include "base/background_pool.h"
#include "base/json.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "pipeline/model_manager.h"
#include "text/app_context_config.h"

namespace vocalet {

TextProcessingStartup::TextProcessingStartup(std::optional<TextProcessor>& textProcessor, ModelManager& modelManager,
                                             SettingsStore& settings, std::shared_ptr<VocabularyWalker> walker,
                                             std::shared_ptr<CorrectionLearning> learning,
                                             std::shared_ptr<ContactNames> contacts, MainQueue& queue,
                                             BackgroundPool& pool)
    : textProcessor_(textProcessor),
      modelManager_(modelManager),
      settings_(settings),
      walker_(std::move(walker)),
      learning_(std::move(learning)),
      contacts_(std::move(contacts)),
      queue_(queue),
      pool_(pool) {}

TextProcessingStartup::~TextProcessingStartup() = default;

void TextProcessingStartup::loadTextProcessing() {
    modelManager_.prepareConfigDirectory();
    const std::filesystem::path config = ModelManager::configDirectory();

    // Validation only: it logs a missing or malformed file itself.
    (void)AppContextConfig::load(config / "app_contexts.json");

    if (walker_) {
        auto walker = walker_;
        pool_.submit([walker, config] { walker->loadKnownWords(config); });
    }

    // The settings store holds the file's words from now on, so that a learned pair
    // is added to them; a damaged file is kept aside before the processor reads it.
    settings_.loadCustomWords();

    textProcessor_.emplace(config);
    textProcessor_->setSpellingVariant(settings_.spellingVariant());

    std::set<std::string> names;
    for (const auto& word : settings_.customWords()) names.insert(word.value);
    if (!names.empty()) textProcessor_->phoneticMatcher().addNames({names.begin(), names.end()});

    if (learning_) {
        std::weak_ptr<int> alive = lifetime_;
        learning_->setOnCorrectionLearned([this, alive](const std::string& source, const std::string& corrected) {
            if (alive.expired()) return;
            persistLearnedCorrection(source, corrected);
        });
    }
}

void TextProcessingStartup::persistLearnedCorrection(const std::string& source, const std::string& corrected) {
    if (textProcessor_) {
        textProcessor_->setCustomWords({{source, corrected}});
        textProcessor_->phoneticMatcher().addNames({corrected});
    }
    auto words = settings_.customWords();
    words.push_back(CustomWord{source, corrected});
    settings_.setCustomWords(std::move(words));
    settings_.saveCustomWords();
    logRaw("CorrectionTracker: persisted \"" + source + "\" → \"" + corrected +
           "\" to custom_words.json + phonetic matcher");
}

void TextProcessingStartup::importContactNames() {
    if (!contacts_) return;
    std::weak_ptr<int> alive = lifetime_;
    auto contacts = contacts_;
    MainQueue* queue = &queue_;
    pool_.submit([this, alive, contacts, queue] {
        if (!contacts->requestAccess()) return;
        queue->post([this, alive, contacts] {
            if (alive.expired()) return;
            auto names = contacts->loadContactNames();
            for (const auto& [key, value] : names) contactWords_[key] = value;
            if (!textProcessor_) return;
            if (!names.empty()) textProcessor_->setCustomWords(names);
            std::set<std::string> values;
            for (const auto& [key, value] : names) values.insert(value);
            if (!values.empty()) textProcessor_->phoneticMatcher().addNames({values.begin(), values.end()});
        });
    });
}

void TextProcessingStartup::applyCustomWords(const std::vector<CustomWord>& words) {
    if (!textProcessor_) return;
    // The pairs as the file holds them, a later pair winning; a row without a heard form,
    // or whose written form is not typed yet (the field left with Tab), replaces nothing.
    std::map<std::string, std::string> merged = contactWords_;
    std::set<std::string> values;
    for (const auto& w : words) {
        if (w.key.empty() || w.value.empty()) continue;
        merged[w.key] = w.value;
    }
    for (const auto& [key, value] : merged) values.insert(value);
    textProcessor_->replaceCustomWords(merged);
    // A name that is no longer a replacement stays known until the next launch: the
    // matcher also holds the contacts', the learned and the on-screen names.
    if (!values.empty()) textProcessor_->phoneticMatcher().addNames({values.begin(), values.end()});
}

}  // namespace vocalet
