#pragma once
// What the dictation flow asks of the components around it that are optional: the
// grammar corrector, the cloud refiner, the screen context and the correction
// tracker. Each is given to the flow as a pointer; a missing one takes the flow's
// own path for an absent component (no grammar pass, no cloud call, no screen
// context, nothing tracked).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/transcription_environment.h"
#include "refine/cloud_provider.h"
#include "refine/cloud_refiner.h"
#include "text/transcription_context.h"

namespace vocalet {

// The on-device grammar corrector. Its calls are serialised on its own queue: the
// flow calls isLoaded, loadModel and correct only from work handed to perform().
class GrammarService {
public:
    virtual ~GrammarService() = default;
    // Runs `work` on the corrector's queue and returns at once.
    virtual void perform(std::function<void()> work) = 0;
    // A model has been loaded (and stays loaded).
    virtual bool isLoaded() = 0;
    // Loads the model folder; throws std::exception whose what() is the reason.
    virtual void loadModel(const std::filesystem::path& folder) = 0;
    // The corrected text, or the text itself when the corrector refuses; never throws.
    virtual std::string correct(const std::string& text, TranscriptionContext context) = 0;
};

// One request of the cloud polish and its outcome are the refiner's own.
using CloudRefinementRequest = CloudRefineRequest;
using CloudRefinementOutcome = RefineResult;

// US dollars per million prompt and completion tokens.
struct CloudModelPrices {
    double inputPer1M = 0;
    double outputPer1M = 0;
};

class CloudRefinementService {
public:
    virtual ~CloudRefinementService() = default;
    // Sends one chat-completions request and waits for it; called off the main
    // thread; never throws.
    virtual CloudRefinementOutcome refine(const CloudRefinementRequest& request) = 0;
    // The prices of the provider's first recommended model whose id is `model`;
    // none when the provider lists no such model.
    virtual std::optional<CloudModelPrices> prices(CloudProvider provider, const std::string& model) = 0;
};

// Reads the front application and its focused field. Never fails.
class ScreenContextService {
public:
    virtual ~ScreenContextService() = default;
    // Main thread.
    virtual TranscriptionEnvironment captureEnvironment() = 0;
    // Called on the main thread at key-down; the returned reading runs on another
    // thread, so that a slow accessibility walk holds up nothing. A service whose
    // main-thread part is nothing reads everything there.
    virtual std::function<TranscriptionEnvironment()> prepareCapture() {
        return [this] { return captureEnvironment(); };
    }
};

// Learns from the user's edits of pasted text. Main thread.
class CorrectionService {
public:
    virtual ~CorrectionService() = default;
    // The text as it was pasted, without the mentions that were added to it.
    virtual void recordPaste(const std::string& text) = 0;
};

}  // namespace vocalet
