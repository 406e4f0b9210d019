#pragma once
// The long-lived components the application delegate owns, as the dictation flow
// and the start-up steps reach them. References stay valid for the delegate's life.
#include <filesystem>
#include <optional>

#include "text/text_processor.h"

namespace vocalet {

class AudioRecorder;
class BackgroundPool;
class DeviceButtonManager;
class FloatingIndicator;
class HotkeyManager;
class MainQueue;
class ModelManager;
class PasteboardManager;
class RecordingStore;
class SecureStateStore;
class SettingsStore;
class SilenceChunker;
class SoundEffects;
class UserDefaults;

struct AppComponents {
    MainQueue& queue;
    BackgroundPool& pool;
    UserDefaults& defaults;
    std::filesystem::path dataDirectory;
    HotkeyManager& hotkeyManager;
    DeviceButtonManager& deviceButtonManager;
    AudioRecorder& recorder;
    FloatingIndicator& indicator;
    RecordingStore* store;  // the history; null while the application has none
    ModelManager& modelManager;
    SettingsStore& settingsStore;
    SilenceChunker& silenceChunker;
    PasteboardManager& pasteboardManager;
    SoundEffects& soundEffects;
    SecureStateStore& secureStore;
    // None until the text-processing start-up step builds it; changed in place on
    // the main thread by learned words, contact names and the flow at each start.
    std::optional<TextProcessor>& textProcessor;
};

}  // namespace vocalet
