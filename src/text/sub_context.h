#pragma once
// The twenty kinds of focused field, in their fixed order. Each maps to a
// transcription context; its raw value also names a rule in context_rules.json.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "text/transcription_context.h"

namespace vocalet {

enum class SubContext {
    ideEditor,
    ideChat,
    ideTerminal,
    ideSearch,
    ideGit,
    ideDebug,
    ideOther,
    slackMessage,
    slackThread,
    discordMessage,
    chatInput,
    browserAddressBar,
    browserTextInput,
    browserOther,
    terminal,
    xcodeEditor,
    xcodeConsole,
    xcodeOther,
    textInput,
    other,
};

constexpr size_t subContextCount = 20;

// Every sub-context in case order.
const std::array<SubContext, subContextCount>& allSubContexts();
// Kebab-case raw value: "ide-editor", "browser-address-bar", ...
const std::string& rawValue(SubContext subContext);
std::optional<SubContext> subContextFromRawValue(std::string_view raw);
// The transcription context of a sub-context ("ide-git" is prose, "terminal" code, ...).
TranscriptionContext transcriptionContext(SubContext subContext);

}  // namespace vocalet
