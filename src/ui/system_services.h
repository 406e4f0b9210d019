#pragma once
// The desktop session's own services for the application delegate (X11, AT-SPI,
// PulseAudio, logind, evdev, Qt windows). Needs the Qt application object.
#include "app/app_services.h"
#include "refine/gector_model.h"

namespace vocalet {

// `grammarDimensions`: the sizes of the grammar model that the dictation's corrector
// loads (the real model's unless a test brings a small one).
AppServices makeSystemAppServices(GECToRDimensions grammarDimensions = GECToRDimensions::base());

// The Qt settings window on the delegate's components, made at its first opening.
std::function<std::shared_ptr<SettingsWindowPresenter>(AppComponents&)> makeSettingsWindowFactory(
    std::shared_ptr<Pasteboard> pasteboard);

}  // namespace vocalet
