/*
 * Checks how the place where the user is typing gets its SubContext from the application's
 * identifier, the focused element's role and the titles around it. The first tests call the
 * classifier on bare values and then chain it to applicationIdentity for programs known by their
 * path. The fixture's tests go through ScreenContext: the workspace names the front application,
 * its process number selects the accessibility tree, and the walk climbs from the focused field
 * through its parents. The last ones cover what cuts that walk short: its depth, a missing
 * permission and an element that does not answer.
 */
#include <gtest/gtest.h>

#include "context/screen_context.h"
#include "fake_trees.h"
#include "platform/application_identity.h"
#include "platform/fake/fake_workspace.h"

namespace vocalet {
namespace {

using testing::add;
using testing::addApp;

struct ClassifierCase {
    std::string bundle;
    std::string role;
    std::vector<std::string> titles;
    SubContext expected;
};

// The identifier picks the family first, and role and titles decide only within it:
// org.gnome.Terminal stays terminal even on a button titled chat. The row com.Terminal.Xcode shows
// that the terminal family comes before Xcode.
TEST(ClassifySubContext, FamiliesRolesAndTitles) {
    // Titles are matched as pieces of text without regard to case, so the order of the rules
    // matters. Chat goes before terminal, since Terminal with Copilot Chat gives ideChat; terminal
    // goes before debug, since Debug Console gives ideTerminal. Without a telling title the role
    // decides: in an editor program a text area is ideEditor and a text field ideOther.
    const std::vector<ClassifierCase> cases = {
        {"com.microsoft.VSCode", "AXTextArea", {}, SubContext::ideEditor},
        {"com.microsoft.VSCode", "AXTextField", {}, SubContext::ideOther},
        {"com.microsoft.VSCode", "AXTextArea", {"Terminal", "Copilot Chat"}, SubContext::ideChat},
        {"com.microsoft.VSCode", "AXTextArea", {"Run task"}, SubContext::ideChat},  // "ask" in 'task'
        {"com.microsoft.VSCode", "AXTextArea", {"Panel", "TERMINAL"}, SubContext::ideTerminal},
        {"com.microsoft.VSCode", "AXTextField", {"Find in files"}, SubContext::ideSearch},
        {"com.microsoft.VSCode", "AXTextArea", {"Source Control"}, SubContext::ideGit},
        {"com.microsoft.VSCode", "AXTextArea", {"Digits"}, SubContext::ideGit},  // "git" in 'digits'
        {"com.microsoft.VSCode", "AXTextArea", {"Debug Console"}, SubContext::ideTerminal},
        {"com.microsoft.VSCode", "AXTextArea", {"Debugger"}, SubContext::ideDebug},
        {"cursor", "AXTextArea", {}, SubContext::ideEditor},
        {"com.todesktop.230313mzl4w4u92", "unknown", {}, SubContext::ideOther},
        {"com.tinyspeck.slackmacgap", "AXTextArea", {"Thread"}, SubContext::slackThread},
        {"com.tinyspeck.slackmacgap", "AXTextField", {"general"}, SubContext::slackMessage},
        {"com.tinyspeck.slackmacgap", "AXButton", {}, SubContext::other},
        {"com.hnc.Discord", "AXTextArea", {}, SubContext::discordMessage},
        {"discord", "AXGroup", {}, SubContext::other},
        {"com.google.Chrome", "AXTextField", {"Address and search bar"}, SubContext::browserAddressBar},
        {"com.google.Chrome", "AXTextField", {"Comment"}, SubContext::browserTextInput},
        {"org.mozilla.Firefox", "AXTextArea", {}, SubContext::browserTextInput},
        {"com.brave.Brave", "AXGroup", {}, SubContext::browserOther},
        {"org.gnome.Terminal", "AXButton", {"chat"}, SubContext::terminal},
        {"com.Terminal.Xcode", "AXTextArea", {}, SubContext::terminal},
        {"com.apple.dt.Xcode", "AXTextArea", {"Debug area"}, SubContext::xcodeConsole},
        {"com.apple.dt.Xcode", "AXTextArea", {}, SubContext::xcodeEditor},
        {"com.apple.dt.Something", "unknown", {}, SubContext::xcodeOther},
        {"teams-for-linux", "AXTextField", {}, SubContext::chatInput},
        {"telegram-desktop", "AXGroup", {}, SubContext::other},
        {"kate", "AXTextField", {}, SubContext::textInput},
        {"kate", "AXStaticText", {}, SubContext::other},
        {"", "unknown", {}, SubContext::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenContext::classifySubContext(c.bundle, c.role, c.titles), c.expected)
            << c.bundle << " " << c.role << " " << rawValue(c.expected);
}

// Each program of the identity table lands in its family.
TEST(ClassifySubContext, ProgramsOfTheIdentityTable) {
    // Every program is tried with a text area and no titles, because the families in this table
    // then give different answers. An unknown program gives textInput, so a known one that falls
    // out of its family is noticed.
    struct Row {
        ProgramTraits program;
        SubContext withTextArea;
    };
    const std::vector<Row> rows = {
        {{"/usr/share/code/code"}, SubContext::ideEditor},
        {{"/usr/share/code-insiders/code-insiders"}, SubContext::ideEditor},
        {{"/usr/lib/code-oss/code-oss"}, SubContext::ideEditor},
        {{"/usr/share/codium/codium"}, SubContext::ideEditor},
        {{"/app/bin/code", "com.visualstudio.code"}, SubContext::ideEditor},
        {{"/opt/cursor/cursor"}, SubContext::ideEditor},
        {{"/opt/google/chrome/chrome"}, SubContext::browserTextInput},
        {{"/usr/lib/chromium/chromium"}, SubContext::browserTextInput},
        {{"/usr/lib/firefox-esr/firefox-esr"}, SubContext::browserTextInput},
        {{"/usr/lib/firefox/firefox"}, SubContext::browserTextInput},
        {{"/app/lib/firefox/firefox-bin", "org.mozilla.firefox"}, SubContext::browserTextInput},
        {{"/opt/brave.com/brave/brave"}, SubContext::browserTextInput},
        {{"/usr/libexec/gnome-terminal-server"}, SubContext::terminal},
        {{"/usr/bin/konsole"}, SubContext::terminal},
        {{"/usr/bin/xterm"}, SubContext::terminal},
        {{"/usr/bin/alacritty"}, SubContext::terminal},
        {{"/usr/bin/xfce4-terminal"}, SubContext::terminal},
        {{"/usr/bin/kitty"}, SubContext::terminal},
        {{"/usr/bin/ghostty"}, SubContext::terminal},
        {{"/opt/warpdotdev/warp-terminal/warp"}, SubContext::terminal},
        {{"/usr/bin/slack"}, SubContext::slackMessage},
        {{"/usr/share/discord/Discord"}, SubContext::discordMessage},
        {{"/usr/bin/telegram-desktop"}, SubContext::chatInput},
        {{"/opt/teams-for-linux/teams-for-linux"}, SubContext::chatInput},
        // A window class alone is enough.
        {{"/tmp/.mount_x/AppRun", "", "code", "Code"}, SubContext::ideEditor},
        // Unknown programs: the executable's name, not its folder (a home folder
        // "/home/marc" or a "Terminal" folder says nothing).
        {{"/home/marc/bin/notes"}, SubContext::textInput},
        {{"/home/u/Terminal/tool"}, SubContext::textInput},
        {{"/app/bin/wrapper", "org.example.Notes"}, SubContext::textInput},
    };
    for (const auto& row : rows) {
        // The two functions are tested as a chain: what counts in this loop is not the spelling of
        // the identifier but that the classifier recognises it.
        std::string id = applicationIdentity(row.program);
        EXPECT_EQ(ScreenContext::classifySubContext(id, "AXTextArea", {}), row.withTextArea)
            << row.program.executablePath << " -> " << id;
    }
    EXPECT_EQ(applicationIdentity({"/usr/bin/vocalet"}), "com.vocalet.app");
    EXPECT_EQ(applicationIdentity({"/home/marc/bin/notes"}), "notes");
    // A given application identifier wins over the name of the executable, which is only a wrapper
    // here.
    EXPECT_EQ(applicationIdentity({"/app/bin/wrapper", "org.example.Notes"}), "org.example.Notes");
    EXPECT_EQ(applicationIdentity({}), "");
}

class ScreenContextTest : public ::testing::Test {
protected:
    // The default process number 42 is the one most tests here give to addApp; front application
    // and tree must share a number, or the capture finds no tree for the application.
    void front(const std::string& bundle, const std::string& name = "App", pid_t pid = 42) {
        workspace->setFrontmostApplication(RunningApplication{pid, bundle, name});
    }
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
    // Built from the two pointers above, so it must stay declared after them: members are
    // initialised in the order of their declaration.
    ScreenContext screen{workspace, ax};
};

TEST_F(ScreenContextTest, NoFrontApplicationOrNoBundleIdentifier) {
    // This value is expected when there is no front application and also when there is one with
    // neither identifier nor name.
    const TranscriptionEnvironment fallback{SubContext::other, "", "Unknown", "", "unknown"};
    EXPECT_EQ(screen.captureEnvironment(), fallback);
    front("", "");
    EXPECT_EQ(screen.captureEnvironment(), fallback);
    front("", "Tool");
    auto environment = screen.captureEnvironment();
    EXPECT_EQ(environment.appName, "Tool");
    EXPECT_EQ(environment.subContext, SubContext::other);
    EXPECT_EQ(environment.focusedRole, "unknown");
    EXPECT_EQ(screen.captureAppOnlyEnvironment(), environment);
}

// Editor with chat, terminal and git panels; the focused field decides.
TEST_F(ScreenContextTest, EditorPanels) {
    // All four fields lie in one window, so window title and identifier stay the same and only the
    // path upwards differs. The git field's own title, Message, tells nothing; the group above it
    // decides.
    auto [app, window] = addApp(*ax, 42, "index.ts — project");
    auto editor = add(add(window, "AXGroup", "Editor"), "AXTextArea", "index.ts");
    auto chat = add(add(add(window, "AXGroup", "Secondary Side Bar"), "AXGroup", "Copilot Chat"), "AXTextArea");
    auto term = add(add(window, "AXGroup", "Terminal"), "AXTextArea", "bash");
    auto git = add(add(window, "AXGroup", "Source Control"), "AXTextField", "Message");
    front("com.microsoft.VSCode", "Code");
    const std::pair<testing::FakeElement, SubContext> cases[] = {
        {editor, SubContext::ideEditor}, {chat, SubContext::ideChat},
        {term, SubContext::ideTerminal}, {git, SubContext::ideGit},
    };
    for (const auto& [field, expected] : cases) {
        app->setFocused(field);
        auto environment = screen.captureEnvironment();
        EXPECT_EQ(environment.subContext, expected) << rawValue(expected);
        EXPECT_EQ(environment.windowTitle, "index.ts — project");
        EXPECT_EQ(environment.appName, "Code");
        EXPECT_EQ(environment.appBundleID, "com.microsoft.VSCode");
    }
    // The capture leaves its time-out of half a second set on the application's element.
    EXPECT_DOUBLE_EQ(app->messagingTimeout(), 0.5);
}

TEST_F(ScreenContextTest, ChatBrowserTerminalAndPlainApplications) {
    struct Case {
        std::string bundle;
        std::vector<std::string> path;  // ancestor titles from the window down
        std::string role;
        SubContext expected;
    };
    // A web area is not a text role, so Chrome gives browserOther for it. The terminal row has its
    // field directly in the window and needs no title.
    const std::vector<Case> cases = {
        {"com.tinyspeck.slackmacgap", {"Members", "general"}, "AXTextArea", SubContext::slackMessage},
        {"com.tinyspeck.slackmacgap", {"Thread"}, "AXTextArea", SubContext::slackThread},
        {"com.google.Chrome", {"Toolbar", "Address and search bar"}, "AXTextField", SubContext::browserAddressBar},
        {"com.google.Chrome", {"Page"}, "AXWebArea", SubContext::browserOther},
        {"org.gnome.Terminal", {}, "AXTextArea", SubContext::terminal},
        {"kate", {"Document"}, "AXTextArea", SubContext::textInput},
    };
    // Each row adds an application to the same fake and so needs a number of its own. The
    // increment comes only when both the tree and the front application have taken the current
    // one.
    pid_t pid = 100;
    for (const auto& c : cases) {
        auto [app, window] = addApp(*ax, pid, "Window");
        testing::FakeElement parent = window;
        for (const auto& title : c.path) parent = add(parent, "AXGroup", title);
        app->setFocused(add(parent, c.role));
        front(c.bundle, "App", pid++);
        auto environment = screen.captureEnvironment();
        EXPECT_EQ(environment.subContext, c.expected) << c.bundle;
        EXPECT_EQ(environment.focusedRole, c.role);
    }
}

TEST_F(ScreenContextTest, FifteenAncestorsAtMostAndTitlesOfAnyLength) {
    auto [app, window] = addApp(*ax, 42, "");
    testing::FakeElement parent = add(window, "AXGroup", "Copilot Chat");  // the 17th ancestor
    // These fifteen groups use up the whole walk, so the chat title above them is not read. The
    // first has an empty title and still counts as a step: if it were skipped, fourteen panes and
    // the chat group would make fifteen and the answer would be ideChat.
    for (int i = 0; i < 15; ++i) parent = add(parent, "AXGroup", i == 0 ? "" : "Pane");
    app->setFocused(add(parent, "AXTextArea"));
    front("com.microsoft.VSCode");
    EXPECT_EQ(screen.captureEnvironment().subContext, SubContext::ideEditor);
}

TEST_F(ScreenContextTest, WithoutPermissionOnlyTheApplicationCounts) {
    auto [app, window] = addApp(*ax, 42, "Title");
    app->setFocused(add(window, "AXTextArea"));
    // The tree holds a focused text area that would give ideEditor if it were read. Without
    // permission, role and window title stay at their defaults: families that need a role fall
    // back to their general value, while terminal needs none and stays.
    ax->setTrusted(false);
    const std::pair<std::string, SubContext> cases[] = {
        {"com.microsoft.VSCode", SubContext::ideOther}, {"com.google.Chrome", SubContext::browserOther},
        {"org.gnome.Terminal", SubContext::terminal},   {"com.apple.dt.Xcode", SubContext::xcodeOther},
        {"com.tinyspeck.slackmacgap", SubContext::other}, {"kate", SubContext::other},
    };
    for (const auto& [bundle, expected] : cases) {
        front(bundle);
        auto environment = screen.captureEnvironment();
        EXPECT_EQ(environment.subContext, expected) << bundle;
        EXPECT_EQ(environment.focusedRole, "unknown");
        EXPECT_EQ(environment.windowTitle, "");
    }
}

TEST_F(ScreenContextTest, AHungElementEndsTheCaptureAtItsFirstTimeOut) {
    auto [app, window] = addApp(*ax, 42, "Window");
    // The field's parent hangs, and the title that would give ideChat lies one step above it. The
    // field has no title of its own, so its role alone is left and gives ideEditor.
    auto hung = add(add(window, "AXGroup", "Copilot Chat"), "AXGroup", "Stuck");
    hung->setHung(true);
    app->setFocused(add(hung, "AXTextArea"));
    front("com.microsoft.VSCode");
    int before = ax->requestCount();
    auto environment = screen.captureEnvironment();
    // The field's role came before the parent that hangs; nothing above it counts.
    EXPECT_EQ(environment.focusedRole, "AXTextArea");
    EXPECT_EQ(environment.subContext, SubContext::ideEditor);
    // One time-out of 0.5 s is all that may pass; waiting for the hung element a second time would
    // bring the total to 1 s.
    EXPECT_DOUBLE_EQ(ax->elapsed(), 0.5);
    EXPECT_LE(ax->requestCount() - before, 8);
}

}  // namespace
}  // namespace vocalet
