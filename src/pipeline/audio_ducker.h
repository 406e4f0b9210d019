#pragma once
// Lowers the volume of the default output device while the user records, so that
// sound from the speakers does not bleed into the recording, and puts back exactly
// what it lowered. Main thread only; the saved state is process-wide.
//
// While the output is lowered, the volume to put back is also kept in a small file,
// so that the next start puts it back when this process could not (a crash, kill -9).
// The file is written and synced on a worker thread of the ducker's own, never on the
// caller's: the volume goes down only afterwards, from the main queue, so that a crash
// at any moment leaves the volume as it was or the file that puts it back. The file
// is removed on the same worker after the volume is back. The worker ends at the
// process's exit, before the main queue: what is queued then is done first.
//
// Every channel of a device is set in one call where the sound server takes that. A
// restore the sound server did not take (it was restarting, the device was gone) is
// logged as such and keeps its entry: the next recording (over a new connection) or
// the next start puts the level back where the device is still lowered.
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

// Above 0.2: saves the volume and the device, sets 0.15 and logs the change. With a
// file to keep the level in, it returns at once and the volume goes down from the
// main queue once the file is synced. Nothing while a duck is lowered or on its way
// (the level saved first stays the one to put back).
void duck();
// Puts the saved volume back on the saved device and logs it; nothing when nothing is
// saved. Before the lowering happened it calls the lowering off: the volume is never
// touched. First puts back what an earlier restore could not.
void restore();
// The same steps without the log line, for termination: also waits until the file
// work queued so far is done.
void restoreQuietly();

// Lowered, or to be lowered once the level to put back is kept.
bool isDucked();

// The file that keeps the volumes to put back, one entry per lowered device. Empty
// (the default): they are kept in memory only, and a duck lowers at once. Waits
// until the file work queued for the previous file is done.
void keepSavedVolumeIn(std::filesystem::path file);
// Waits until the file work queued so far (keeping a level, removing it) is done.
// The lowering that follows a kept level is posted to the main queue, not run here.
void waitForFileWork();
// At start-up, before any duck: puts back the volumes that an earlier process lowered
// and never restored, on each device still at the lowered level. A device whose
// volume was changed since keeps it (the entry is dropped); a device that is not
// there now, a sound server that cannot be reached or a volume it does not take keeps
// its entry for the next recording or a later start. A device is still lowered while
// any of its channels is at the lowered level. Every level a duck can keep is put
// back, an amplified one (above 1.0) too; an entry whose level no control could have
// set (below 0, not a finite number, far past the sound server's highest) is damage:
// it is logged and dropped, and nothing is set for it. Unfinished copies of the file
// that a run ending while writing it left are removed.
void restoreLeftLowered();

}  // namespace vocalet::AudioDucker
