#include "platform/url_opener.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_environment.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

// Puts a stand-in xdg-open first on PATH for the test's lifetime. It writes the
// signals it was started with ignored, its argument and the two variables of the
// environment test, then exits.
class StandInOpener {
public:
    StandInOpener() {
        const auto script = dir_.write("bin/xdg-open",
                                       "#!/bin/sh\n"
                                       "grep '^SigIgn:' /proc/$$/status > \"$(dirname \"$0\")/../seen.tmp\"\n"
                                       "printf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/../seen.tmp\"\n"
                                       "printf '%s\\n' \"${VOCALET_OURS-unset}\" \"${VOCALET_USERS-unset}\" "
                                       ">> \"$(dirname \"$0\")/../seen.tmp\"\n"
                                       "mv \"$(dirname \"$0\")/../seen.tmp\" \"$(dirname \"$0\")/../seen\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    }
    ~StandInOpener() { ::setenv("PATH", savedPath_.c_str(), 1); }

    // What the stand-in wrote, once it has run; empty after a few seconds without it.
    std::string seen() const {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(dir_ / "seen");
            if (in) {
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    bool ran() const { return std::filesystem::exists(dir_ / "seen"); }

private:
    TempDir dir_;
    std::string savedPath_;
};

TEST(SystemUrlOpener, TheOpenerGetsTheAddressAndADefaultSigpipe) {
    StandInOpener opener;
    auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the application runs
    EXPECT_TRUE(makeSystemUrlOpener()->open("https://example.org/a?b=c&d"));
    std::signal(SIGPIPE, previous);
    const std::string seen = opener.seen();
    ASSERT_FALSE(seen.empty());
    std::istringstream lines(seen);
    std::string mask, address;
    std::getline(lines, mask);
    std::getline(lines, address);
    EXPECT_EQ(address, "https://example.org/a?b=c&d");
    ASSERT_EQ(mask.rfind("SigIgn:", 0), 0u) << mask;
    const unsigned long long ignored = std::stoull(mask.substr(7), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u) << mask;
}

TEST(SystemUrlOpener, AnEmptyAddressOrOneThatLooksLikeAnOptionIsRefused) {
    StandInOpener opener;
    auto urls = makeSystemUrlOpener();
    EXPECT_FALSE(urls->open(""));
    EXPECT_FALSE(urls->open("--help"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opener.ran());
}

// What the process sets for itself alone stays out of the opener's environment; a
// value the user had set already is the user's, and the opener gets it.
TEST(SystemUrlOpener, TheOpenerDoesNotInheritWhatTheProcessSetForItselfAlone) {
    StandInOpener opener;
    ::unsetenv("VOCALET_OURS");
    ::setenv("VOCALET_USERS", "the user's", 1);
    setForThisProcessOnly("VOCALET_OURS", "ours");
    setForThisProcessOnly("VOCALET_USERS", "ours");
    EXPECT_STREQ(std::getenv("VOCALET_OURS"), "ours");
    EXPECT_STREQ(std::getenv("VOCALET_USERS"), "the user's");
    EXPECT_TRUE(makeSystemUrlOpener()->open("https://example.org/"));
    std::istringstream lines(opener.seen());
    std::string mask, address, ours, users;
    std::getline(lines, mask);
    std::getline(lines, address);
    std::getline(lines, ours);
    std::getline(lines, users);
    EXPECT_EQ(address, "https://example.org/");
    EXPECT_EQ(ours, "unset");
    EXPECT_EQ(users, "the user's");
    ::unsetenv("VOCALET_OURS");
    ::unsetenv("VOCALET_USERS");
}

}  // namespace
}  // namespace vocalet
