#pragma once
// Start-up of the text pipeline: the Config folder is prepared, app_contexts.json
// validated, the known words for compound splitting loaded in the background, the
// text processor built with the user's custom words taught to its name matcher, and
// the correction tracker connected so that every learned correction becomes a custom
// word at once and on disk. Also the one-time import of contact names. Main thread.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/custom_word.h"
#include "text/text_processor.h"

namespace vocalet {

class BackgroundPool;
class ContactNames;
class CorrectionLearning;
class MainQueue;
class ModelManager;
class SettingsStore;
class VocabularyWalker;

class TextProcessingStartup {
public:
    // Neighbours may be null (their absent path). `textProcessor` is the owner's field.
    TextProcessingStartup(std::optional<TextProcessor>& textProcessor, ModelManager& modelManager,
                          SettingsStore& settings, std::shared_ptr<VocabularyWalker> walker,
                          std::shared_ptr<CorrectionLearning> learning, std::shared_ptr<ContactNames> contacts,
                          MainQueue& queue, BackgroundPool& pool);
    ~TextProcessingStartup();
    TextProcessingStartup(const TextProcessingStartup&) = delete;
    TextProcessingStartup& operator=(const TextProcessingStartup&) = delete;

    void loadTextProcessing();
    // The tracker's learned-correction handler.
    void persistLearnedCorrection(const std::string& source, const std::string& corrected);
    // Asks for the contacts off the main thread, then merges their names on it.
    void importContactNames();
    // The user's list as the Dictionary page saved it becomes the processor's custom
    // words (the imported contact names stay, the user's pairs win over them); its
    // replacements become known names.
    void applyCustomWords(const std::vector<CustomWord>& words);

private:
    std::optional<TextProcessor>& textProcessor_;
    ModelManager& modelManager_;
    SettingsStore& settings_;
    std::shared_ptr<VocabularyWalker> walker_;
    std::shared_ptr<CorrectionLearning> learning_;
    std::shared_ptr<ContactNames> contacts_;
    MainQueue& queue_;
    BackgroundPool& pool_;
    std::map<std::string, std::string> contactWords_;  // imported this run, memory only
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
