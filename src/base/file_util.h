#pragma once
// File helpers. Files the application writes go through writeFileAtomically.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vocalet {

// Writes bytes to a temporary file in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder. The file gets `mode`. Throws Error on failure and
// leaves any existing file untouched.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes every byte to an open descriptor, retrying after interruptions.
// False (errno set) when a write fails.
bool writeAllToFd(int fd, std::string_view bytes);
// Reads exactly `bytes` bytes from byte `offset` of an open file (pread: any thread,
// the descriptor's position untouched), retrying after interruptions. False when a
// read fails (errno set) or the file ends first (errno 0).
bool readAllAt(int fd, void* data, size_t bytes, uint64_t offset);

// Opens `path` for reading when a regular file is there, without waiting on anything
// else: the open does not block (O_NONBLOCK, cleared once the file is known to be
// regular; an open of a FIFO would wait for a writer forever) and does not follow a
// last symbolic link. The descriptor (close-on-exec) with the file's status, or -1:
// `error` holds the errno, or 0 when the path names no regular file (a FIFO, a device,
// a socket, a folder, a link).
struct RegularFile {
    int fd = -1;
    int error = 0;
    struct stat status {};
};
RegularFile openRegularFile(const std::filesystem::path& path);

// Flushes a written file to the disk; throws SystemError (with the errno) when the
// system reports that its data could not be stored.
void syncFile(const std::filesystem::path& path);
// Flushes a folder's entries (a rename in it) to the disk; failures are ignored.
void syncFolder(const std::filesystem::path& folder);

// Reads a whole file; none when it cannot be opened or read (a folder included).
std::optional<std::string> readFile(const std::filesystem::path& path);

// A whole file read, or why not. A store that holds the user's data needs to tell
// the two apart: a missing file is a first start, a read error (EACCES, EIO,
// EMFILE, a folder at the path) says nothing about the bytes on disk.
struct FileRead {
    std::optional<std::string> bytes;  // the whole file, when it was read
    int error = 0;                     // errno of the failure; 0 when read
    // Nothing at all at the path (a dangling link is something: a read error).
    bool missing = false;
    bool readError() const { return !bytes && !missing; }
};
FileRead readWholeFile(const std::filesystem::path& path);

// Creates the folder and its missing parents; sets `mode` on the folders it creates.
// Returns false when the folder does not exist afterwards.
bool ensureDirectory(const std::filesystem::path& path, mode_t mode = 0755);

// strerror text for errno, locale-independent enough for log lines.
std::string errnoText(int err);

}  // namespace vocalet
