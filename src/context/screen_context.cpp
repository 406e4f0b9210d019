/*
 * Takes a snapshot of where the user is typing and sorts it into a sub-context. A capture starts
 * from the front application, asks accessibility for the focused window, the focused element and
 * the titles above it, and hands the bundle identifier, role and titles to classifySubContext,
 * which matches keywords and reads nothing else. Both services may be null: without a workspace
 * the result is the bare placeholder environment, and without accessibility the bundle identifier
 * alone drives the classification. No result is kept between captures.
 */
#include "context/screen_context.h"

#include <algorithm>
#include <initializer_list>

#include "base/unicode.h"
#include "context/ax_functions.h"

namespace vocalet {

namespace {

bool contains(std::string_view text, std::string_view keyword) { return text.find(keyword) != std::string_view::npos; }

bool anyContains(std::string_view text, std::initializer_list<std::string_view> keywords) {
    return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return contains(text, k); });
}

bool anyTitleContains(const std::vector<std::string>& titles, std::initializer_list<std::string_view> keywords) {
    return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return anyContains(t, keywords); });
}

}  // namespace

ScreenContext::ScreenContext(std::shared_ptr<Workspace> workspace, std::shared_ptr<Accessibility> accessibility)
    : workspace_(std::move(workspace)), accessibility_(std::move(accessibility)) {}

// Starts from placeholders and overwrites what is known, so an application with a name but no
// bundle identifier still shows its name.
TranscriptionEnvironment ScreenContext::appOnly(const std::optional<RunningApplication>& app) {
    TranscriptionEnvironment environment;
    environment.appName = "Unknown";
    environment.focusedRole = "unknown";
    if (app) {
        environment.appBundleID = app->bundleIdentifier;
        if (!app->localizedName.empty()) environment.appName = app->localizedName;
    }
    return environment;
}

TranscriptionEnvironment ScreenContext::captureAppOnlyEnvironment() {
    return appOnly(workspace_ ? workspace_->frontmostApplication() : std::nullopt);
}

TranscriptionEnvironment ScreenContext::captureEnvironment() {
    return captureEnvironment(workspace_ ? workspace_->frontmostApplication() : std::nullopt);
}

TranscriptionEnvironment ScreenContext::captureEnvironment(const std::optional<RunningApplication>& app) {
    // The classifier chooses mainly by bundle identifier, so without one accessibility is not
    // asked at all.
    if (!app || app->bundleIdentifier.empty()) return appOnly(app);
    TranscriptionEnvironment environment;
    environment.appBundleID = app->bundleIdentifier;
    environment.appName = "Unknown";
    environment.focusedRole = "unknown";
    if (!app->localizedName.empty()) environment.appName = app->localizedName;
    std::vector<std::string> titles;
    if (accessibility_) {
        Accessibility& ax = *accessibility_;
        ElementRef application = ax.applicationElement(app->processIdentifier);
        if (application) {
            // Set before the first attribute is read, so the limit is already in force when the
            // application element is queried.
            ax.setMessagingTimeout(application, messagingTimeout);
            ElementRef focused = focusedUIElement(ax, application);
            if (ElementRef window = focusedWindow(ax, application))
                environment.windowTitle = readStringAttribute(ax, window, ax::title).value_or("");
            // Window and focus are read independently: a missing window leaves the title empty,
            // while a missing focus leaves the role "unknown" and skips the walk below.
            if (focused) environment.focusedRole = readStringAttribute(ax, focused, ax::role).value_or("unknown");
            ElementRef current = focused;
            // The walk begins at the parent, so the focused element's own title is not collected.
            // Untitled ancestors use up steps too, and the limit ends the walk even if the parent
            // chain is very deep or loops.
            for (int step = 0; current && step < maxAncestors; ++step) {
                current = elementAttribute(ax, current, ax::parent);
                if (!current) break;
                if (auto title = readStringAttribute(ax, current, ax::title)) titles.push_back(*title);
            }
        }
    }
    environment.subContext = classifySubContext(environment.appBundleID, environment.focusedRole, titles);
    return environment;
}

// The first matching branch decides, so the order of the tests is part of the result. For
// "com.microsoft.VSCode" with the titles "Chat" and "Terminal", the chat test comes first and
// gives ideChat.
SubContext ScreenContext::classifySubContext(std::string_view bundleID, std::string_view role,
                                             const std::vector<std::string>& ancestorTitles) {
    std::vector<std::string> titles;
    titles.reserve(ancestorTitles.size());
    // Titles are lower-cased once here, so title keywords below must be written in lower case. The
    // bundle identifier is compared as it stands, so its keywords need the exact case.
    for (const auto& t : ancestorTitles) titles.push_back(toLower(t));
    const bool textArea = role == "AXTextArea";
    const bool textField = role == "AXTextField";
    const bool textRole = textArea || textField;

    if (contains(bundleID, "VSCode") || contains(bundleID, "cursor") || bundleID.starts_with("com.todesktop.")) {
        if (anyTitleContains(titles, {"chat", "copilot", "ask", "agent"})) return SubContext::ideChat;
        if (anyTitleContains(titles, {"terminal", "console"})) return SubContext::ideTerminal;
        if (anyTitleContains(titles, {"search", "find"})) return SubContext::ideSearch;
        if (anyTitleContains(titles, {"commit", "source control", "git"})) return SubContext::ideGit;
        if (anyTitleContains(titles, {"debug"})) return SubContext::ideDebug;
        // With no telling title, only a text area counts as the editor; a single-line field falls
        // under ideOther.
        return textArea ? SubContext::ideEditor : SubContext::ideOther;
    }
    if (contains(bundleID, "slack")) {
        // The role is tested before the titles here, unlike in the editor branches: a thread title
        // alone does not make a message field.
        if (!textRole) return SubContext::other;
        return anyTitleContains(titles, {"thread"}) ? SubContext::slackThread : SubContext::slackMessage;
    }
    if (anyContains(bundleID, {"Discord", "discord"})) return textRole ? SubContext::discordMessage : SubContext::other;
    if (anyContains(bundleID, {"Safari", "Chrome", "Firefox", "Arc", "Brave"})) {
        // Only a single-line field can be the address bar; a text area is page input whatever the
        // titles say.
        if (textField)
            return anyTitleContains(titles, {"address", "url", "location"}) ? SubContext::browserAddressBar
                                                                             : SubContext::browserTextInput;
        return textArea ? SubContext::browserTextInput : SubContext::browserOther;
    }
    if (anyContains(bundleID, {"ghostty", "Terminal", "iterm2", "Alacritty", "kitty", "warp"})) return SubContext::terminal;
    if (contains(bundleID, "Xcode") || bundleID.starts_with("com.apple.dt.")) {
        if (anyTitleContains(titles, {"console", "debug"})) return SubContext::xcodeConsole;
        return textArea ? SubContext::xcodeEditor : SubContext::xcodeOther;
    }
    if (anyContains(bundleID, {"MobileSMS", "telegram", "whatsapp", "teams"}))
        return textRole ? SubContext::chatInput : SubContext::other;
    // Applications matched by no branch are judged by role alone.
    return textRole ? SubContext::textInput : SubContext::other;
}

}  // namespace vocalet
