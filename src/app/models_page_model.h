#pragma once
// The Models settings page: the installed speech models with the active one marked,
// a click to switch, and the manifest's models that are not installed yet, each
// with a Download button or its download's progress. Loading and downloading are
// the application's, asked for through the store's callbacks. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"

namespace vocalet {

class ModelManager;

class ModelsPageModel {
public:
    // Tells whether a manifest model is installed where its category keeps it (the
    // grammar model has its own folder in the data directory).
    using InstalledTest = std::function<bool(const ModelInfo&)>;
    ModelsPageModel(SettingsStore& store, InstalledTest isInstalled = {});
    ModelsPageModel(SettingsStore& store, const ModelManager* models);

    // How often the shown page looks at the Models folder again, in seconds.
    static constexpr double kFolderCheckSeconds = 1.0;

    struct InstalledRow {
        std::string name;
        std::string detail;  // "4-bit · 600 MB · English"
        bool active = false;
        std::string badge;   // "● ACTIVE" / "INSTALLED" / "DAMAGED" (shown in capitals)
        // Why the model could not be loaded, while it is known to be damaged.
        std::string damage;
    };
    struct RemoteRow {
        ModelInfo model;
        std::string subtitle;             // description · size
        std::optional<double> progress;   // a download under way
        std::string percentText;          // "42%" while downloading
    };
    struct View {
        std::vector<InstalledRow> installed;
        std::vector<RemoteRow> available;  // the "Available" section is shown when not empty
        // With no model installed: where one goes ("No speech model — put one in ~/…").
        std::string emptyNote;
    };
    View view() const;

    // Reads the Models folder again and puts what is installed there into the store
    // when it differs (a folder copied in or removed by hand); whether it did. Without
    // a model manager nothing is read.
    bool followModelsFolder();
    // The installed models of the folder, each with why it cannot be loaded when known.
    static std::vector<InstalledModel> installedModels(const ModelManager& models);

    // A click on an installed model; the active one does nothing.
    void selectModel(const std::string& name);
    // The Download button of a row.
    void download(const ModelInfo& model);

    // The manifest models shown under "Available".
    std::vector<ModelInfo> downloadableModels() const;
    static std::string installedModelDetail(const std::string& name, const std::filesystem::path& folder);
    // "600 MB", "1.2 GB"; below a megabyte "300 KB"; 0 bytes "0 MB".
    static std::string formatModelSize(int64_t bytes);
    static std::string percentText(double progress);

private:
    SettingsStore& store_;
    const ModelManager* models_ = nullptr;
    InstalledTest isInstalled_;
};

}  // namespace vocalet
