/*
 * Turns what is known about a program into one identifier by trying its traits as keys in a fixed
 * table. Keys are compared exactly, case included, which is why "code" and "Code" have separate
 * rows; several keys may lead to the same identifier. applicationIdentity tries the keys in turn
 * and takes the first hit, and only without one falls back to a name the program itself supplies.
 * The array's size is written out, so a new row needs the count raised with it or the table does
 * not compile.
 */
#include "platform/application_identity.h"

#include <array>
#include <utility>

namespace vocalet {

namespace {

// Each identifier carries the word the application families look for. Programs
// whose own name already carries it (cursor, slack, discord, kitty, ghostty,
// warp-terminal, telegram-desktop, teams-for-linux) need no entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 77> kPrograms{{
    // Visual Studio Code and its builds
    {"code", "com.microsoft.VSCode"},
    {"Code", "com.microsoft.VSCode"},
    {"com.visualstudio.code", "com.microsoft.VSCode"},
    {"code-insiders", "com.microsoft.VSCodeInsiders"},
    {"Code - Insiders", "com.microsoft.VSCodeInsiders"},
    {"com.visualstudio.code.insiders", "com.microsoft.VSCodeInsiders"},
    {"code-oss", "com.microsoft.VSCode.OSS"},
    {"Code - OSS", "com.microsoft.VSCode.OSS"},
    {"com.visualstudio.code-oss", "com.microsoft.VSCode.OSS"},
    {"codium", "com.microsoft.VSCode.VSCodium"},
    {"VSCodium", "com.microsoft.VSCode.VSCodium"},
    {"com.vscodium.codium", "com.microsoft.VSCode.VSCodium"},
    // browsers
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"Google-chrome", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"chromium", "org.chromium.Chrome.Chromium"},
    {"chromium-browser", "org.chromium.Chrome.Chromium"},
    {"Chromium", "org.chromium.Chrome.Chromium"},
    {"org.chromium.Chromium", "org.chromium.Chrome.Chromium"},
    {"firefox", "org.mozilla.Firefox"},
    {"firefox-bin", "org.mozilla.Firefox"},
    {"Firefox", "org.mozilla.Firefox"},
    {"org.mozilla.firefox", "org.mozilla.Firefox"},
    {"firefox-esr", "org.mozilla.FirefoxESR"},
    {"Firefox-esr", "org.mozilla.FirefoxESR"},
    {"brave", "com.brave.Brave"},
    {"brave-browser", "com.brave.Brave"},
    {"Brave-browser", "com.brave.Brave"},
    {"com.brave.Browser", "com.brave.Brave"},
    // desktop terminals
    {"gnome-terminal-server", "org.gnome.Terminal"},
    {"gnome-terminal", "org.gnome.Terminal"},
    {"Gnome-terminal", "org.gnome.Terminal"},
    {"org.gnome.Terminal", "org.gnome.Terminal"},
    {"kgx", "org.gnome.Console.Terminal"},
    {"org.gnome.Console", "org.gnome.Console.Terminal"},
    {"ptyxis", "org.gnome.Ptyxis.Terminal"},
    {"ptyxis-agent", "org.gnome.Ptyxis.Terminal"},
    {"org.gnome.Ptyxis", "org.gnome.Ptyxis.Terminal"},
    {"konsole", "org.kde.Konsole.Terminal"},
    {"org.kde.konsole", "org.kde.Konsole.Terminal"},
    {"yakuake", "org.kde.Yakuake.Terminal"},
    {"xterm", "org.x.XTerm.Terminal"},
    {"XTerm", "org.x.XTerm.Terminal"},
    {"uxterm", "org.x.XTerm.Terminal"},
    {"alacritty", "org.alacritty.Alacritty.Terminal"},
    {"Alacritty", "org.alacritty.Alacritty.Terminal"},
    {"org.alacritty.Alacritty", "org.alacritty.Alacritty.Terminal"},
    {"xfce4-terminal", "org.xfce.Terminal"},
    {"Xfce4-terminal", "org.xfce.Terminal"},
    {"mate-terminal", "org.mate.Terminal"},
    {"lxterminal", "org.lxde.Terminal"},
    {"qterminal", "org.lxqt.QTerminal.Terminal"},
    {"terminator", "org.gnome.Terminator.Terminal"},
    {"Terminator", "org.gnome.Terminator.Terminal"},
    {"tilix", "com.gexperts.Tilix.Terminal"},
    {"com.gexperts.Tilix", "com.gexperts.Tilix.Terminal"},
    {"guake", "org.guake.Guake.Terminal"},
    {"terminology", "org.enlightenment.Terminology.Terminal"},
    {"sakura", "org.pleyades.Sakura.Terminal"},
    {"urxvt", "org.rxvt.Urxvt.Terminal"},
    {"rxvt", "org.rxvt.Rxvt.Terminal"},
    {"URxvt", "org.rxvt.Urxvt.Terminal"},
    {"st", "org.suckless.St.Terminal"},
    {"foot", "org.codeberg.Foot.Terminal"},
    {"footclient", "org.codeberg.Foot.Terminal"},
    {"wezterm-gui", "org.wezfurlong.WezTerm.Terminal"},
    {"org.wezfurlong.wezterm", "org.wezfurlong.WezTerm.Terminal"},
    {"cool-retro-term", "com.github.CoolRetroTerm.Terminal"},
    {"tabby", "org.tabby.Tabby.Terminal"},
    {"hyper", "co.zeit.Hyper.Terminal"},
    {"blackbox", "com.raggesilver.BlackBox.Terminal"},
    {"com.raggesilver.BlackBox", "com.raggesilver.BlackBox.Terminal"},
    {"contour", "org.contourterminal.Contour.Terminal"},
    // this application
    {"vocalet", "com.vocalet.app"},
    {"Vocalet", "com.vocalet.app"},
}};

// Returns a view into the argument, valid only as long as the caller's path is.
std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    // "/usr/share/code/code" gives "code"; a path without a slash is returned whole, and one that
    // ends in a slash gives an empty name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The returned view points at a string literal of the table, so it stays valid for the life of the
// program and does not depend on the key.
std::string_view knownProgramIdentity(std::string_view key) {
    // Absent traits arrive as empty strings; they are answered without a scan.
    if (key.empty()) return {};
    // A linear scan in which the first row with the name wins, so a second row with the same key
    // would have no effect.
    for (const auto& [name, id] : kPrograms)
        if (name == key) return id;
    return {};
}

// Returns an owned string because the fallbacks below are views into the caller's memory.
std::string applicationIdentity(const ProgramTraits& program) {
    std::string_view exe = baseName(program.executablePath);
    // The order matters when traits disagree: the executable outranks the Flatpak id, and that
    // outranks the window class. With the executable "/usr/bin/python3" and the class
    // "Terminator", the first key misses and the class still leads to
    // "org.gnome.Terminator.Terminal". Empty keys simply miss.
    for (std::string_view key : {exe, program.flatpakId, program.wmClassInstance, program.wmClass})
        if (auto id = knownProgramIdentity(key); !id.empty()) return std::string(id);
    // Reached only when no key is in the table. The WM_CLASS parts serve as lookup keys alone and
    // are never returned themselves.
    if (!program.flatpakId.empty()) return std::string(program.flatpakId);
    // "/usr/bin/slack" without a Flatpak id ends here as "slack"; an empty path gives an empty
    // identifier.
    return std::string(exe);
}

}  // namespace vocalet
