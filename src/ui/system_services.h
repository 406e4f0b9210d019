#pragma once
// The desktop session's own services for the application delegate (X11, AT-SPI,
// PulseAudio, logind, evdev, Qt windows). Needs the Qt application object.
#include "app/app_services.h"

namespace vocalet {

AppServices makeSystemAppServices();

}  // namespace vocalet
