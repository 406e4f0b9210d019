#pragma once
// One identifier per program for the front application: the screen context tests
// it for application families ("VSCode", "Chrome", "Terminal", ...) and keys its
// per-application vocabulary with it.
#include <string>
#include <string_view>

namespace vocalet {

struct ProgramTraits {
    std::string_view executablePath;  // "/usr/share/code/code"
    std::string_view flatpakId = {};  // "com.visualstudio.code", or empty
    std::string_view wmClassInstance = {};  // first part of the window's WM_CLASS, or empty
    std::string_view wmClass = {};          // second part, or empty
};

// The identifier from the table of known programs, looked up by executable base
// name, then Flatpak id, then WM_CLASS; for other programs the Flatpak id, else
// the executable's base name. Empty when nothing is known.
std::string applicationIdentity(const ProgramTraits& program);

// The table's identifier for one key (an executable base name, a Flatpak id or a
// WM_CLASS part); empty when the key is not in the table.
std::string_view knownProgramIdentity(std::string_view key);

}  // namespace vocalet
