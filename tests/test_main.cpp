// The main of every test program. Each process keeps what models lay out in a cache
// folder of its own, made here and removed at the end, never in the user's
// (~/.cache/Vocalet): XDG_CACHE_HOME points there for the process and whatever it
// starts. A test program started by a test (a child run of one test) keeps the
// XDG_CACHE_HOME its parent gave it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
constexpr const char* kOwnCache = "VOCALET_TEST_CACHE_HOME";
}

int main(int argc, char** argv) {
    std::string made;
    const char* inherited = std::getenv(kOwnCache);
    if (!inherited || !*inherited) {
        // Absolute even under a relative TMPDIR: a relative XDG_CACHE_HOME is not taken,
        // and the loads would keep their weights in the user's cache.
        made = (std::filesystem::absolute(std::filesystem::temp_directory_path()) / "vocalet-test-cache-XXXXXX")
                   .string();
        if (!::mkdtemp(made.data())) {
            std::perror("no cache folder for the tests");
            return 1;
        }
        // Before any thread starts: setenv beside a getenv elsewhere is undefined.
        ::setenv("XDG_CACHE_HOME", made.c_str(), 1);
        ::setenv(kOwnCache, made.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (!made.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return status;
}
