// ZIP extraction of downloaded archives. After every archive, extracted or refused,
// the oracle walks what was written: nothing outside the destination, every path
// followed through links stays inside it, only files and folders are
// unpacked, and the files together stay within the
// limits (small ones here, so that the fuzzer reaches them).
#include <cstdlib>
#include <cstdio>

#include "base/error.h"
#include "fuzz_support.h"
#include "platform/archive_extractor.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    std::fprintf(stderr, "zip_extract_fuzz: %s: %s\n", what.c_str(), path.c_str());
    std::abort();
}

bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    constexpr ArchiveLimits kLimits{1 << 20, 64};
    const auto archive = fuzz::writeInput("input.zip", data, size);
    const auto destination = fuzz::scratch() / "out";
    fs::remove_all(destination);
    fs::create_directories(destination);
    try {
        ArchiveExtractor(kLimits).extractZip(archive, destination);
    } catch (const Error&) {
    }

    // Nothing beside the destination and the input.
    for (const auto& e : fs::directory_iterator(fuzz::scratch()))
        if (e.path() != destination && e.path() != archive) fail("written outside the destination", e.path());
    const fs::path root = fs::canonical(destination);
    uint64_t bytes = 0, files = 0;
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        // Where the path leads, followed through every link on the way.
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !inside(root, resolved)) fail("leads outside the destination", it->path());
        if (fs::is_regular_file(status)) {
            ++files;
            bytes += fs::file_size(it->path());
        } else if (fs::is_symlink(status)) {
            fail("a link was unpacked", it->path());  // links are refused, however harmless
        } else if (!fs::is_directory(status)) {
            fail("neither a file nor a folder", it->path());
        }
    }
    if (bytes > kLimits.maxTotalBytes) fail("more bytes than the limit", destination);
    if (files > kLimits.maxEntries) fail("more files than the limit", destination);
    fs::remove_all(destination);
    return 0;
}
