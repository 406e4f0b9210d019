#pragma once
// The running application on Qt: QApplication on the X11 (xcb) platform, the main
// queue on Qt's loop, the session's services, the application delegate, and a
// clean end through applicationWillTerminate on Quit, SIGTERM, SIGINT and SIGHUP.
namespace vocalet {

// Returns the exit status: 1 with one line when there is no X display.
int runApplication(int argc, char** argv);

// Ends Qt's loop for Quit and the termination signals, whatever windows are open:
// a window that only hides itself when closed (the settings window) must not turn
// the request down. The shut-down steps run on the way out (aboutToQuit).
void quitApplication();

}  // namespace vocalet
