#pragma once
// A desktop for the tests that need one: an X server with a window manager and
// an accessibility bus, started once per test process on first use and kept
// until the process ends; and the paste_target window program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet::testing {

struct DesktopSession {
    std::unique_ptr<XvfbSession> display;
    std::unique_ptr<AccessibilityBus> bus;  // null when no bus could start
    std::string busWhyNot;
};

// The process's desktop; null with the reason when no X server can start.
DesktopSession* sharedDesktop(std::string& whyNot);

// The environment of a Vocalet started on `desktop` with folders of its own under `dir`
// (home, data, state, config, run), no terminal and the desktop's accessibility bus;
// the sound server is the caller's to add.
std::vector<std::string> applicationEnvironment(const DesktopSession& desktop, const std::filesystem::path& dir);

// Makes the folders of applicationEnvironment under `dir`, marks the first-run window as
// seen, and puts the speech model at data/Vocalet/Models/<name>: a link to `given` when
// one is given, else the full-size 4-bit model made with the make_tiny_model program
// `tool` (answering `text` when it is not empty). Empty when it went through, else why not.
std::string prepareApplicationFolders(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& given, const std::string& tool, const std::string& text);

// Adds the variables of this process that hold for a Vocalet it starts as well: the
// machine's BLAS settings (a CPU type the library cannot detect in a VM, for example),
// a cap on the CPU features the runtime uses (VOCALET_CPU_LEVEL) and the sanitizers'
// options.
void addInheritedSettings(std::vector<std::string>& environment);

// The paste_target program: a focused line edit whose text is mirrored to a file.
class PasteTarget {
public:
    // Starts it with --text/--caret (or --copy when `copy` is given), and --label when one is given.
    PasteTarget(const std::string& program, const std::string& text, int caret,
                const std::optional<std::string>& copy = std::nullopt, const std::string& label = {});
    pid_t pid() const { return process_->pid(); }
    bool running() { return process_->running(); }
    // The text the window last reported; none before it reported anything.
    std::optional<std::string> text() const;
    // The file the text is written to (renamed into place at each change).
    const std::string& outputFile() const { return out_; }
    // Calls `pump` until `done` holds or the time is up; true when it held.
    static bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& pump);
    // Waits (20 s at most) until this window is the front application and reports `shown`.
    bool waitUntilFront(Workspace& workspace, const std::string& shown, const std::function<void()>& pump);

private:
    TempDir dir_;
    std::string out_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace vocalet::testing
