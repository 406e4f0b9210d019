#pragma once
// Polishes a finished transcript with a large language model of the user's
// chat-completions provider (OpenAI-compatible). One request per dictation: a fixed
// system prompt and a user message describing the dictation; the reply is cleaned of
// the commentary models tend to add and accepted only when it is not much shorter than
// the input. It never throws: every failure returns the input text with a one-line
// message for the settings page.
//
// A CloudRefiner is immutable after construction: refine() blocks on the calling
// thread and may run on several threads at once.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.h"
#include "text/transcription_context.h"

namespace vocalet {

class BackgroundPool;

// The outcome of one refinement.
struct RefineResult {
    // The accepted reply, or the input text unchanged.
    std::string text;
    // Milliseconds from just before the request was sent until it completed or failed;
    // 0 when nothing was sent.
    int latencyMs = 0;
    // None on success, else a one-line message for the settings page.
    std::optional<std::string> error;
    int promptTokens = 0;
    int completionTokens = 0;
    int reasoningTokens = 0;
};

// What one dictation hands to the refiner.
struct CloudRefineRequest {
    std::string text;                       // the transcript after grammar correction
    std::optional<std::string> rawText;     // as speech recognition produced it
    TranscriptionContext context = TranscriptionContext::prose;
    std::string subContext;                 // the focused field's sub-context raw value
    std::optional<std::string> appName;     // the front application's name
    std::vector<std::string> vocabularyTerms;
    std::optional<double> durationSeconds;  // the recording's length
    bool emojiAllowed = true;
    std::string apiKey;
    std::string baseURL;
    std::string model;
};

struct CloudRefinerOptions {
    // Connecting, or a pause in the reply, may last this long.
    double timeoutSeconds = 15;
    // The whole request may take at most this long.
    double totalTimeoutSeconds = 30;
    // Where EncryptedConfig/ and DefaultConfig/ are looked up; empty = resourcesDirectory().
    std::filesystem::path resourcesDirectory;
    // The host that marks the OpenRouter service in a base URL (a substring test);
    // empty = the host of the build's OpenRouter address.
    std::string openRouterHost;
    // Sent to OpenRouter as "HTTP-Referer"; empty = the build's product address.
    std::string openRouterReferer;
};

class CloudRefiner {
public:
    // Loads the system prompt; never fails (a missing prompt is logged and every
    // refine then answers "System prompt not loaded").
    explicit CloudRefiner(std::shared_ptr<HttpClient> client = HttpClient::shared(),
                          CloudRefinerOptions options = {});

    RefineResult refine(const CloudRefineRequest& request) const;
    // The same on a worker of the pool (the shared pool when none is given). The refiner
    // must outlive the future.
    std::future<RefineResult> refineAsync(CloudRefineRequest request, BackgroundPool* pool = nullptr) const;

    const std::string& systemPrompt() const { return systemPrompt_; }
    const CloudRefinerOptions& options() const { return options_; }

    // The user message of a request (lines joined by line feeds, no final one).
    static std::string userMessage(const CloudRefineRequest& request);
    // The chat-completions address for a base URL: one trailing "/" removed, then
    // "/chat/completions".
    static std::string completionsURL(std::string_view baseURL);
    // Strips lead-ins, wrapping quotes, code fences and trailing notes from a reply.
    static std::string cleanResponse(std::string_view reply);
    // The service's message in an error body ("error" as an object with "message", or
    // as a string), or none.
    static std::optional<std::string> errorMessage(std::string_view body);
    // usage → completion_tokens_details → reasoning_tokens, 0 when missing.
    static int reasoningTokens(const nlohmann::json* usage);
    // usage → prompt_tokens_details → cached_tokens, else prompt_tokens_cached, else
    // prompt_cache_hit_tokens; none when all are missing.
    static std::optional<int> cachedTokens(const nlohmann::json& usage);
    // True when the address may carry a key: https, or http to this machine
    // (localhost, 127.0.0.0/8, [::1]).
    static bool isSecureOrLoopback(std::string_view url);

private:
    std::shared_ptr<HttpClient> client_;
    CloudRefinerOptions options_;
    std::string systemPrompt_;
};

}  // namespace vocalet
