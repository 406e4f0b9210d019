#pragma once
// Lowers the volume of the default output device while the user records, so that
// sound from the speakers does not bleed into the recording, and puts back exactly
// what it lowered. Main thread only; the saved state is process-wide.
//
// While the output is lowered, the volume to put back is also kept in a small file
// (written before the volume goes down, removed once it is back), so that the next
// start puts it back when this process could not (a crash, kill -9).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/output_volume.h"

namespace vocalet::AudioDucker {

// The output-volume backend. Until one is installed the PulseAudio server's is
// created on first use; when it cannot be reached, ducking does nothing.
void setOutputVolume(std::shared_ptr<OutputVolume> backend);

std::optional<std::string> defaultOutputDevice();
// Element 1 (the first channel), else the main element, else none.
std::optional<float> outputVolume(const std::string& device);

// Above 0.2: saves the volume and the device, sets 0.15 and logs the change.
void duck();
// Puts the saved volume back on the saved device and logs it; nothing when nothing is saved.
void restore();
// The same steps without the log line, for termination.
void restoreQuietly();

bool isDucked();

// The file that keeps the volumes to put back, one entry per lowered device. Empty
// (the default): they are kept in memory only.
void keepSavedVolumeIn(std::filesystem::path file);
// At start-up, before any duck: puts back the volumes that an earlier process lowered
// and never restored, on each device still at the lowered level. A device whose
// volume was changed since keeps it (the entry is dropped); a device that is not
// there now, or a sound server that cannot be reached, keeps its entry for a later
// start.
void restoreLeftLowered();

}  // namespace vocalet::AudioDucker
