#pragma once
// The desktop session's own services for the application delegate (X11, AT-SPI,
// PulseAudio, logind, evdev, Qt windows). Needs the Qt application object.
#include "app/app_services.h"

namespace vocalet {

AppServices makeSystemAppServices();

// The Qt settings window on the delegate's components, made at its first opening.
std::function<std::shared_ptr<SettingsWindowPresenter>(AppComponents&)> makeSettingsWindowFactory(
    std::shared_ptr<Pasteboard> pasteboard);

}  // namespace vocalet
