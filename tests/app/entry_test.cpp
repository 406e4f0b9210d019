/*
 * Tests the application's entry code mostly from outside, by running the built binary with a
 * controlled environment and checking exit codes, standard error and the files left behind. A Home
 * supplies the folders and environment, then runVocalet waits for a run to end, while startVocalet
 * leaves one in the background for waitUntilRunning to poll. Copies sharing one Home share its
 * runtime folder, and so compete for the same instance lock. Tests that start the full application
 * need an X display and are skipped without one. Command line matching and log rotation are also
 * tested by direct calls.
 */
#include "app/entry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/asset_crypto.h"
#include "platform/crypto.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::ChildProcess;
using testing::shellQuote;
using testing::TempDir;
using testing::runCommand;
using testing::slurp;

const std::string kVocalet = VOCALET_BINARY_DIR "/vocalet";
// Compared with the whole of standard error, so the newline counts and no other output may
// accompany it.
constexpr const char* kDuplicateMessage = "Vocalet! is already running — exiting duplicate\n";

// The X display of the shared test desktop (the application needs one); empty
// when no X server can start.
std::string testDisplay() {
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    return desktop ? desktop->display->display() : std::string();
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would not end the test. The do/while makes it a single statement.
#define REQUIRE_DISPLAY()                                                      \
    do {                                                                       \
        if (testDisplay().empty()) GTEST_SKIP() << "no X server for the application"; \
    } while (0)

// A private home for the application: every XDG folder inside a temporary folder,
// no TERM, nothing inherited from the test's environment but the test desktop's display.
struct Home {
    TempDir dir;
    std::vector<std::string> env(bool withTerm = false) const {
        // This list is the child's complete environment, because both launchers pass it through
        // `env -i`. Leaving out TERM is what makes the application redirect standard error to its
        // log.
        std::vector<std::string> e = {"DISPLAY=" + testDisplay(),"HOME=" + (dir / "home").string(),
                                      "XDG_DATA_HOME=" + (dir / "data").string(),
                                      "XDG_STATE_HOME=" + (dir / "state").string(),
                                      "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                      "PATH=/usr/bin:/bin"};
        if (withTerm) e.push_back("TERM=xterm");
        return e;
    }
    // Only the runtime folder is made in advance. Tests rely on the state folder being absent
    // until the application creates it.
    Home() { std::filesystem::create_directories(dir / "run"); }
    std::filesystem::path log() const { return dir / "state" / "Vocalet" / "Vocalet.log"; }
};

// Runs vocalet to its end with exactly `env`; standard error is returned in `err`,
// standard output is discarded (neither is a terminal).
int runVocalet(const std::vector<std::string>& env, const std::vector<std::string>& args, std::string& err) {
    // `exec` makes the shell turn into `env`, which in turn becomes vocalet, so the exit code
    // returned is vocalet's own.
    std::string cmd = "exec env -i";
    for (const auto& e : env) cmd.append(1, ' ').append(shellQuote(e));
    cmd.append(1, ' ').append(shellQuote(kVocalet));
    for (const auto& a : args) cmd.append(1, ' ').append(shellQuote(a));
    // The order matters: standard error is first pointed at the captured output, then standard
    // output alone goes to /dev/null. The other way round, both would be discarded.
    cmd += " 2>&1 >/dev/null";
    err.clear();
    return runCommand({"sh", "-c", cmd}, &err, 30);
}

// Starts the application in the background with exactly `env`.
std::unique_ptr<ChildProcess> startVocalet(const std::vector<std::string>& env,
                                           const std::vector<std::string>& args = {}) {
    // No shell is involved, so nothing needs quoting. `env` replaces itself with vocalet and keeps
    // its process id, which lets waitUntilRunning look the application up by pid().
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(kVocalet);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv);
}

// The application has passed its start-up steps once SIGPIPE is ignored (the last
// step before the main loop).
bool waitUntilRunning(ChildProcess& p, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // A copy that has exited, for instance as a duplicate, is reported at once instead of
        // using up the time limit.
        if (!p.running()) return false;
        std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // SigIgn is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13 on Linux,
            // so a mask of 1000 shifted right by 12 gives 1. Ignored signals survive exec, so the
            // test process must not ignore SIGPIPE itself, or this would be true from the start.
            if (line.rfind("SigIgn:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Repeats the alphabet, so the same n always gives the same text and a test can rebuild the
// expected content: bytesOf(28) ends in "zab".
std::string bytesOf(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

TEST(EncryptAssetTool, SealsAFileAndReportsBothSizes) {
    Home home;
    const auto in = home.dir.write("config.json", bytesOf(100));
    const auto out = home.dir / "config.json.enc";
    std::string err;
    ASSERT_EQ(runVocalet(home.env(), {"--encrypt-asset", "config", in.string(), out.string()}, err), 0) << err;
    // Sealing adds 28 bytes whatever the input length: 100 becomes 128 here, and later 0 becomes
    // 28 and 2 becomes 30.
    EXPECT_EQ(err, "Encrypted " + in.string() + " → " + out.string() + " (100 → 128 bytes)\n");
    EXPECT_EQ(decryptData(slurp(out), AssetPurpose::config), bytesOf(100));
    // The tool touches neither the log nor the lock.
    EXPECT_FALSE(std::filesystem::exists(home.dir / "state"));
    EXPECT_FALSE(std::filesystem::exists(home.dir / "run" / "vocalet.lock"));
}

TEST(EncryptAssetTool, KindModelIsExactAndAnythingElseIsConfig) {
    Home home;
    const auto in = home.dir.write("weights.bin", bytesOf(10));
    struct Case {
        std::string kind;
        // `opens` is the purpose that must decrypt the result; `fails` is the one that must be
        // refused with an exception, not answered with wrong bytes.
        AssetPurpose opens, fails;
    };
    for (const Case& c : {Case{"model", AssetPurpose::model, AssetPurpose::config},
                          Case{"Model", AssetPurpose::config, AssetPurpose::model},
                          Case{"prompt", AssetPurpose::config, AssetPurpose::model}}) {
        const auto out = home.dir / ("out-" + c.kind);
        std::string err;
        // The trailing "extra" shows that arguments after the output path do not stop the command
        // from being recognised.
        ASSERT_EQ(runVocalet(home.env(), {"--encrypt-asset", c.kind, in.string(), out.string(), "extra"}, err), 0)
            << err;
        const std::string sealed = slurp(out);
        EXPECT_EQ(decryptData(sealed, c.opens), bytesOf(10)) << c.kind;
        EXPECT_THROW(decryptData(sealed, c.fails), crypto::CryptoError) << c.kind;
    }
    // An empty input seals to 28 bytes; an existing output is replaced.
    const auto empty = home.dir.write("empty", "");
    std::string err;
    // out-model still holds the sealed 10 bytes from the loop, so a size of exactly 28 proves the
    // old content was not left behind the new.
    ASSERT_EQ(runVocalet(home.env(), {"--encrypt-asset", "config", empty.string(), (home.dir / "out-model").string()},
                         err),
              0);
    EXPECT_EQ(std::filesystem::file_size(home.dir / "out-model"), 28u);
    EXPECT_NE(err.find("(0 → 28 bytes)"), std::string::npos) << err;
}

TEST(EncryptAssetTool, FailuresExitWithOneAndWriteNothing) {
    Home home;
    std::string err;
    const auto missing = home.dir / "missing.json";
    const auto out = home.dir / "out.enc";
    EXPECT_EQ(runVocalet(home.env(), {"--encrypt-asset", "config", missing.string(), out.string()}, err), 1);
    EXPECT_EQ(err, "Error: cannot read " + missing.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    // A folder is not a readable file either.
    EXPECT_EQ(runVocalet(home.env(), {"--encrypt-asset", "config", home.dir.path().string(), out.string()}, err), 1);
    EXPECT_EQ(err, "Error: cannot read " + home.dir.path().string() + "\n");

    const auto in = home.dir.write("in.json", "{}");
    // The input is readable this time, so the failure can only come from the output side.
    const auto badOut = home.dir / "no-such-folder" / "out.enc";
    EXPECT_EQ(runVocalet(home.env(), {"--encrypt-asset", "config", in.string(), badOut.string()}, err), 1);
    // Only the start of the message and the path are fixed; the wording between them is left open.
    EXPECT_EQ(err.rfind("Encryption failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(badOut.string()), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(badOut));
}

TEST(EncryptAssetTool, CommandLineMatching) {
    // argv entries are non-const char pointers, so they point into these strings, which must
    // outlive the arrays.
    std::string p = "vocalet", o = "--encrypt-asset", k = "model", i = "in", out = "out";
    char* four[] = {p.data(), o.data(), k.data(), i.data()};
    char* five[] = {p.data(), o.data(), k.data(), i.data(), out.data()};
    // All the right words are present, but the option is not directly after the program name.
    char* wrong[] = {p.data(), k.data(), o.data(), i.data(), out.data()};
    EXPECT_FALSE(isEncryptAssetCommand(4, four));
    EXPECT_TRUE(isEncryptAssetCommand(5, five));
    EXPECT_FALSE(isEncryptAssetCommand(5, wrong));
}

TEST(SingleInstance, SecondCopyPrintsTheMessageAndExitsZeroWhileTheToolStillRuns) {
    REQUIRE_DISPLAY();
    Home home;
    // Four entries in all is not the tool: the application starts.
    const auto in = home.dir.write("in.json", "{}");
    auto first = startVocalet(home.env(), {"--encrypt-asset", "model", in.string()});
    ASSERT_TRUE(waitUntilRunning(*first)) << "the first copy did not start";
    EXPECT_TRUE(std::filesystem::exists(home.dir / "run" / "vocalet.lock"));

    std::string err;
    // The message must reach the caller even without TERM, when a running application's standard
    // error goes to the log. The second call repeats this with TERM set and an unknown option.
    EXPECT_EQ(runVocalet(home.env(), {}, err), 0);
    EXPECT_EQ(err, kDuplicateMessage);
    EXPECT_EQ(runVocalet(home.env(true), {"--unknown-option"}, err), 0);
    EXPECT_EQ(err, kDuplicateMessage);

    const auto out = home.dir / "in.json.enc";
    EXPECT_EQ(runVocalet(home.env(), {"--encrypt-asset", "model", in.string(), out.string()}, err), 0) << err;
    EXPECT_EQ(std::filesystem::file_size(out), 30u);
    EXPECT_TRUE(first->running());

    // Once the first copy has gone, a new one starts.
    first.reset();
    // It uses the same home, so a lock still held would make this copy exit as a duplicate and the
    // wait return false.
    auto next = startVocalet(home.env());
    EXPECT_TRUE(waitUntilRunning(*next));
}

TEST(LogRedirection, WithoutATerminalStandardErrorIsAppendedToARotatedLog) {
    REQUIRE_DISPLAY();
    Home home;
    std::filesystem::create_directories(home.log().parent_path());
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the file is resized.
        std::ofstream(home.log()) << "old line\n";
    }
    // Growing the file pads it with zero bytes, which passes the limit by one without writing that
    // much data.
    std::filesystem::resize_file(home.log(), kLogRotationBytes + 1);
    home.dir.write("state/Vocalet/Vocalet.log.1", "older rotated copy");
    // An unusable runtime folder makes the application log a line, which must land in the log.
    auto env = home.env();
    for (auto& e : env)
        if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (home.dir / "no-runtime").string();
    auto app = startVocalet(env);
    ASSERT_TRUE(waitUntilRunning(*app));
    // The size identifies the file: the former log has replaced the older rotated copy.
    EXPECT_EQ(std::filesystem::file_size(home.log().string() + ".1"), kLogRotationBytes + 1);
    // Finding the line at position 0 shows that a fresh log was begun. The successful wait above
    // shows that failing to open the lock does not stop the application.
    EXPECT_EQ(slurp(home.log()).rfind("InstanceLock: cannot open ", 0), 0u) << slurp(home.log());
}

TEST(LogRedirection, TheLogFolderIsCreatedWhenMissing) {
    REQUIRE_DISPLAY();
    Home home;
    auto app = startVocalet(home.env());
    ASSERT_TRUE(waitUntilRunning(*app));
    EXPECT_TRUE(std::filesystem::exists(home.log()));
    // The folder must be accessible to its owner only.
    EXPECT_EQ(testing::fileMode(home.log().parent_path()), 0700u);
}

TEST(LogRedirection, WithTermSetNothingIsRedirectedOrRotated) {
    REQUIRE_DISPLAY();
    Home home;
    home.dir.write("state/Vocalet/Vocalet.log", "x");
    // The log is large enough to be rotated, so only the TERM setting can keep it in place. The
    // unchanged size also rules out appended output.
    std::filesystem::resize_file(home.log(), kLogRotationBytes + 10);
    auto app = startVocalet(home.env(true));
    ASSERT_TRUE(waitUntilRunning(*app));
    EXPECT_EQ(std::filesystem::file_size(home.log()), kLogRotationBytes + 10);
    EXPECT_FALSE(std::filesystem::exists(home.log().string() + ".1"));
}

TEST(LogRotation, OnlyALogLargerThanTheLimitIsMovedAside) {
    TempDir dir;
    const std::string log = (dir / "Vocalet.log").string();
    rotateLogIfNeeded(log);  // no log: nothing happens
    EXPECT_FALSE(std::filesystem::exists(log + ".1"));

    dir.write("Vocalet.log", "");
    // A log of exactly the limit stays; the comparison is strict.
    std::filesystem::resize_file(log, kLogRotationBytes);
    rotateLogIfNeeded(log);
    EXPECT_EQ(std::filesystem::file_size(log), kLogRotationBytes);
    EXPECT_FALSE(std::filesystem::exists(log + ".1"));

    dir.write("Vocalet.log.1", "previous");
    std::filesystem::resize_file(log, kLogRotationBytes + 1);
    rotateLogIfNeeded(log);
    // Rotation only moves the file; it does not create a new, empty log.
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(log + ".1"), kLogRotationBytes + 1);
}

}  // namespace
}  // namespace vocalet
