#pragma once
// The widget tests' Qt application on the offscreen platform (no display needed),
// created on first use and kept for the process, and the folder their screenshots go to.
#include <QApplication>
#include <filesystem>

namespace vocalet::testing {

inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

inline std::filesystem::path screenshotDir() {
    std::filesystem::path dir = std::filesystem::path(VOCALET_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace vocalet::testing
