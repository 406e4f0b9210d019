/*
 * Turns the settings store's microphone list and audio switches into the values the page draws,
 * and writes a picked microphone back as its id. The model caches nothing: each view is read
 * afresh from the store. A chosen device that is not listed becomes extra text beside the list,
 * not an entry in it.
 */
#include "app/audio_page_model.h"

#include "base/log.h"
#include "platform/audio_input.h"

namespace vocalet {

std::vector<Microphone> systemMicrophones(const std::function<std::unique_ptr<AudioInput>()>& makeInput) {
    std::vector<Microphone> out;
    try {
        auto input = makeInput ? makeInput() : makePulseAudioInput();
        if (!input) return out;
        for (const auto& d : input->devices()) out.push_back({d.uid, d.name});
    } catch (const std::exception& e) {
        logLine("SettingsStore", std::string("no microphones listed: ") + e.what());
    }
    return out;
}

AudioPageModel::View AudioPageModel::view() const {
    View v;
    v.microphones = store_.availableMics();
    const std::string selected = store_.selectedMicID();
    for (size_t i = 0; i < v.microphones.size(); ++i)
        if (v.microphones[i].id == selected) {
            v.selectedMicrophone = static_cast<int>(i);
            break;
        }
    // An unmatched id alone is not enough: the store must also report the device missing,
    // otherwise the view keeps -1 and carries no notice.
    if (v.selectedMicrophone < 0 && store_.selectedMicMissing()) {
        const std::string name = store_.microphoneName(selected);
        v.missingMicrophone = name + " (not connected)";
        const auto inUse = store_.microphoneInUse();
        v.microphoneNotice = missingMicrophoneNotice(name, inUse ? std::optional(inUse->name) : std::nullopt);
    }
    v.peakNormalization = store_.peakNormalization();
    v.silenceTrimming = store_.silenceTrimming();
    v.audioDucking = store_.audioDucking();
    return v;
}

std::string AudioPageModel::missingMicrophoneNotice(const std::string& missing,
                                                    const std::optional<std::string>& inUse) {
    return missing + " is not connected \u2014 " +
           (inUse ? "recording from " + *inUse : std::string("there is no microphone to record from"));
}

void AudioPageModel::chooseMicrophone(int index) {
    const auto& mics = store_.availableMics();
    // With three microphones listed, index 3 is the place of the missing-microphone item, so
    // choosing that item leaves the stored id as it is.
    if (index < 0 || index >= static_cast<int>(mics.size())) return;
    store_.setSelectedMicID(mics[static_cast<size_t>(index)].id);
}

}  // namespace vocalet
