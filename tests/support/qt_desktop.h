#pragma once
// Qt on the shared test desktop: one QGuiApplication per test process on the xcb
// platform, created on first use and kept until the process ends.
#include <string>

namespace vocalet::testing {

// Starts the shared desktop and the Qt application; false with the reason when
// no X server can start.
bool startQtOnSharedDesktop(std::string& whyNot);
// Runs pending Qt events for a moment.
void pumpQtEvents();

}  // namespace vocalet::testing
