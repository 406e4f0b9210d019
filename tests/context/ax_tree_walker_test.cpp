/*
 * Checks the walk over an application's accessibility tree and the vocabulary built from it. A
 * fake tree is set up under a process id, the walker goes through the focused window in document
 * order and collects text entries, and these are sorted into file names, branches, people and
 * identifiers. Tests of the sorting use the whole path, while tests of limits and order look at
 * the raw entries. The fake also counts requests and elapsed time, which shows that the walk stays
 * within its budget of elements and waiting.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "context/ax_tree_walker.h"
#include "fake_trees.h"
#include "platform/fake/fake_spell_checker.h"

namespace vocalet::AXTreeWalker {
namespace {

using testing::add;
using testing::addApp;
using testing::FakeElement;

// Shared setup for the walker tests. The fake tree is empty at first, so a test must add an
// application under the same pid that it passes to walk or entries; both default to 7. The spell
// checker knows just four words.
class TreeWalkerTest : public ::testing::Test {
protected:
    void SetUp() override { setKnownWords({}); }
    std::shared_ptr<const DynamicVocabulary> walk(const std::string& bundle = "com.example.app", pid_t pid = 7) {
        return buildDynamicVocabulary(ax, pid, bundle, checker);
    }
    // Skips the sorting step and returns what the walk itself collected, starting at the focused
    // window of the application.
    std::vector<TextEntry> entries(pid_t pid = 7) {
        ElementRef app = ax.applicationElement(pid);
        return walkWindow(ax, app, elementAttribute(ax, app, ax::focusedWindow)).entries;
    }
    FakeAccessibility ax;
    FakeSpellChecker checker{std::set<std::string>{"hello", "world", "notes", "release"}};
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Editor with a file tree, a branch in the status bar, chat members and a git panel.
TEST_F(TreeWalkerTest, EditorWindowGivesFilesBranchesPeopleAndIdentifiers) {
    auto [app, window] = addApp(ax, 7, "index.ts — vocalet");
    auto tree = add(window, "AXGroup", "Explorer");
    add(tree, "AXStaticText", "user_profile.py");
    add(tree, "AXStaticText", "report.PDF");
    add(tree, "AXStaticText", repeat('a', 97) + ".md");  // 100 characters: too long
    add(add(window, "AXGroup", "Branch status"), "AXStaticText", "feature/login");
    // Differs from the entry above in its container's label and in having a space, and is not
    // taken as a branch.
    add(add(window, "AXGroup", "Status bar"), "AXStaticText", "my branch");
    auto members = add(window, "AXGroup", "Members");
    add(members, "AXStaticText", "Ann Lee");
    add(members, "AXStaticText", "Jo");
    // One letter is too short for a name, while the two letters of Jo are enough.
    add(members, "AXStaticText", "J");
    // This value has 16 characters, and the threshold test below shows that a value without a
    // title needs 51 to become an entry. So the path stays out of paths, and index.ts comes from
    // the window title instead.
    add(window, "AXTextArea", "", "src/app/index.ts");
    add(window, "AXTextArea", "Editor",
        "function loadUserProfile() { return fetchUserProfile(); } // calls fetchUserProfile again");
    LogCapture log;
    auto vocabulary = walk("com.microsoft.VSCode");
    ASSERT_TRUE(vocabulary);
    EXPECT_EQ(vocabulary->filenames, (std::set<std::string>{"user_profile.py", "report.PDF", "index.ts"}));
    EXPECT_TRUE(vocabulary->branches.count("feature/login"));
    EXPECT_FALSE(vocabulary->branches.count("my branch"));
    EXPECT_TRUE(vocabulary->people.count("Ann Lee"));
    EXPECT_TRUE(vocabulary->people.count("Jo"));
    EXPECT_FALSE(vocabulary->people.count("J"));
    EXPECT_TRUE(vocabulary->identifiers.count("fetchUserProfile"));
    EXPECT_TRUE(vocabulary->paths.empty());
    EXPECT_EQ(vocabulary->appBundleID, "com.microsoft.VSCode");
    EXPECT_EQ(vocabulary->windowTitle, "index.ts — vocalet");
    // Keys are in lower case and a file name is entered without its extension, so user_profile.py
    // is found under user_profile; the value keeps the original capitals, as in Ann Lee.
    EXPECT_EQ(vocabulary->compiled->tokenMap.at("user_profile"), "user_profile");
    EXPECT_EQ(vocabulary->compiled->tokenMap.at("ann lee"), "Ann Lee");
    EXPECT_TRUE(log.contains("AXTreeWalker: com.microsoft.VSCode \u2014 "));
    // The count includes the window but not the application: 1 window, 4 for the explorer, 2 for
    // each of the two status groups, 4 for the members and 2 text areas make 15.
    EXPECT_TRUE(log.contains(" (15 nodes, "));
    EXPECT_DOUBLE_EQ(app->messagingTimeout(), 1.0);
}

TEST_F(TreeWalkerTest, TextEntryThresholdsAndLongValues) {
    // The title W is shorter than three characters, so the window itself gives no entry and the
    // list starts with abc.
    auto [app, window] = addApp(ax, 7, "W");
    add(window, "AXStaticText", "ab");
    add(window, "AXStaticText", "abc");
    add(window, "AXTextArea", "", repeat('x', 50));
    add(window, "AXTextArea", "", repeat('y', 51));
    // Of these 25000 characters the last 10000 are kept, so the result consists of w alone: the
    // end of a long text survives, not its start.
    add(window, "AXTextArea", "", repeat('z', 15000) + repeat('w', 10000));
    // 26 emoji of two UTF-16 units each are 52 units.
    std::string emoji;
    for (int i = 0; i < 26; ++i) emoji += "\U0001F600";
    // Counted as 26 code points this would fall below the threshold of 51; it is kept because its
    // 52 UTF-16 units are counted.
    add(window, "AXStaticText", "", emoji);
    auto list = entries();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].text, "abc");
    EXPECT_EQ(list[0].role, "AXStaticText");
    EXPECT_EQ(list[1].text, repeat('y', 51));
    EXPECT_EQ(list[2].text, repeat('w', 10000));
    EXPECT_EQ(list[3].text, emoji);
}

TEST_F(TreeWalkerTest, HiddenTabPanelsAndScrollAreas) {
    auto [app, window] = addApp(ax, 7, "Window");
    auto hiddenTab = add(window, "AXGroup", "Hidden tab");
    hiddenTab->set(ax::subrole, std::string("AXTabPanel"));
    // An explicit false keeps the walk from going below the tab panel, yet the panel's own title
    // is still collected.
    hiddenTab->set(ax::selected, false);
    add(hiddenTab, "AXStaticText", "secret_hidden_name.md");
    auto shownTab = add(window, "AXGroup", "Shown tab");
    shownTab->set(ax::subrole, std::string("AXTabPanel"));
    add(shownTab, "AXStaticText", "shown_file.md");  // no "AXSelected": descend
    auto scroll = add(window, "AXScrollArea", "Scroller");
    auto web = std::make_shared<FakeAccessibilityElement>();
    web->set(ax::role, std::string("AXWebArea"));
    web->set(ax::value, "long page text with parseHtmlTree inside it and enough characters to count");
    // The web area is reachable only through the contents attribute and is not added as a child,
    // so a walk that reads children alone would miss the page text.
    scroll->set(ax::contents, std::vector<ElementRef>{web});
    auto list = entries();
    std::vector<std::string> texts;
    for (const auto& e : list) texts.push_back(e.text + "|" + e.role);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Window|AXWindow", "Hidden tab|AXGroup", "Shown tab|AXGroup", "shown_file.md|AXStaticText",
                         "Scroller|AXScrollArea",
                         "long page text with parseHtmlTree inside it and enough characters to count|AXWebArea"}));
}

TEST_F(TreeWalkerTest, ManualAccessibilitySwitchIsUndoneAlsoWithoutAWindow) {
    struct Case {
        std::string bundle;
        bool manual;
    };
    // org.example.research, which holds the letters arc in lower case, gets the switch, while
    // com.Arc.app does not.
    const Case cases[] = {{"company.thebrowser.Browser", true}, {"org.example.research", true},
                          {"com.Arc.app", false}, {"kate", false}};
    pid_t pid = 20;
    for (const auto& c : cases) {
        // Each case has its own pid and so a fresh application; an attribute set by an earlier
        // case cannot be mistaken for a result of this one.
        auto app = ax.addApplication(pid);  // no focused window
        EXPECT_EQ(buildDynamicVocabulary(ax, pid, c.bundle, checker), nullptr);
        // An attribute that is present shows the switch was touched at all, and its value false
        // shows it was turned off again, even though the walk ended early for lack of a window.
        EXPECT_EQ(app->get(ax::manualAccessibility).has_value(), c.manual) << c.bundle;
        if (c.manual) {
            EXPECT_EQ(app->get(ax::manualAccessibility), AccessibilityValue(false)) << c.bundle;
        }
        // Applications with the switch get twice as long to answer, 2.0 instead of 1.0.
        EXPECT_DOUBLE_EQ(app->messagingTimeout(), c.manual ? 2.0 : 1.0) << c.bundle;
        ++pid;
    }
    // No application is registered under this pid, and the result is null just as it is without a
    // window.
    EXPECT_EQ(buildDynamicVocabulary(ax, 999, "kate", checker), nullptr);
}

TEST_F(TreeWalkerTest, FiveThousandElementsInDocumentOrder) {
    auto [app, window] = addApp(ax, 7, "Big");
    for (int i = 0; i < 60; ++i) {
        auto group = add(window, "AXGroup", "group" + std::to_string(i));
        for (int j = 0; j < 100; ++j) add(group, "AXStaticText", "item" + std::to_string(i) + "_" + std::to_string(j));
    }
    ElementRef root = ax.applicationElement(7);
    auto result = walkWindow(ax, root, window);
    // The tree has 1 + 60 * 101 = 6061 elements. The window and groups 0 to 48 use 1 + 49 * 101 =
    // 4950 visits, and group 49 with its items 0 to 48 uses the remaining 50.
    EXPECT_EQ(result.visited, 5000);
    // Window, then group 0 and its 100 items, ...: the last one visited is item 49_48.
    EXPECT_EQ(result.entries.back().text, "item49_48");
}

TEST_F(TreeWalkerTest, ChildrenAreReadWithinTheBudget) {
    auto [app, window] = addApp(ax, 7, "Rows");
    auto table = add(window, "AXGroup", "Table");
    // One element has far more children than the budget allows to visit, so fetching the full list
    // before counting would already be too much work.
    for (int i = 0; i < 100000; ++i) table->addChild();
    auto result = walkWindow(ax, ax.applicationElement(7), window);
    EXPECT_EQ(result.visited, 5000);
    // The limit on visits alone would not catch a full fetch; this shows that children are
    // requested in portions that fit what is left of the budget.
    EXPECT_LE(ax.childrenRead(), 5001u);
}

TEST_F(TreeWalkerTest, AHungElementEndsTheWalkAtItsFirstTimeOut) {
    auto [app, window] = addApp(ax, 7, "Window");
    add(window, "AXStaticText", "before_hung.md");
    add(window, "AXGroup", "Stuck")->setHung(true);
    // None of these later siblings may be asked once the stuck element has timed out, or each
    // request could cost another wait.
    for (int i = 0; i < 1000; ++i) add(window, "AXStaticText", "after" + std::to_string(i) + ".md");
    LogCapture log;
    auto vocabulary = walk();
    ASSERT_TRUE(vocabulary);
    EXPECT_EQ(vocabulary->filenames, (std::set<std::string>{"before_hung.md"}));
    // Exactly one timeout of 1.0 is spent. What was collected before it is still turned into a
    // vocabulary, so a stuck element shortens the result but does not discard it.
    EXPECT_DOUBLE_EQ(ax.elapsed(), 1.0);
    EXPECT_LT(ax.requestCount(), 40);
}

TEST_F(TreeWalkerTest, NoSecureTextInAnyEntry) {
    auto [app, window] = addApp(ax, 7, "Login");
    // The value is longer than 50 characters and contains a file name, so in an ordinary text
    // field it would qualify; the subrole set next is what keeps it out.
    auto password = add(window, "AXTextField", "Password", "hunter2_secret_value.md and more characters to be long enough");
    password->set(ax::subrole, std::string("AXSecureTextField"));
    auto vocabulary = walk();
    ASSERT_TRUE(vocabulary);
    for (const auto& e : entries()) EXPECT_EQ(e.text.find("hunter2"), std::string::npos);
    EXPECT_TRUE(vocabulary->filenames.empty());
}

TEST(PeopleContainer, Keywords) {
    // A keyword may be part of a longer label, as in participants (3) or users online.
    for (std::string_view t : {"members", "participants (3)", "people", "users online"}) EXPECT_TRUE(isPeopleContainer(t));
    // Matching is case-sensitive, so the caller must pass a label in lower case. The editor test
    // finds people under the title Members, so the walker does that conversion first.
    for (std::string_view t : {"channels", "Members"}) EXPECT_FALSE(isPeopleContainer(t));
}

}  // namespace
}  // namespace vocalet::AXTreeWalker
