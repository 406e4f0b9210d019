// The screen context on a real desktop: Xvfb, openbox and the accessibility bus,
// with the screen_window Qt program read over AT-SPI.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "context/ax_functions.h"
#include "context/ax_tree_walker.h"
#include "context/screen_context.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::PasteTarget;

// The screen_window program; ready() once it has shown its window and focused its field.
class ScreenWindow {
public:
    explicit ScreenWindow(const std::string& program) {
        out_ = (dir_.path() / "ready").string();
        process_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{program, "--out", out_},
            std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    }
    pid_t pid() const { return process_->pid(); }
    bool ready() const { return fs::exists(out_); }

private:
    testing::TempDir dir_;
    std::string out_;
    std::unique_ptr<testing::ChildProcess> process_;
};

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ScreenDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        auto* desktop = testing::sharedDesktop(whyNot);
        if (!desktop) GTEST_SKIP() << whyNot;
        if (!desktop->bus) GTEST_SKIP() << desktop->busWhyNot;
        // Made only now: both read the display and the bus that the desktop set up.
        workspace_ = makeSystemWorkspace();
        ax_ = makeSystemAccessibility();
        screen_ = std::make_unique<ScreenContext>(workspace_, ax_);
        AXTreeWalker::setKnownWords({});
    }

    // Waits until the window is in front and its focused field is on the bus; the
    // capture of that moment.
    TranscriptionEnvironment waitForWindow(ScreenWindow& window) {
        TranscriptionEnvironment environment;
        PasteTarget::waitUntil(
            [&] {
                if (!window.ready()) return false;
                auto front = workspace_->frontmostApplication();
                if (!front || front->processIdentifier != window.pid()) return false;
                environment = screen_->captureEnvironment();
                return environment.focusedRole == "AXTextField";
            },
            20, nullptr);
        return environment;
    }

    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<Accessibility> ax_;
    std::unique_ptr<ScreenContext> screen_;
};

TEST_F(ScreenDesktopTest, CaptureFindsTheFocusedFieldAndTheWalkTheWindowsWords) {
    ScreenWindow window(VOCALET_SCREEN_WINDOW);
    auto environment = waitForWindow(window);
    ASSERT_EQ(environment.focusedRole, "AXTextField") << "the window's field never appeared on the accessibility bus";
    EXPECT_EQ(environment.appBundleID, "screen_window");
    EXPECT_EQ(environment.appName, "screen_window");
    EXPECT_EQ(environment.windowTitle, "Screen window");
    EXPECT_EQ(environment.subContext, SubContext::textInput);
    // The field with the keyboard focus, not the current tab that Qt marks focused too.
    ElementRef application = ax_->applicationElement(window.pid());
    ElementRef focused = focusedUIElement(*ax_, application);
    EXPECT_EQ(readStringAttribute(*ax_, focused, ax::title), "Message");
    EXPECT_EQ(readStringAttribute(*ax_, focused, ax::value), "hello");

    LogCapture log;
    auto vocabulary = AXTreeWalker::buildDynamicVocabulary(*ax_, window.pid(), environment.appBundleID);
    ASSERT_TRUE(vocabulary);
    EXPECT_TRUE(vocabulary->filenames.count("index.ts")) << log.text();
    EXPECT_TRUE(vocabulary->people.count("Ann Lee")) << log.text();
    EXPECT_EQ(vocabulary->windowTitle, "Screen window");
    EXPECT_EQ(vocabulary->appBundleID, "screen_window");
    ASSERT_TRUE(vocabulary->compiled);
    EXPECT_EQ(vocabulary->compiled->tokenMap.at("index.ts"), "index.ts");
    EXPECT_TRUE(log.contains("AXTreeWalker: screen_window \u2014 ")) << log.text();

    // Neither the hidden tab page nor the password reaches the vocabulary or the log.
    auto appears = [&](const std::string& text) {
        for (const auto* set : {&vocabulary->filenames, &vocabulary->people, &vocabulary->identifiers,
                                &vocabulary->branches})
            for (const auto& item : *set)
                if (item.find(text) != std::string::npos) return true;
        for (const auto& [key, value] : vocabulary->compiled->tokenMap)
            if (key.find(text) != std::string::npos || value.find(text) != std::string::npos) return true;
        return log.text().find(text) != std::string::npos;
    };
    for (const char* text : {"hidden", "secret"}) EXPECT_FALSE(appears(text)) << text;

    // The walk itself reads the shown tab page, and the password field without its text.
    auto walkWindow = focusedWindow(*ax_, application);
    ASSERT_TRUE(walkWindow);
    auto walk = AXTreeWalker::walkWindow(*ax_, application, walkWindow);
    bool shownPage = false;
    for (const auto& entry : walk.entries) {
        EXPECT_EQ(entry.text.find("secret"), std::string::npos) << entry.text;
        EXPECT_EQ(entry.text.find("hidden"), std::string::npos) << entry.text;
        if (entry.text == "Shown page") shownPage = true;
    }
    EXPECT_TRUE(shownPage);
}

// The editor family reads the titles above the field: the "Copilot Chat" box.
TEST_F(ScreenDesktopTest, ACopyNamedCodeIsAnEditorsChat) {
    testing::TempDir dir;
    fs::path copy = dir.path() / "code";
    fs::copy_file(VOCALET_SCREEN_WINDOW, copy);
    fs::permissions(copy, fs::perms::owner_all);
    ScreenWindow window(copy.string());
    auto environment = waitForWindow(window);
    ASSERT_EQ(environment.focusedRole, "AXTextField");
    EXPECT_EQ(environment.appBundleID, "com.microsoft.VSCode");
    EXPECT_EQ(environment.subContext, SubContext::ideChat) << rawValue(environment.subContext);
}

// A stopped application answers nothing: the first time-out ends a capture or a
// walk, so each costs about one messaging time-out, not one for every request.
// Each capture starts over on a new application element; the faster of two is
// taken, as a capture that waited once on something else (the bus, the machine)
// is not a capture that waits once a request: that one is slow both times.
TEST_F(ScreenDesktopTest, AStoppedApplicationCostsOneTimeOut) {
    ScreenWindow window(VOCALET_SCREEN_WINDOW);
    ASSERT_EQ(waitForWindow(window).focusedRole, "AXTextField");
    ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
    TranscriptionEnvironment environment;
    double capture = secondsOf([&] { environment = screen_->captureEnvironment(); });
    TranscriptionEnvironment again;
    capture = std::min(capture, secondsOf([&] { again = screen_->captureEnvironment(); }));
    EXPECT_EQ(again.focusedRole, "unknown");
    std::shared_ptr<const DynamicVocabulary> vocabulary;
    double walk = secondsOf(
        [&] { vocabulary = AXTreeWalker::buildDynamicVocabulary(*ax_, window.pid(), "screen_window"); });
    kill(window.pid(), SIGCONT);
    EXPECT_LT(capture, 0.8);
    EXPECT_LT(walk, 1.5);
    EXPECT_EQ(environment.appBundleID, "screen_window");
    EXPECT_EQ(environment.focusedRole, "unknown");
    EXPECT_EQ(vocabulary, nullptr);
}

// A read of a stopped application that waits out the time-out ends the
// application's requests, whatever it came back with (libatspi answers a property
// read that timed out as one that succeeded with nothing, a state query with a
// defunct element's set): it gives no answer, and the next read does not wait
// again. A read answered from what libatspi already holds gives the answer the
// running application gave.
TEST_F(ScreenDesktopTest, AReadThatWaitsOutTheTimeOutGivesNoAnswerAndEndsTheRequests) {
    ScreenWindow window(VOCALET_SCREEN_WINDOW);
    ASSERT_EQ(waitForWindow(window).focusedRole, "AXTextField");
    using Answer = std::optional<std::string>;
    struct Read {
        const char* name;
        std::function<Answer(Accessibility&, const ElementRef&)> answer;
    };
    auto present = [](const ElementRef& element) { return element ? Answer("yes") : std::nullopt; };
    const Read reads[] = {
        {"focused window", [&](Accessibility& ax, const ElementRef& app) { return present(focusedWindow(ax, app)); }},
        {"focused element",
         [&](Accessibility& ax, const ElementRef& app) { return present(focusedUIElement(ax, app)); }},
        {"title", [](Accessibility& ax, const ElementRef& app) { return readStringAttribute(ax, app, ax::title); }},
        {"children",
         [](Accessibility& ax, const ElementRef& app) {
             auto list = ax.children(app, 100);
             return list ? Answer(std::to_string(list->size())) : std::nullopt;
         }},
    };
    std::vector<Answer> running;
    for (const auto& read : reads) {
        running.push_back(read.answer(*ax_, ax_->applicationElement(window.pid())));
        ASSERT_TRUE(running.back()) << read.name << " of the running window";
    }
    ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
    for (size_t i = 0; i < std::size(reads); ++i) {
        ElementRef application = ax_->applicationElement(window.pid());
        ASSERT_TRUE(application) << reads[i].name;
        ax_->setMessagingTimeout(application, 0.3);
        Answer stopped = reads[i].answer(*ax_, application);
        if (stopped) {
            EXPECT_EQ(stopped, running[i]) << reads[i].name;
        } else {
            EXPECT_TRUE(ax_->hasTimedOut(application)) << reads[i].name;
        }
    }
    kill(window.pid(), SIGCONT);
}

}  // namespace
}  // namespace vocalet
