/*
 * Exercises the cloud refiner end to end against a local HTTP server, and its static helpers
 * directly. A refinement checks its settings, builds a chat-completions body from the system
 * prompt and the dictation, posts it, then cleans and judges the reply. The rule behind most of
 * the failure cases is that the caller gets its own text back together with an error, so a
 * dictation is not lost. The fixture supplies a prompt file, a server and a request that passes
 * the checks; tests change one thing at a time from there.
 */
#include "refine/cloud_refiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/background_pool.h"
#include "base/log.h"
#include "platform/asset_crypto.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::TempDir;

constexpr const char* kPath = "/v1/chat/completions";
constexpr const char* kKey = "sk-test-123456";
constexpr const char* kPrompt = "You polish dictated text.";

// A chat-completions reply with the given content (and usage when given).
std::string completion(const json& content, const json& usage = nullptr, const char* finishReason = "stop") {
    // The content is taken as JSON rather than as a string so that a test can also build a reply
    // whose content has the wrong type, such as the number 42.
    json body = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"choices",
                  {{{"index", 0},
                    {"message", {{"role", "assistant"}, {"content", content}}},
                    {"finish_reason", finishReason}}}}};
    // A null usage leaves the key out altogether, which is the case of a provider that reports no
    // usage, as opposed to one that reports zeros.
    if (!usage.is_null()) body["usage"] = usage;
    return body.dump();
}

void reply(httplib::Response& res, int status, const std::string& body,
           const char* contentType = "application/json") {
    res.status = status;
    res.set_content(body, contentType);
}

class CloudRefinerTest : public ::testing::Test {
protected:
    // A refiner without a prompt gives up before it sends anything, so the file has to exist
    // before a test builds its refiner.
    CloudRefinerTest() { resources.write("DefaultConfig/system_prompt.txt", kPrompt); }

    // Builds a refiner whose two time-outs are the same value, so the one argument bounds the
    // whole request. The directory and the OpenRouter host are filled in only when the test left
    // them empty, which lets a test pass its own. The default host cannot match the local
    // server's, so OpenRouter's extra headers stay off unless a test asks for them.
    CloudRefiner makeRefiner(double timeout = 5, CloudRefinerOptions options = {}) const {
        options.timeoutSeconds = timeout;
        options.totalTimeoutSeconds = timeout;
        if (options.resourcesDirectory.empty()) options.resourcesDirectory = resources.path();
        if (options.openRouterHost.empty()) options.openRouterHost = "openrouter.invalid";
        return CloudRefiner(makeHttpClient(), options);
    }

    // The baseline passes every check made before sending. Its raw text differs from the text, so
    // the message carries both, and the duration of 3.04 is there to show rounding to one decimal.
    CloudRefineRequest request(std::string text = "the meeting is at three thirty") const {
        CloudRefineRequest r;
        r.text = std::move(text);
        r.rawText = "um the meeting is at three thirty";
        r.context = TranscriptionContext::prose;
        r.subContext = "text-input";
        r.appName = "Notes";
        r.vocabularyTerms = {"Alice", "report.md"};
        r.durationSeconds = 3.04;
        r.emojiAllowed = true;
        r.apiKey = kKey;
        r.baseURL = server.url("/v1");
        r.model = "llama-3.3-70b-versatile";
        return r;
    }

    // The handler copies its arguments, because it runs on a later request when this call has long
    // returned. Tests that loop over cases call this again for each one and rely on the newest
    // answer being served.
    void answer(int status, std::string body, const char* contentType = "application/json") {
        server.post(kPath, [=](const httplib::Request&, httplib::Response& res) { reply(res, status, body, contentType); });
    }

    TempDir resources;
    HttpServer server;
};

TEST_F(CloudRefinerTest, SendsOneChatCompletionAndReturnsTheCleanedReply) {
    // The lead-in before the colon is there to be removed, which shows that refine passes the
    // reply through the cleaning step and not just the raw content.
    answer(200, completion("Here's the polished text: The meeting is at 3:30."));
    LogCapture log;
    RefineResult result = makeRefiner().refine(request());
    EXPECT_EQ(result.text, "The meeting is at 3:30.");
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_GE(result.latencyMs, 0);
    EXPECT_EQ(result.promptTokens, 0);
    EXPECT_EQ(result.completionTokens, 0);
    EXPECT_EQ(result.reasoningTokens, 0);
    // Without usage nothing is logged.
    EXPECT_FALSE(log.contains("CloudRefiner:")) << log.text();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, kPath);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_FALSE(sent.headers.count("X-Title"));
    EXPECT_FALSE(sent.headers.count("HTTP-Referer"));

    // The body's keys in this order, with these values.
    EXPECT_EQ(sent.body.rfind(R"({"model":"llama-3.3-70b-versatile","messages":[)", 0), 0u) << sent.body;
    // Key order had to be compared on the raw text: nlohmann::json keeps the keys of an object
    // sorted, so the parsed form no longer shows the order in which they were sent.
    json body = json::parse(sent.body);
    EXPECT_EQ(body["model"], "llama-3.3-70b-versatile");
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_EQ(body["stream"], false);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kPrompt}}));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The raw element appears because the raw text differs from the processed one, 3.04 seconds
    // are written as 3.0s, and there is no emoji attribute since emoji are allowed.
    EXPECT_EQ(body["messages"][1]["content"],
              "<input>\n"
              "  <context type=\"prose\" sub_context=\"text-input\" app=\"Notes\" />\n"
              "  <vocab>\n"
              "  <term>Alice</term>\n"
              "  <term>report.md</term>\n"
              "  </vocab>\n"
              "  <raw>um the meeting is at three thirty</raw>\n"
              "  <processed duration=\"3.0s\">the meeting is at three thirty</processed>\n"
              "</input>");
}

TEST_F(CloudRefinerTest, OpenRouterHeadersGoOnlyToTheOpenRouterHost) {
    answer(200, completion("The meeting is at 3:30."));
    CloudRefinerOptions options;
    options.openRouterHost = "127.0.0.1";  // the test server stands in for OpenRouter
    options.openRouterReferer = "https://example.test/vocalet";
    // The request still goes to the fixture's server; only the host name that counts as OpenRouter
    // has changed. That isolates the host comparison as the thing that switches the two headers
    // on.
    EXPECT_EQ(makeRefiner(5, options).refine(request()).error, std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.header("X-Title"), "Vocalet STT");
    EXPECT_EQ(sent.header("HTTP-Referer"), "https://example.test/vocalet");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
}

TEST(CloudRefinerDefaultsTest, OpenRouterIsRecognisedByTheHostOfItsBuildAddress) {
    // No options are given here, so the values below are the built-in defaults and not those of
    // the fixture.
    CloudRefiner refiner(makeHttpClient());
    EXPECT_EQ(refiner.options().openRouterHost, "openrouter.ai");
    EXPECT_FALSE(refiner.options().openRouterReferer.empty());
    EXPECT_EQ(refiner.options().timeoutSeconds, 15);
    EXPECT_EQ(refiner.options().totalTimeoutSeconds, 30);
    // The prompt of the source tree's resources.
    EXPECT_NE(refiner.systemPrompt().find("<input>"), std::string::npos);
    // Both strings are markup that userMessage writes. The prompt explains that format to the
    // model, so a change to the message layout needs a matching change in the prompt file.
    EXPECT_NE(refiner.systemPrompt().find("emoji=\"off\""), std::string::npos);
}

// Pins the message text byte for byte. An optional value that is absent drops its attribute, while
// an empty application name is still written as an empty attribute. The raw element is left out
// both when there is no raw text and when it equals the text. Durations are rounded, not cut:
// 12.96 becomes 13.0s and 3.04 becomes 3.0s.
TEST(CloudRefinerMessageTest, UserMessageLines) {
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::optional<std::string> raw;
        std::optional<std::string> app;
        bool emoji;
        std::optional<double> duration;
        TranscriptionContext context;
        const char* expected;
    };
    const Case cases[] = {
        {"no terms, raw equal to the text, empty app, no emoji", {}, "fix the bug", "", false, 3.04,
         TranscriptionContext::code,
         "<input>\n"
         "  <context type=\"code\" sub_context=\"ide-editor\" app=\"\" emoji=\"off\" />\n"
         "  <vocab>\n"
         "  <none/>\n"
         "  </vocab>\n"
         "  <processed duration=\"3.0s\">fix the bug</processed>\n"
         "</input>"},
        {"no raw, no app, no duration", {"Bob"}, std::nullopt, std::nullopt, true, std::nullopt,
         TranscriptionContext::chat,
         "<input>\n"
         "  <context type=\"chat\" sub_context=\"ide-editor\" />\n"
         "  <vocab>\n"
         "  <term>Bob</term>\n"
         "  </vocab>\n"
         "  <processed>fix the bug</processed>\n"
         "</input>"},
        {"raw differs; values go in as they are", {"<b>&\""}, "fix the the bug", "Text \"Editor\"", true, 12.96,
         TranscriptionContext::prose,
         "<input>\n"
         "  <context type=\"prose\" sub_context=\"ide-editor\" app=\"Text \"Editor\"\" />\n"
         "  <vocab>\n"
         "  <term><b>&\"</term>\n"
         "  </vocab>\n"
         "  <raw>fix the the bug</raw>\n"
         "  <processed duration=\"13.0s\">fix the bug</processed>\n"
         "</input>"},
    };
    for (const Case& c : cases) {
        // The text and the sub-context stay the same in each case, so a difference between two
        // expected messages comes from the fields listed in the table.
        CloudRefineRequest r;
        r.text = "fix the bug";
        r.rawText = c.raw;
        r.context = c.context;
        r.subContext = "ide-editor";
        r.appName = c.app;
        r.vocabularyTerms = c.terms;
        r.durationSeconds = c.duration;
        r.emojiAllowed = c.emoji;
        EXPECT_EQ(CloudRefiner::userMessage(r), c.expected) << c.name;
    }
}

// Providers report cached tokens under different keys, and the first three cases use one key each.
// Reasoning tokens are logged only when above zero. A count of the wrong type does not fail the
// refinement: "many" and 2.5 both read as 0, and 2.5 is not rounded to 2.
TEST_F(CloudRefinerTest, UsageGivesTheTokenCountsAndOneLogLine) {
    struct Case {
        const char* name;
        json usage;
        int prompt, completion, reasoning;
        const char* line;
    };
    const Case cases[] = {
        {"cached in prompt_tokens_details, with reasoning",
         {{"prompt_tokens", 120},
          {"completion_tokens", 15},
          {"prompt_tokens_details", {{"cached_tokens", 100}}},
          {"completion_tokens_details", {{"reasoning_tokens", 4}}}},
         120, 15, 4, " | prompt=120 cached=100 completion=15 reasoning=4 | model=llama-3.3-70b-versatile\n"},
        {"prompt_tokens_cached, reasoning 0 is not written",
         {{"prompt_tokens", 80},
          {"completion_tokens", 10},
          {"prompt_tokens_cached", 64},
          {"completion_tokens_details", {{"reasoning_tokens", 0}}}},
         80, 10, 0, " | prompt=80 cached=64 completion=10 | model=llama-3.3-70b-versatile\n"},
        {"prompt_cache_hit_tokens",
         {{"prompt_tokens", 50}, {"completion_tokens", 9}, {"prompt_cache_hit_tokens", 32}},
         50, 9, 0, " | prompt=50 cached=32 completion=9 | model=llama-3.3-70b-versatile\n"},
        {"counts that are not integers read as 0",
         {{"prompt_tokens", "many"}, {"completion_tokens", 2.5}},
         0, 0, 0, " | prompt=0 cached=0 completion=0 | model=llama-3.3-70b-versatile\n"},
    };
    for (const Case& c : cases) {
        answer(200, completion("The meeting is at 3:30.", c.usage));
        // Created anew for each case, so the check for exactly one line counts this refinement
        // alone.
        LogCapture log;
        RefineResult result = makeRefiner().refine(request());
        EXPECT_EQ(result.error, std::nullopt) << c.name;
        EXPECT_EQ(result.promptTokens, c.prompt) << c.name;
        EXPECT_EQ(result.completionTokens, c.completion) << c.name;
        EXPECT_EQ(result.reasoningTokens, c.reasoning) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.text();
        // The time differs from run to run, so the expected line is built from the result's own
        // latency; this also ties the logged number to the returned one.
        EXPECT_EQ(log.lines()[0], "CloudRefiner: " + std::to_string(result.latencyMs) + "ms" + c.line) << c.name;
    }
}

// Covers three stages of failure: a status other than 200, a 200 whose body cannot be used, and a
// readable reply that is rejected for its content. Token counts tell them apart. The first two
// stages give 0 even when the body has usage, as with the 201 case; the last keeps 40 and 7,
// because the reply was read in full before it was refused.
TEST_F(CloudRefinerTest, EveryFailedReplyKeepsTheInput) {
    // The page is longer than 200 characters on purpose, since the log quotes only the first 200
    // of a failed body.
    const std::string html = "<html><head><title>500 Internal Server Error</title></head><body>" +
                             std::string(300, 'x') + "</body></html>";
    // Ninety characters make the limit of one third easy to hit exactly: 29 x 3 = 87 is below 90
    // and is refused, 30 x 3 = 90 is accepted.
    const std::string input90(90, 'a');
    struct Case {
        const char* name;
        // Deferred in a function so that each answer is installed when its case runs; installing
        // them while the table is built would leave only the last one. The lambdas refer to html
        // and usage, which must therefore outlive the table.
        std::function<void()> setUp;
        std::string text;
        std::string error;  // a trailing '*' matches any rest
        int prompt, completion;
        std::string logged;  // empty: no log line
    };
    const json usage = {{"prompt_tokens", 40}, {"completion_tokens", 7}};
    std::vector<Case> cases = {
        {"401 with an error object",
         [&] { answer(401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})"); },
         "the meeting is at three thirty", "Invalid API Key", 0, 0,
         R"(CloudRefiner: Invalid API Key — {"error":{"message":"Invalid API Key","type":"invalid_request_error"}})"
         "\n"},
        {"429 with an error string", [&] { answer(429, R"({"error":"Rate limit reached"})"); },
         "the meeting is at three thirty", "Rate limit reached", 0, 0,
         "CloudRefiner: Rate limit reached — {\"error\":\"Rate limit reached\"}\n"},
        {"500 with an HTML page", [&] { answer(500, html, "text/html"); }, "the meeting is at three thirty",
         "HTTP 500", 0, 0, "CloudRefiner: HTTP 500 — " + html.substr(0, 200) + "\n"},
        {"201 is not success", [&] { answer(201, completion("The meeting is at 3:30.", usage)); },
         "the meeting is at three thirty", "HTTP 201", 0, 0, "*"},
        {"malformed JSON", [&] { answer(200, R"({"choices": [)"); }, "the meeting is at three thirty",
         "Failed to parse response", 0, 0, ""},
        {"no choices", [&] { answer(200, R"({"choices": [], "usage": {"prompt_tokens": 3}})"); },
         "the meeting is at three thirty", "Failed to parse response", 0, 0, ""},
        {"content that is not a string", [&] { answer(200, completion(42, usage)); },
         "the meeting is at three thirty", "Failed to parse response", 0, 0, ""},
        {"reply shorter than a third", [&] { answer(200, completion(std::string(29, 'b'), usage)); }, input90,
         "Response too short — kept original", 40, 7,
         "CloudRefiner: response too short (29 vs 90), keeping original\n"},
        {"a lone quote cleans to nothing", [&] { answer(200, completion("\"", usage)); }, "ok",
         "Response too short — kept original", 40, 7,
         "CloudRefiner: response too short (0 vs 2), keeping original\n"},
        {"reply cut off at the token limit",
         [&] { answer(200, completion("The meeting is at 3:30 and then", usage, "length")); },
         "the meeting is at three thirty", "Response truncated — kept original", 40, 7, "*"},
    };
    for (const Case& c : cases) {
        c.setUp();
        LogCapture log;
        CloudRefineRequest r = request(c.text);
        RefineResult result = makeRefiner().refine(r);
        // Compared with the case's input and not with the reply, which is the guarantee this test
        // exists for.
        EXPECT_EQ(result.text, c.text) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(*result.error, c.error) << c.name;
        EXPECT_EQ(result.promptTokens, c.prompt) << c.name;
        EXPECT_EQ(result.completionTokens, c.completion) << c.name;
        EXPECT_EQ(result.reasoningTokens, 0) << c.name;
        // Three ways to state the log: empty means that nothing may be logged, "*" means one line
        // with any wording, and other values must equal the whole captured text, newline included.
        if (c.logged.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.text();
        } else if (c.logged == "*") {
            EXPECT_EQ(log.lines().size(), 1u) << c.name << ": " << log.text();
        } else {
            EXPECT_EQ(log.text(), c.logged) << c.name;
        }
    }
    // 30 characters of 90 are enough.
    answer(200, completion(std::string(30, 'b'), usage));
    // The same input as the refused case with one more character in the reply, so the two together
    // fix the limit from both sides.
    RefineResult accepted = makeRefiner().refine(request(input90));
    EXPECT_EQ(accepted.error, std::nullopt);
    EXPECT_EQ(accepted.text, std::string(30, 'b'));
}

TEST_F(CloudRefinerTest, TransportFailuresKeepTheInputAndMeasureTheTime) {
    // Slower than the time-out.
    server.post(kPath, [](const httplib::Request&, httplib::Response& res) {
        // The server answers after 500 ms and the client gives up after 200 ms, so the reply that
        // is eventually written comes too late to be used.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reply(res, 200, completion("The meeting is at 3:30."));
    });
    RefineResult slow = makeRefiner(0.2).refine(request());
    EXPECT_EQ(slow.text, "the meeting is at three thirty");
    ASSERT_TRUE(slow.error);
    // The message quotes the measured time, so it has to agree with the latency in the same
    // result.
    EXPECT_EQ(*slow.error, "Request timed out (" + std::to_string(slow.latencyMs) + "ms)");
    // The lower bound sits under the 200 ms limit to leave room for timer differences. The upper
    // bound is the server's delay: staying below it shows that the refiner did not wait for the
    // reply.
    EXPECT_GE(slow.latencyMs, 150);
    EXPECT_LT(slow.latencyMs, 500);
    EXPECT_EQ(slow.promptTokens, 0);

    // Nobody listens on a closed server's port.
    std::string closed;
    {
        // The server lives only for this block, long enough to learn a port that was free a moment
        // ago; leaving the block closes it.
        HttpServer gone;
        closed = gone.url("/v1");
    }
    CloudRefineRequest r = request();
    r.baseURL = closed;
    RefineResult refused = makeRefiner().refine(r);
    EXPECT_EQ(refused.text, r.text);
    ASSERT_TRUE(refused.error);
    // Only the beginning is compared, because the number in the parentheses varies with the time
    // taken.
    EXPECT_EQ(refused.error->rfind("Could not connect to the server (", 0), 0u) << *refused.error;
    EXPECT_GE(refused.latencyMs, 0);
}

TEST_F(CloudRefinerTest, ChecksThatSendNothing) {
    answer(200, completion("The meeting is at 3:30."));
    struct Case {
        const char* name;
        std::function<void(CloudRefineRequest&)> change;
        std::string error;  // a trailing '*' matches any rest
    };
    const std::vector<Case> cases = {
        {"empty key", [](CloudRefineRequest& r) { r.apiKey.clear(); }, "API key not configured"},
        {"empty model", [](CloudRefineRequest& r) { r.model.clear(); }, "Model not configured"},
        {"empty key before empty model",
         [](CloudRefineRequest& r) {
             r.apiKey.clear();
             r.model.clear();
         },
         "API key not configured"},
        {"address with a space", [](CloudRefineRequest& r) { r.baseURL = "https://exa mple.com/v1"; },
         "Invalid base URL"},
        {"no scheme", [](CloudRefineRequest& r) { r.baseURL = "api.example.com/v1"; }, "Invalid base URL"},
        {"invalid before plain http", [](CloudRefineRequest& r) { r.baseURL = "http://exa mple.com/v1"; },
         "Invalid base URL"},
        {"plain http elsewhere", [](CloudRefineRequest& r) { r.baseURL = "http://example.invalid/v1"; },
         "Base URL must use https (http only for localhost)"},
        {"plain http on the local network", [](CloudRefineRequest& r) { r.baseURL = "http://192.168.1.5:8000/v1"; },
         "Base URL must use https (http only for localhost)"},
        {"another scheme", [](CloudRefineRequest& r) { r.baseURL = "ftp://127.0.0.1/v1"; },
         "Base URL must use https (http only for localhost)"},
        {"invalid UTF-8", [](CloudRefineRequest& r) { r.text = "caf\xe9 au lait"; },
         "Failed to serialize request: *"},
    };
    // One refiner serves all the cases, so a refused request must leave nothing behind that
    // affects the next.
    CloudRefiner refiner = makeRefiner();
    for (const Case& c : cases) {
        CloudRefineRequest r = request();
        c.change(r);
        RefineResult result = refiner.refine(r);
        // Also holds for the text with the lone byte 0xE9: it cannot be written as JSON, yet the
        // caller gets exactly those bytes back.
        EXPECT_EQ(result.text, r.text) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        // The serialization error ends with the JSON library's own wording, so only the part
        // before the star is compared.
        if (c.error.back() == '*')
            EXPECT_EQ(result.error->rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << *result.error;
        else
            EXPECT_EQ(*result.error, c.error) << c.name;
        // No request was made, so there is no time to report; the latency is exactly 0 and not
        // merely small.
        EXPECT_EQ(result.latencyMs, 0) << c.name;
        EXPECT_EQ(result.promptTokens + result.completionTokens + result.reasoningTokens, 0) << c.name;
    }
    // The server would have answered 200, so this count is what proves that the checks came before
    // the network.
    EXPECT_EQ(server.requests().size(), 0u);

    // An empty base URL goes to the client, which refuses the relative address.
    CloudRefineRequest empty = request();
    empty.baseURL.clear();
    RefineResult result = refiner.refine(empty);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("/chat/completions"), std::string::npos) << *result.error;
    EXPECT_EQ(server.requests().size(), 0u);

    // This machine is served over plain http by name and by address.
    for (const std::string& base : {"http://localhost:" + std::to_string(server.port()) + "/v1",
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"}) {
        CloudRefineRequest local = request();
        local.baseURL = base;
        EXPECT_EQ(refiner.refine(local).error, std::nullopt) << base;
    }
    // Both requests come from the loop just above, which means that nothing earlier in this test
    // reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(CloudRefinerAddressTest, SecureOrLoopback) {
    const std::pair<const char*, bool> cases[] = {
        {"https://api.groq.com/openai/v1/chat/completions", true},
        {"HTTPS://api.example.com/v1", true},
        {"http://localhost:8080/v1", true},
        {"http://LOCALHOST/v1", true},
        {"http://127.0.0.1:1234/v1", true},
        {"http://127.200.3.4/v1", true},
        {"http://[::1]:8000/v1", true},
        {"http://128.0.0.1/v1", false},
        {"http://localhost.example.com/v1", false},
        {"http://[::2]/v1", false},
        {"http://10.0.0.2/v1", false},
        {"ws://localhost/v1", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(CloudRefiner::isSecureOrLoopback(url), expected) << url;
}

TEST_F(CloudRefinerTest, TheKeyIsRedactedInTheErrorAndTheLog) {
    // The reply repeats the key, as a provider's error may do, which would carry it into both the
    // message shown to the user and the log.
    answer(401, R"({"error":{"message":"Incorrect API key provided: sk-test-123456. You can find your key at ..."}})");
    LogCapture log;
    RefineResult result = makeRefiner().refine(request());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, "Incorrect API key provided: ***. You can find your key at ...");
    EXPECT_FALSE(log.contains(kKey)) << log.text();
    // The log line holds the message and then the quoted body, so the key has to be replaced in
    // both places.
    EXPECT_EQ(log.text(),
              "CloudRefiner: Incorrect API key provided: ***. You can find your key at ... — "
              R"({"error":{"message":"Incorrect API key provided: ***. You can find your key at ..."}})"
              "\n");

    // A key too short to search for is left alone (it would match ordinary words).
    answer(401, R"({"error":"bad key abc"})");
    CloudRefineRequest r = request();
    r.apiKey = "abc";
    // The key is three characters long and does occur in the message, yet the message comes back
    // unchanged.
    EXPECT_EQ(makeRefiner().refine(r).error, "bad key abc");
}

// A different port on the same address already counts as another server, so the key must not
// follow the redirect.
TEST_F(CloudRefinerTest, ARedirectToAnotherPortCarriesNoKey) {
    HttpServer other;
    other.post(kPath, [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, completion("The meeting is at 3:30."));
    });
    server.post(kPath, [&](const httplib::Request&, httplib::Response& res) {
        // Status 307 requires the client to repeat the same method and body, so the second server
        // can answer as if it had been asked directly.
        res.status = 307;
        res.set_header("Location", other.url(kPath));
    });
    RefineResult result = makeRefiner().refine(request());
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.text, "The meeting is at 3:30.");
    ASSERT_EQ(other.requests().size(), 1u);
    const auto moved = other.requests()[0];
    EXPECT_EQ(moved.method, "POST");
    // The key is dropped while Content-Type is kept: without the latter the new server could not
    // tell what the body is.
    EXPECT_FALSE(moved.headers.count("Authorization"));
    EXPECT_EQ(moved.header("Content-Type"), "application/json");
    // Shows that the first request did carry the key, so its absence above comes from the redirect
    // and not from a request that never had it.
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(CloudRefinerTest, AddressesAreFormedFromTheBaseURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1//", "https://api.example.com/v1//chat/completions"},
        {"", "/chat/completions"},
    };
    // At most one trailing slash is removed before the path is added. From "v1//" one slash
    // remains, and the added path brings its own, which gives "v1//chat/completions".
    for (const auto& [base, url] : cases) EXPECT_EQ(CloudRefiner::completionsURL(base), url) << base;

    answer(200, completion("The meeting is at 3:30."));
    CloudRefineRequest r = request();
    r.baseURL = server.url("/v1/");
    EXPECT_EQ(makeRefiner().refine(r).error, std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    // The same rule over the wire: a base ending in a slash reaches the usual path, not one with a
    // double slash.
    EXPECT_EQ(server.requests()[0].path, kPath);
}

// The steps build on each other. Lead-ins are removed repeatedly, so "Output: Result: Final text:"
// goes entirely. Then one matching pair of quotes is taken off, and the spaces inside it stay. In
// the case that combines them, the code fence becomes visible only after the lead-in and the
// quotes are gone. A trailing remark is cut only where it starts a line, so "A note:" and
// "Notebook" survive.
TEST(CloudRefinerCleanTest, CleanResponse) {
    const std::pair<const char*, const char*> cases[] = {
        {"  The text.\n", "The text."},
        {"Here's the polished text: Polished: The text.", "The text."},
        {"HERE IS THE CORRECTED TEXT:\n\nThe text.", "The text."},
        {"Output: Result: Final text: The text.", "The text."},
        {"Here's the refined text:The text.", "The text."},
        {"\"The text.\"", "The text."},
        {"'The text.'", "The text."},
        {"\" The text. \"", " The text. "},
        {"\"\"The text.\"\"", "\"The text.\""},
        {"\"", ""},
        {"\"The text.'", "\"The text.'"},
        {"```markdown\nThe text.\n```", "The text."},
        {"```\nThe text.```", "The text."},
        {"```The text.```", "```The text."},
        {"The text.\n\nNote: I fixed the punctuation.", "The text."},
        {"The text.\nnote: fixed.", "The text."},
        {"The text.\nObservation: none", "The text."},
        {"The text.\nComment: none", "The text."},
        {"The text.\nI noticed a typo.", "The text."},
        {"The text.\nThe provided text was fine.", "The text."},
        {"The text.\nThe text appears complete.", "The text."},
        {"Résumé ÉTÉ.\nNOTE: accents kept", "Résumé ÉTÉ."},
        {"A note: this stays.", "A note: this stays."},
        {"Polished: \"```\nThe text.\n```\"", "The text."},
        {"Keep the notes.\nNotebook is here", "Keep the notes.\nNotebook is here"},
    };
    // The input is printed on failure because the table has no names for its cases.
    for (const auto& [in, out] : cases) EXPECT_EQ(CloudRefiner::cleanResponse(in), out) << in;
}

TEST(CloudRefinerParseTest, ErrorMessageAndTokenFields) {
    EXPECT_EQ(CloudRefiner::errorMessage(R"({"error":{"message":"m"}})"), "m");
    EXPECT_EQ(CloudRefiner::errorMessage(R"({"error":"s"})"), "s");
    // A message that is not a string counts as no message, as do a missing error field and a body
    // that is not JSON; the caller then has the status to report instead.
    EXPECT_EQ(CloudRefiner::errorMessage(R"({"error":{"message":5}})"), std::nullopt);
    EXPECT_EQ(CloudRefiner::errorMessage(R"({"detail":"x"})"), std::nullopt);
    EXPECT_EQ(CloudRefiner::errorMessage("<html>"), std::nullopt);

    // A null pointer stands for a reply without usage, so callers need no check of their own.
    EXPECT_EQ(CloudRefiner::reasoningTokens(nullptr), 0);
    const json details = json::parse(R"({"completion_tokens_details":{"reasoning_tokens":9}})");
    EXPECT_EQ(CloudRefiner::reasoningTokens(&details), 9);
    const json noDetails = json::parse(R"({"completion_tokens":9})");
    EXPECT_EQ(CloudRefiner::reasoningTokens(&noDetails), 0);

    // The first field present wins.
    EXPECT_EQ(CloudRefiner::cachedTokens(json::parse(
                  R"({"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens_cached":2,"prompt_cache_hit_tokens":3})")),
              1);
    // An empty details object does not stop the search: what counts is whether cached_tokens
    // itself is there, so the later field supplies the 3.
    EXPECT_EQ(CloudRefiner::cachedTokens(json::parse(R"({"prompt_tokens_details":{},"prompt_cache_hit_tokens":3})")), 3);
    // Absent differs from 0 at this level, although the usage log line writes cached=0 when no
    // field is found.
    EXPECT_EQ(CloudRefiner::cachedTokens(json::parse(R"({"prompt_tokens":3})")), std::nullopt);
}

// The encrypted file is preferred, and the plain one is used when it is missing or does not open.
// Data sealed for another purpose counts as not opening, just like damaged data. A plain file that
// is not valid UTF-8 is treated as if there were none.
TEST(CloudRefinerPromptTest, EncryptedPromptFirstThenPlainThenNone) {
    const std::string sealed = encryptData("sealed prompt", AssetPurpose::config);
    struct Case {
        const char* name;
        std::optional<std::string> encrypted, plain;
        const char* prompt;
    };
    const Case cases[] = {
        {"both", sealed, "plain prompt", "sealed prompt"},
        {"only plain", std::nullopt, "plain prompt", "plain prompt"},
        {"sealed for models", encryptData("model key", AssetPurpose::model), "plain prompt", "plain prompt"},
        {"damaged", std::string(20, 'x'), "plain prompt", "plain prompt"},
        {"only sealed", sealed, std::nullopt, "sealed prompt"},
        {"plain not UTF-8", std::nullopt, "caf\xe9", ""},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A file is written only when the case has a value, so an empty optional means a missing
        // file and not an empty one.
        if (c.encrypted) dir.write("EncryptedConfig/system_prompt.txt.enc", *c.encrypted);
        if (c.plain) dir.write("DefaultConfig/system_prompt.txt", *c.plain);
        LogCapture log;
        CloudRefinerOptions options;
        options.resourcesDirectory = dir.path();
        CloudRefiner refiner(makeHttpClient(), options);
        EXPECT_EQ(refiner.systemPrompt(), c.prompt) << c.name;
        if (std::string(c.prompt).empty()) {
            EXPECT_EQ(log.text(), "CloudRefiner: system_prompt.txt not found in bundle\n") << c.name;
            // Key, model and address are all valid here, which leaves the missing prompt as the
            // only reason to refuse. The request stops before the network, hence the latency of 0.
            CloudRefineRequest r;
            r.text = "hello";
            r.apiKey = kKey;
            r.model = "m";
            r.baseURL = "https://api.example.com/v1";
            RefineResult result = refiner.refine(r);
            EXPECT_EQ(result.text, "hello");
            EXPECT_EQ(result.error, "System prompt not loaded") << c.name;
            EXPECT_EQ(result.latencyMs, 0);
        } else {
            // Falling back from an unusable encrypted file to the plain one is silent; only the
            // lack of both is logged.
            EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.text();
        }
    }
}

TEST_F(CloudRefinerTest, RefinementsMayRunAtOnceOnThePool) {
    // The number of requests being handled now, and the highest number seen at once. Handlers may
    // run on several threads, so both are atomic.
    std::atomic<int> inFlight{0}, most{0};
    server.post(kPath, [&](const httplib::Request& req, httplib::Response& res) {
        int now = ++inFlight;
        // Raises the maximum without a lock. When another thread changes it first, the failed
        // exchange reloads seen and the condition is tested again: with now = 3, a stored 2 leads
        // to another try, while a stored 4 ends the loop.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps each request open long enough for the others to arrive; without the pause they
        // could be served one after another even if the client sent them together.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inFlight;
        // Echo the dictation back, so each caller can tell its own reply.
        std::string user = json::parse(req.body)["messages"][1]["content"];
        // Skips to the end of the opening tag instead of assuming its length, because the tag
        // carries a duration attribute. The text starts one character after the closing bracket.
        size_t start = user.find("<processed") , open = user.find('>', start) + 1;
        reply(res, 200, completion(user.substr(open, user.find("</processed>") - open)));
    });
    BackgroundPool pool(4);
    // One const refiner is shared by all the tasks, so refining must not change its state. It is
    // declared after the pool and so is destroyed before it, which is why the results are
    // collected first.
    const CloudRefiner refiner = makeRefiner();
    std::vector<std::future<RefineResult>> results;
    for (int i = 0; i < 4; ++i) results.push_back(refiner.refineAsync(request("dictation number " + std::to_string(i)), &pool));
    for (int i = 0; i < 4; ++i) {
        RefineResult result = results[i].get();
        EXPECT_EQ(result.error, std::nullopt);
        // Each dictation has its own number, so a reply delivered to the wrong caller would show
        // up here.
        EXPECT_EQ(result.text, "dictation number " + std::to_string(i));
    }
    // Asks only for some overlap and not for all four at once, since the scheduling of threads is
    // not fixed.
    EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace vocalet
