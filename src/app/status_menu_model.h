#pragma once
// The tray icon's menu as plain data: whether a speech model is ready, the installed
// models with the active one checked, the ten newest transcripts for copying, and
// the settings, update and quit items. Built from scratch on every rebuild; it keeps
// no state of its own. Main thread.
#include <optional>
#include <string>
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
    // The status line names the default hotkey whatever key or input method is chosen.
    static constexpr const char* kReadyLine = "Ready — Hold Right Alt to speak";
    static constexpr const char* kLoadingLine = "Loading model...";
    // No model is loaded because the start-up download of the models failed.
    static constexpr const char* kDownloadFailedLine = "Model download failed — check connection";

    // What the menu shows, read once per rebuild.
    struct Inputs {
        bool modelLoaded = false;
        bool modelDownloadFailed = false;     // the start-up download failed
        std::vector<std::string> modelNames;  // installed models, in discovery order (by name)
        std::string activeModelName;
        std::vector<std::string> transcripts;  // newest first
    };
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
