#pragma once
// The tray icon's menu as plain data: the application's state as the indicator
// names it (or, with everything working, the key to hold), the installed models
// with the active one checked, the ten newest transcripts for copying, and
// the settings, update and quit items. Built from scratch on every rebuild; it keeps
// no state of its own. Main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presenters.h"
#include "history/recording.h"

namespace vocalet {

class ModelManager;
class RecordingStore;

class StatusMenuModel {
public:
    static constexpr size_t kRecentCount = 10;
    static constexpr size_t kTitleLength = 50;  // grapheme clusters

    // What the application says about its state: the floating indicator shows these
    // messages, and the menu's first line says the same while the state lasts.
    static constexpr const char* kLoadingLine = "Loading model...";
    static constexpr const char* kModelMissingLine = "Model not found \u2014 see docs";
    static constexpr const char* kModelDamagedLine = "Model damaged \u2014 see docs";
    // No speech model installed and none to download (a build without a content
    // server): where models go, with the home folder written "~".
    static std::string noModelLine(const std::string& modelsFolder);
    // A model of the Model submenu that is installed but cannot be loaded.
    static std::string damagedModelTitle(const std::string& name) { return name + " (damaged)"; }
    // The chosen model cannot be loaded and another one serves meanwhile.
    static std::string standInLine(const std::string& damaged, const std::string& standIn) {
        return damaged + " is damaged \u2014 using " + standIn;
    }
    // A switch to this model failed, so none is loaded.
    static std::string switchFailedLine(const std::string& damaged) {
        return damaged + " is damaged \u2014 choose another model";
    }
    static constexpr const char* kDownloadFailedLine = "Download failed \u2014 check connection";
    static constexpr const char* kHotkeyUnavailableLine = "Hotkey unavailable \u2014 see docs";
    static constexpr const char* kNoSoundServerLine = "No sound server \u2014 see docs";
    static constexpr const char* kNoMicrophoneLine = "No microphone \u2014 see docs";
    static constexpr const char* kMicAccessLine = "Mic access required";
    // With everything working: the key (or device button) to hold.
    static std::string readyLine(std::string_view trigger);

    // What the menu shows, read once per rebuild.
    struct Inputs {
        bool modelLoaded = false;
        bool modelLoadFailed = false;         // the start-up load failed and no model is loaded
        bool modelDownloadFailed = false;     // the start-up download failed
        std::optional<std::string> modelProblem;  // why no model is loaded, when known (first of all)
        std::vector<std::string> damagedModels;   // installed models that cannot be loaded
        std::string chosenModelName;          // the stored choice; another may stand in for it
        bool modelSwitching = false;          // a switch has released the model and loads another
        bool hotkeyUnavailable = false;       // the keyboard hook cannot start (and is retried)
        std::optional<std::string> soundProblem;  // one of the sound lines above; none when recording can work
        std::string trigger = "Right Alt";    // the hotkey's name, or the assigned device button's
        std::vector<std::string> modelNames;  // installed models, in discovery order (by name)
        std::string activeModelName;
        std::vector<std::string> transcripts;  // newest first
    };
    // The first line: a failure before a state in progress, then the ready line. A
    // model that cannot load or download comes first (nothing can be dictated), then
    // the hotkey, then the sound, then a model still loading; with everything
    // working, a stand-in for a damaged choice is named instead of the ready line.
    static std::string statusLine(const Inputs& inputs);

    // The current state: the model manager's guarded fields (one read each under its
    // lock), its installed models and the history (null = none).
    static Inputs read(const ModelManager& models, const RecordingStore* history);
    // The same with the installed models already scanned (in discovery order).
    static Inputs read(const ModelManager& models, const std::vector<std::string>& installedModels,
                       const RecordingStore* history);

    // What the items do. The recent items and the model items get their text as the
    // represented object.
    struct Actions {
        MenuEntry::Action copyRecording;
        MenuEntry::Action switchModel;
        MenuEntry::Action openSettings;
        MenuEntry::Action checkForUpdates;
        MenuEntry::Action quit;
    };

    static std::vector<MenuEntry> build(const Inputs& inputs, const Actions& actions);

    // A recent item's title: the text when it has at most 50 grapheme clusters, else
    // its first 50 followed by "..."; "(empty)" for an empty text.
    static std::string recentTitle(const std::string& transcription);
};

}  // namespace vocalet
