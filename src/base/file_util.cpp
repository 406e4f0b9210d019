/*
 * Thin layers over the POSIX file calls: atomic replacement, whole and positioned reads, flushing
 * and folder creation. writeFileAtomically and syncFile throw SystemError with the errno, while
 * the readers hand the errno back in their result or leave it set. Since close and unlink may
 * change errno, it is saved before such cleanup.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/error.h"
#include "base/write_failure.h"

namespace vocalet {
namespace {

std::string randomSuffix() {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s;
    auto v = rng();
    for (int i = 0; i < 12; ++i) {
        s.push_back(hex[v & 15]);
        v >>= 4;
    }
    return s;
}

}  // namespace

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a char*.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : "unknown error";
}

bool writeAllToFd(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

RegularFile openRegularFile(const std::filesystem::path& path) {
    RegularFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno == ELOOP ? 0 : errno;  // ELOOP: the last component is a link
        return file;
    }
    const bool regular = ::fstat(fd, &file.status) == 0 && S_ISREG(file.status.st_mode);
    const int flags = regular ? ::fcntl(fd, F_GETFL) : -1;
    if (!regular || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file.error = regular ? errno : 0;
        ::close(fd);
        return file;
    }
    file.fd = fd;
    return file;
}

bool readAllAt(int fd, void* data, size_t bytes, uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // pread returns 0 at the end of the file without touching errno; clearing it lets the
            // caller tell a short file from a read error.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // The temporary file has to be in the target's own folder, because rename cannot cross file
    // systems.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpName(1, '.');
    tmpName.append(path.filename().string()).append(".tmp-").append(randomSuffix());
    std::filesystem::path tmp = dir / tmpName;
    // O_EXCL turns a clash with an existing name into an error instead of writing into that file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        throw SystemError("cannot write " + path.string() + ": " + errnoText(err), err);
    }
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SystemError(std::string(what) + " " + path.string() + ": " + errnoText(err), err);
    };
    ::fchmod(fd, mode);  // independent of the umask
    if (!writeAllToFd(fd, bytes)) fail("cannot write");
    // The data has to be on the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    if (::fsync(fd) != 0) fail("cannot sync");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw SystemError("cannot write " + path.string() + ": " + errnoText(err), err);
    }
    // Swaps the name in one step: a reader finds the whole old file or the whole new one. If path
    // is a symbolic link, the link itself is replaced and not its target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw SystemError("cannot replace " + path.string() + ": " + errnoText(err), err);
    }
    // Makes the rename itself last through a crash. By now the new file is in place, so a failure
    // here is not reported.
    syncFolder(dir);
}

void syncFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw SystemError("cannot open " + path.string() + ": " + errnoText(err), err);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw SystemError("cannot sync " + path.string() + ": " + errnoText(err), err);
    }
    ::close(fd);
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

FileRead readWholeFile(const std::filesystem::path& path) {
    FileRead result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        struct stat st {};
        // open also gives ENOENT for a dangling link. lstat looks at the link itself, so missing
        // is set only when that finds nothing either.
        result.missing = result.error == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
        return result;
    }
    std::string out;
    struct stat st {};
    // The size only saves reallocations. The file may grow meanwhile or report 0, as files in
    // /proc do, so the loop reads until read returns 0.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;  // EISDIR for a folder, EIO, ...
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Set only after the end was reached, so a partial read never passes for the content; an empty
    // file gives an empty string, not none.
    result.bytes = std::move(out);
    return result;
}

std::optional<std::string> readFile(const std::filesystem::path& path) { return readWholeFile(path).bytes; }

bool ensureDirectory(const std::filesystem::path& path, mode_t mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    // Parents come first: for a/b/c with only a present, b is made and then c. The comparison with
    // path ends the recursion at the root, which is its own parent.
    if (!path.parent_path().empty() && path.parent_path() != path) ensureDirectory(path.parent_path(), mode);
    // mkdir applies the umask to the mode, so chmod then sets it exactly; folders that already
    // exist keep theirs.
    if (::mkdir(path.c_str(), mode) == 0) {
        ::chmod(path.c_str(), mode);
        return true;
    }
    // mkdir also fails when another thread or process has just made the folder, which still counts
    // as success.
    return std::filesystem::is_directory(path, ec);
}

}  // namespace vocalet
