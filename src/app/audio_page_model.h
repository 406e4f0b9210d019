#pragma once
// The Audio settings page: the microphone and three switches for the treatment of
// the recorded audio. The microphone list is the store's (filled when the settings
// window is created and again whenever a microphone comes or goes); the page only
// reads and writes settings. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"

namespace vocalet {

class AudioInput;

// The microphones the capture backend offers, for SettingsStore::listMicrophones:
// the sound server's sources without the monitors of outputs, in its order. Without
// a sound server the list is empty and one line says why.
std::vector<Microphone> systemMicrophones(const std::function<std::unique_ptr<AudioInput>()>& makeInput = {});

class AudioPageModel {
public:
    explicit AudioPageModel(SettingsStore& store) : store_(store) {}

    struct View {
        std::vector<Microphone> microphones;  // the picker's items, in the store's order
        int selectedMicrophone = -1;          // -1: the stored id matches no listed device
        // While the chosen microphone is not connected: its item after the listed
        // ones, "Blue Yeti (not connected)", and what recording uses instead.
        std::optional<std::string> missingMicrophone;
        std::optional<std::string> microphoneNotice;
        bool peakNormalization = false;
        bool silenceTrimming = false;
        bool audioDucking = false;
    };
    View view() const;

    // Chooses the microphone at `index` of the list; an index outside it does nothing.
    void chooseMicrophone(int index);

    // "Blue Yeti is not connected — recording from Built-in Audio" (or "— there is
    // no microphone to record from"), as the page and the indicator say it.
    static std::string missingMicrophoneNotice(const std::string& missing, const std::optional<std::string>& inUse);
    void setPeakNormalization(bool on) { store_.setPeakNormalization(on); }
    void setSilenceTrimming(bool on) { store_.setSilenceTrimming(on); }
    void setAudioDucking(bool on) { store_.setAudioDucking(on); }

private:
    SettingsStore& store_;
};

}  // namespace vocalet
