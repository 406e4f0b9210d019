/*
 * Maps each sub-context to its raw string and its transcription context through one constant
 * table, built on first use. Lookups by enum value index straight into the table, while the lookup
 * by raw string scans the rows and gives nothing for an unknown name. Raw strings are returned by
 * reference into the table, which lasts until the program ends.
 */
#include "text/sub_context.h"

namespace vocalet {
namespace {

struct Entry {
    SubContext subContext;
    std::string raw;
    TranscriptionContext context;
};

const std::array<Entry, subContextCount>& table() {
    using C = TranscriptionContext;
    // Row i must hold the enum case with value i. A new case needs its row at the same position
    // and a larger subContextCount; rows left out at the end would be filled with empty entries
    // without a compile error.
    static const std::array<Entry, subContextCount> entries{{
        {SubContext::ideEditor, "ide-editor", C::code},
        {SubContext::ideChat, "ide-chat", C::chat},
        {SubContext::ideTerminal, "ide-terminal", C::code},
        {SubContext::ideSearch, "ide-search", C::code},
        {SubContext::ideGit, "ide-git", C::prose},
        {SubContext::ideDebug, "ide-debug", C::code},
        {SubContext::ideOther, "ide-other", C::code},
        {SubContext::slackMessage, "slack-message", C::chat},
        {SubContext::slackThread, "slack-thread", C::chat},
        {SubContext::discordMessage, "discord-message", C::chat},
        {SubContext::chatInput, "chat-input", C::chat},
        {SubContext::browserAddressBar, "browser-address-bar", C::prose},
        {SubContext::browserTextInput, "browser-text-input", C::prose},
        {SubContext::browserOther, "browser-other", C::prose},
        {SubContext::terminal, "terminal", C::code},
        {SubContext::xcodeEditor, "xcode-editor", C::code},
        {SubContext::xcodeConsole, "xcode-console", C::code},
        {SubContext::xcodeOther, "xcode-other", C::code},
        {SubContext::textInput, "text-input", C::prose},
        {SubContext::other, "other", C::prose},
    }};
    return entries;
}

// There is no range check: s must be one of the named cases.
const Entry& entry(SubContext s) { return table()[static_cast<size_t>(s)]; }

}  // namespace

const std::array<SubContext, subContextCount>& allSubContexts() {
    static const std::array<SubContext, subContextCount> all = [] {
        std::array<SubContext, subContextCount> a{};
        for (size_t i = 0; i < subContextCount; ++i) a[i] = table()[i].subContext;
        return a;
    }();
    return all;
}

const std::string& rawValue(SubContext subContext) { return entry(subContext).raw; }

std::optional<SubContext> subContextFromRawValue(std::string_view raw) {
    // The comparison is exact, so "IDE-Editor" finds nothing.
    for (const auto& e : table())
        if (e.raw == raw) return e.subContext;
    return std::nullopt;
}

TranscriptionContext transcriptionContext(SubContext subContext) { return entry(subContext).context; }

}  // namespace vocalet
