#include "context/ax_tree_walker.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log.h"
#include "base/unicode.h"
#include "context/ax_functions.h"
#include "context/text_shape.h"

namespace vocalet::AXTreeWalker {

namespace {

constexpr std::string_view kLogPrefix = "AXTreeWalker";
constexpr size_t kMaxValueCharacters = 10000;
constexpr size_t kMinValueUtf16 = 51;

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The last 10,000 characters of a text.
std::string tail(std::string value) {
    if (value.size() <= kMaxValueCharacters) return value;
    bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return value.substr(value.size() - kMaxValueCharacters);
    // A character takes at most a few code points in practice; look at enough
    // bytes from the end, starting at a code point boundary.
    size_t from = value.size() > kMaxValueCharacters * 16 ? value.size() - kMaxValueCharacters * 16 : 0;
    while (from > 0 && (static_cast<unsigned char>(value[from]) & 0xC0) == 0x80) ++from;
    auto clusters = graphemes(std::string_view(value).substr(from));
    if (clusters.size() <= kMaxValueCharacters && from == 0) return value;
    std::string out;
    for (size_t i = clusters.size() > kMaxValueCharacters ? clusters.size() - kMaxValueCharacters : 0;
         i < clusters.size(); ++i)
        out += clusters[i];
    return out;
}

std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // Other Unicode white space and line separators.
    while (!text.empty()) {
        auto first = firstCharacter(text);
        auto scalar = firstUnicodeScalar(first);
        if (!scalar || !isWhitespace(*scalar)) break;
        text.remove_prefix(first.size());
    }
    while (!text.empty()) {
        auto last = lastCharacter(text);
        auto scalar = firstUnicodeScalar(last);
        if (!scalar || !isWhitespace(*scalar)) break;
        text.remove_suffix(last.size());
    }
    return text;
}

void collectFilenames(std::string_view text, std::set<std::string>& filenames) {
    if (text.find('/') == std::string_view::npos && text.find('.') == std::string_view::npos) return;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trimmed(text.substr(start, end - start));
        size_t dot = piece.rfind('.');
        if (dot != std::string_view::npos) {
            std::string extension = lowerCased(piece.substr(dot + 1));
            if (fileExtensions().count(extension)) {
                size_t length = characterCount(piece);
                if (length >= 3 && length <= 99) filenames.emplace(piece);
            }
        }
        start = end + 1;
    }
}

// What an element's ancestors tell, worked out once for all children of a parent.
struct Ancestry {
    bool underStatus = false;  // some ancestor title contains "status"
    bool underPeople = false;  // some ancestor title names a list of people
};

struct Pending {
    ElementRef element;
    Ancestry ancestry;
};

}  // namespace

bool isPeopleContainer(std::string_view title) {
    for (std::string_view keyword : {"member", "participant", "people", "user"})
        if (title.find(keyword) != std::string_view::npos) return true;
    return false;
}

WalkResult walkWindow(Accessibility& ax, const ElementRef& application, const ElementRef& window) {
    WalkResult result;
    result.windowTitle = readStringAttribute(ax, window, ax::title).value_or("");
    // About one entry an element: one allocation instead of a series of copies.
    result.entries.reserve(static_cast<size_t>(nodeBudget));
    std::vector<Pending> stack;
    stack.push_back({window, Ancestry{}});
    while (!stack.empty()) {
        Pending pending = std::move(stack.back());
        stack.pop_back();
        if (result.visited >= nodeBudget) break;
        // The first time-out ends the walk: the rest would only count as absent.
        if (ax.hasTimedOut(application)) break;
        const ElementRef& element = pending.element;
        const Ancestry& ancestry = pending.ancestry;

        std::string role = readStringAttribute(ax, element, ax::role).value_or("unknown");
        auto title = readStringAttribute(ax, element, ax::title);
        auto subrole = readStringAttribute(ax, element, ax::subrole);
        // A secure field's text never enters the vocabulary, whatever a toolkit hands over.
        std::optional<std::string> value;
        if (subrole != axrole::secureTextField) value = readStringAttribute(ax, element, ax::value);
        size_t titleLength = title ? characterCount(*title) : 0;
        ++result.visited;

        if (title && !title->empty()) collectFilenames(*title, result.filenames);
        if (value && !value->empty()) collectFilenames(*value, result.filenames);

        if (title) {
            size_t length = titleLength;
            if (ancestry.underStatus && length >= 1 && length <= 49 && title->find(' ') == std::string::npos)
                result.branches.insert(*title);
            if (ancestry.underPeople && length >= 2 && length <= 49) result.people.insert(*title);
        }

        // A title that becomes an entry moves there; the children's ancestor title is read back from it.
        const std::string* titleText = title ? &*title : nullptr;
        size_t titleEntry = SIZE_MAX;
        if (title && titleLength > 2) {
            titleEntry = result.entries.size();
            result.entries.push_back({std::move(*title), role});
        }
        if (value && !value->empty() && utf16Length(*value) >= kMinValueUtf16)
            result.entries.push_back({tail(std::move(*value)), role});

        if (role == axrole::scrollArea) {
            auto contents = readElementArrayAttribute(ax, element, ax::contents).value_or(std::vector<ElementRef>{});
            for (const auto& content : contents) {
                auto contentRole = readStringAttribute(ax, content, ax::role);
                if (contentRole != axrole::textArea && contentRole != axrole::webArea) continue;
                auto contentValue = readStringAttribute(ax, content, ax::value);
                if (contentValue && utf16Length(*contentValue) >= kMinValueUtf16)
                    result.entries.push_back({tail(std::move(*contentValue)), *contentRole});
            }
        }

        if (subrole == axrole::tabPanel && readBoolAttribute(ax, element, ax::selected) == false) continue;
        // Only as many children as could still be visited are read.
        auto children = ax.children(element, static_cast<size_t>(nodeBudget - result.visited));
        if (!children || children->empty()) continue;
        // The children's ancestors are this element's, followed by its own title lower-cased.
        Ancestry childAncestry = ancestry;
        if (titleEntry != SIZE_MAX) titleText = &result.entries[titleEntry].text;
        if (titleText && !titleText->empty()) {
            std::string lower = lowerCased(*titleText);
            childAncestry.underStatus = childAncestry.underStatus || lower.find("status") != std::string::npos;
            childAncestry.underPeople = childAncestry.underPeople || isPeopleContainer(lower);
        }
        for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back({*it, childAncestry});
    }
    return result;
}

namespace {

// The walk with the spell checker taken only once there is something to check:
// the shared one loads its dictionaries on first use.
std::shared_ptr<const DynamicVocabulary> build(Accessibility& ax, pid_t pid, const std::string& bundleID,
                                               const std::function<const SpellChecker&()>& checker) {
    ElementRef application = ax.applicationElement(pid);
    if (!application) return nullptr;
    bool manual = false;
    if (bundleID.find("thebrowser") != std::string::npos || bundleID.find("arc") != std::string::npos) {
        manual = ax.setAttributeValue(application, ax::manualAccessibility, true);
        ax.setMessagingTimeout(application, manualAccessibilityTimeout);
    } else {
        ax.setMessagingTimeout(application, messagingTimeout);
    }
    std::shared_ptr<DynamicVocabulary> vocabulary;
    if (ElementRef window = focusedWindow(ax, application)) {
        WalkResult walk = walkWindow(ax, application, window);
        Classification classes =
            classifyWords(walk.entries, std::move(walk.filenames), std::move(walk.people), checker());
        logLine(kLogPrefix, bundleID + " \u2014 " + std::to_string(classes.filenames.size()) + " files, " +
                                std::to_string(classes.people.size()) + " people, " +
                                std::to_string(classes.identifiers.size()) + " identifiers (" +
                                std::to_string(walk.visited) + " nodes, " + std::to_string(walk.entries.size()) +
                                " entries, " + std::to_string(classes.scored) + " scored)");
        vocabulary = std::make_shared<DynamicVocabulary>();
        vocabulary->compiled = std::make_shared<const CompiledDictionary>(
            compileMultiWord(classes.filenames, classes.people, classes.identifiers, walk.branches));
        vocabulary->filenames = std::move(classes.filenames);
        vocabulary->people = std::move(classes.people);
        vocabulary->identifiers = std::move(classes.identifiers);
        vocabulary->branches = std::move(walk.branches);
        vocabulary->timestamp = std::chrono::system_clock::now();
        vocabulary->appBundleID = bundleID;
        vocabulary->windowTitle = std::move(walk.windowTitle);
    }
    if (manual) ax.setAttributeValue(application, ax::manualAccessibility, false);
    return vocabulary;
}

}  // namespace

std::shared_ptr<const DynamicVocabulary> buildDynamicVocabulary(Accessibility& accessibility, pid_t pid,
                                                                const std::string& bundleID) {
    std::shared_ptr<const SpellChecker> shared;
    return build(accessibility, pid, bundleID, [&]() -> const SpellChecker& {
        shared = SpellChecker::shared();
        return *shared;
    });
}

std::shared_ptr<const DynamicVocabulary> buildDynamicVocabulary(Accessibility& accessibility, pid_t pid,
                                                                const std::string& bundleID,
                                                                const SpellChecker& checker) {
    return build(accessibility, pid, bundleID, [&]() -> const SpellChecker& { return checker; });
}

}  // namespace vocalet::AXTreeWalker
