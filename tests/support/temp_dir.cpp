/*
 * Creates a uniquely named folder under the system's temporary path and deletes the whole tree
 * when the object is destroyed. Two free functions read back contents and permission bits.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vocalet::testing {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this string holds the real name afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "vocalet-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write bits a test may have removed so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is set before increment() enters the folder, so that its contents can be
        // listed.
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    return file;
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned fileMode(const std::filesystem::path& file) {
    struct stat st {};
    // A failed stat gives 0; otherwise the mask drops the file type but keeps setuid, setgid and
    // sticky bits.
    if (::stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace vocalet::testing
