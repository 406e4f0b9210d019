/*
 * Turns a snapshot of the application's state into the tray menu's entries. read gathers what the
 * model manager and the history know, the caller adds the rest, and build lays out the entries,
 * taking the first line from statusLine. The functions share no state: everything shown comes from
 * the Inputs passed in, and everything an item does comes from the Actions.
 */
#include "app/status_menu_model.h"

#include <algorithm>

#include "base/unicode.h"
#include "history/recording_store.h"
#include "pipeline/model_manager.h"

namespace vocalet {

StatusMenuModel::Inputs StatusMenuModel::read(const ModelManager& models, const RecordingStore* history) {
    std::vector<std::string> names;
    for (const auto& m : models.discoverModels()) names.push_back(m.name);
    return read(models, names, history);
}

StatusMenuModel::Inputs StatusMenuModel::read(const ModelManager& models, const std::vector<std::string>& installedModels,
                                              const RecordingStore* history) {
    // Only the fields set below come from here. The switching, failure, hotkey, sound and trigger
    // fields keep their defaults until the caller fills them, and with a loaded model those
    // defaults read as "all working".
    Inputs in;
    in.modelLoaded = models.isModelLoaded();
    in.modelNames = installedModels;
    in.activeModelName = models.activeModelName();
    in.chosenModelName = models.chosenModelName();
    in.damagedModels = models.damagedModels();
    if (history) {
        // Takes entries from the front, so the order of the history is the order of the menu.
        const size_t n = std::min(history->recordings.size(), kRecentCount);
        for (size_t i = 0; i < n; ++i) in.transcripts.push_back(history->recordings[i].transcription);
    }
    return in;
}

std::string StatusMenuModel::readyLine(std::string_view trigger) {
    return "Ready \u2014 Hold " + std::string(trigger) + " to speak";
}

std::string StatusMenuModel::noModelLine(const std::string& modelsFolder) {
    return "No speech model \u2014 put one in " + modelsFolder;
}

std::string StatusMenuModel::statusLine(const Inputs& in) {
    // A switch under way is loading, whatever the model before it was.
    if (!in.modelSwitching && !in.modelLoaded) {
        // The specific reason wins over the two general failure lines.
        if (in.modelProblem) return *in.modelProblem;
        if (in.modelLoadFailed) return kModelMissingLine;
        if (in.modelDownloadFailed) return kDownloadFailedLine;
    }
    // Tested before the loading line, so a hotkey or sound failure shows even while a model loads.
    if (in.hotkeyUnavailable) return kHotkeyUnavailableLine;
    if (in.soundProblem) return *in.soundProblem;
    // Switching is tested as well, since modelLoaded alone does not rule out a switch under way.
    if (!in.modelLoaded || in.modelSwitching) return kLoadingLine;
    // With "A" chosen but damaged and "B" active, the line says that A is damaged and B is used.
    // If the active model is the chosen one, the ready line stays even when its name is in the
    // damaged list.
    const bool chosenDamaged = std::find(in.damagedModels.begin(), in.damagedModels.end(), in.chosenModelName) !=
                               in.damagedModels.end();
    if (chosenDamaged && in.chosenModelName != in.activeModelName)
        return standInLine(in.chosenModelName, in.activeModelName);
    return readyLine(in.trigger);
}

std::string StatusMenuModel::recentTitle(const std::string& transcription) {
    if (transcription.empty()) return "(empty)";
    // Counting grapheme clusters rather than bytes keeps an accented letter or an emoji from being
    // cut in half.
    auto clusters = graphemes(transcription);
    // A text of 50 clusters is returned whole; one of 51 becomes its first 50 plus "...".
    if (clusters.size() <= kTitleLength) return transcription;
    std::string out;
    for (size_t i = 0; i < kTitleLength; ++i) out += clusters[i];
    return out + "...";
}

std::vector<MenuEntry> StatusMenuModel::build(const Inputs& in, const Actions& actions) {
    std::vector<MenuEntry> menu;

    MenuEntry status;
    status.title = statusLine(in);
    status.enabled = false;
    menu.push_back(std::move(status));
    menu.push_back(MenuEntry::separator());

    // Without models the heading and its separator are both left out, so no two separators meet.
    if (!in.modelNames.empty()) {
        MenuEntry model;
        model.title = "Model";
        for (const auto& name : in.modelNames) {
            MenuEntry item;
            const bool damaged = std::find(in.damagedModels.begin(), in.damagedModels.end(), name) !=
                                 in.damagedModels.end();
            item.title = damaged ? damagedModelTitle(name) : name;
            item.action = actions.switchModel;
            // Carries the bare name, not the title, so the "(damaged)" suffix stays out of what
            // switchModel receives. Damaged models keep their action and can still be chosen.
            item.representedObject = name;
            // Only a model in use is checked: after a failed switch none is.
            item.checked = in.modelLoaded && !in.modelSwitching && name == in.activeModelName;
            model.submenu.push_back(std::move(item));
        }
        menu.push_back(std::move(model));
        menu.push_back(MenuEntry::separator());
    }

    if (!in.transcripts.empty()) {
        MenuEntry recent;
        recent.title = "Recent";
        recent.enabled = false;
        menu.push_back(std::move(recent));
        // The limit is applied again because Inputs can be filled without read.
        const size_t n = std::min(in.transcripts.size(), kRecentCount);
        for (size_t i = 0; i < n; ++i) {
            MenuEntry item;
            item.title = recentTitle(in.transcripts[i]);
            item.action = actions.copyRecording;
            // The full text, so copying is not affected by the shortened title.
            item.representedObject = in.transcripts[i];
            menu.push_back(std::move(item));
        }
        menu.push_back(MenuEntry::separator());
    }

    // The last three items do not depend on the state; with no models and no transcripts they
    // directly follow the status line and its separator.
    MenuEntry settings;
    settings.title = "Settings...";
    settings.action = actions.openSettings;
    menu.push_back(std::move(settings));

    MenuEntry updates;
    updates.title = "Check for Updates...";
    updates.action = actions.checkForUpdates;
    menu.push_back(std::move(updates));

    MenuEntry quit;
    quit.title = "Quit";
    quit.action = actions.quit;
    menu.push_back(std::move(quit));
    return menu;
}

}  // namespace vocalet
