#pragma once
// Where the dictation flow meets the application delegate. The delegate builds the
// flow through a factory (AppServices::makeDictation) from the components it owns
// and calls it at its start-up steps and from the hotkey and device buttons; the
// flow asks the delegate, held weakly, for the few things the delegate keeps.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text/dynamic_vocabulary.h"

namespace vocalet {

struct AppComponents;

// What the delegate calls of the flow, on the main thread.
class DictationHandler {
public:
    virtual ~DictationHandler() = default;
    // Start-up step: device-button callbacks, settings subscriptions, a stored button armed.
    virtual void setupInputMethod() = 0;
    // Start-up step: the recorder's audio-reset and level callbacks.
    virtual void setupRecorderCallbacks() = 0;
    virtual void handleHotkeyDown() = 0;
    virtual void handleHotkeyUp() = 0;
    // At termination, when the main loop runs no more: adds the history entries and
    // totals of the dictations already delivered, waiting at most `bound` for audio
    // still being written.
    virtual void finishHistorySaves(std::chrono::milliseconds bound) { (void)bound; }
};

// What the flow asks of the delegate, on the main thread.
class DictationHost {
public:
    virtual ~DictationHost() = default;
    // The cached screen vocabulary of that application (moved to the front), or null.
    virtual std::shared_ptr<const DynamicVocabulary> dynamicVocabulary(const std::string& bundleIdentifier) = 0;
    virtual void rebuildMenu() = 0;
    virtual void resetIndicatorToIdle() = 0;
    // The one-time import of contact names into the text processor.
    virtual void importContactNames() = 0;
    // Why recording cannot start, found by probing the sound again now (waiting a
    // moment for the answer), as the tray menu says it; none when nothing is found.
    virtual std::optional<std::string> recordingProblem() { return std::nullopt; }
    // Why no speech model is loaded, when it is not merely still loading.
    virtual std::optional<std::string> modelProblem() { return std::nullopt; }
};

using DictationFactory =
    std::function<std::shared_ptr<DictationHandler>(AppComponents& components, std::weak_ptr<DictationHost> host)>;

}  // namespace vocalet
