#pragma once
// A small disk for one test: a tmpfs of the given size mounted on a fresh folder,
// which can be filled so that writes fail with ENOSPC as on a full disk. Mounting
// needs root (CAP_SYS_ADMIN); without it `mounted()` is false and `whyNot()` says
// why, for GTEST_SKIP.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vocalet::testing {

class SmallFilesystem {
public:
    explicit SmallFilesystem(size_t bytes) : mountPoint_(folder_ / "disk") {
        std::filesystem::create_directories(mountPoint_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            whyNot_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& path() const { return mountPoint_; }

    // Takes the free space but `leave` bytes (about: the disk counts whole pages).
    void fill(size_t leave = 0) {
        const std::filesystem::path filler = mountPoint_ / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(4096, 'f');
        size_t total = 0;
        for (size_t size : {size_t(4096), size_t(512), size_t(1)})
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) total += size;
        ::close(fd);
        // Give back what should stay free.
        if (leave > 0 && total > leave) ::truncate(filler.c_str(), static_cast<off_t>(total - leave));
    }
    // Frees the space taken by fill().
    void freeUp() { std::filesystem::remove(mountPoint_ / ".filler"); }

private:
    TempDir folder_;
    std::filesystem::path mountPoint_;
    bool mounted_ = false;
    std::string whyNot_;
};

}  // namespace vocalet::testing
