#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/key_sender.h"
#include "platform/workspace.h"
#include "support/desktop_session.h"

namespace vocalet {
namespace {

using testing::DesktopSession;
using testing::PasteTarget;

// Sets or unsets environment variables for the life of the object.
class EnvOverride {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(X11WorkspaceTest, FrontApplicationIsTheOwnerOfTheActiveWindow) {
    std::string whyNot;
    DesktopSession* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto workspace = makeSystemWorkspace();
    PasteTarget target(VOCALET_PASTE_TARGET, "Hi", 2);
    std::optional<RunningApplication> front;
    bool active = PasteTarget::waitUntil(
        [&] {
            front = workspace->frontmostApplication();
            return front && front->processIdentifier == target.pid();
        },
        20, nullptr);
    ASSERT_TRUE(active) << "the test window never became the active window";
    EXPECT_EQ(front->executablePath, std::filesystem::canonical(VOCALET_PASTE_TARGET).string());
    EXPECT_EQ(front->bundleIdentifier, "paste_target");
    EXPECT_EQ(front->localizedName, "paste_target");
}

TEST(X11WorkspaceTest, DescribesAProcessFromProc) {
    RunningApplication self = describeProcess(getpid());
    EXPECT_EQ(self.processIdentifier, getpid());
    EXPECT_EQ(self.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self.bundleIdentifier, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_FALSE(self.localizedName.empty());
    EXPECT_EQ(self.localizedName.find('\n'), std::string::npos);

    // A process that does not exist has no name; nothing throws.
    RunningApplication gone = describeProcess(999999999);
    EXPECT_EQ(gone.localizedName, "");
    EXPECT_EQ(gone.bundleIdentifier, "");
    EXPECT_EQ(gone.executablePath, "");
}

TEST(X11WorkspaceTest, NoFrontApplicationWithoutAWindowManagerOrDisplay) {
    std::string whyNot;
    {
        auto bare = testing::XvfbSession::start(whyNot, false);
        if (!bare) GTEST_SKIP() << whyNot;
        EXPECT_EQ(makeSystemWorkspace()->frontmostApplication(), std::nullopt);
    }
    EnvOverride env;
    env.set("DISPLAY", nullptr);
    EXPECT_EQ(makeSystemWorkspace()->frontmostApplication(), std::nullopt);
}

TEST(XTestKeySenderTest, ExplainsWhySyntheticKeysCannotBeSent) {
    EnvOverride env;
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", "wayland-test");
    auto wayland = makeSystemKeySender();
    EXPECT_EQ(wayland->unavailableReason(), "this Wayland session does not accept synthetic key presses");
    EXPECT_FALSE(wayland->postPasteKeyDown());
    EXPECT_FALSE(wayland->postPasteKeyUp());

    env.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(makeSystemKeySender()->unavailableReason(), "no X display is available for synthetic key presses");
}

TEST(XTestKeySenderTest, AvailableOnAnXServer) {
    std::string whyNot;
    if (!testing::sharedDesktop(whyNot)) GTEST_SKIP() << whyNot;
    auto sender = makeSystemKeySender();
    EXPECT_EQ(sender->unavailableReason(), std::nullopt);
}

}  // namespace
}  // namespace vocalet
