/*
 * Sends a dictated text to a chat-completion service and returns the polished version, or the
 * original text with an error. The constructor loads the system prompt once; refine then checks
 * the settings, builds and sends the JSON request, reads the reply and its token counts, cleans
 * the reply and decides whether it may replace the original. Failures that refine detects come
 * back in the result rather than as exceptions, and their messages first have the API key blanked
 * out. The asynchronous form runs the same method on a background pool.
 */
#include "refine/cloud_refiner.h"
#include "base/json.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unicode/utf8.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/background_pool.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "build_settings.h"
#include "platform/asset_crypto.h"

namespace vocalet {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "CloudRefiner";
// A key shorter than this is not searched for in texts we show or log: it would
// match ordinary words.
constexpr size_t kShortestRedactedKey = 8;
// The error body's start that goes into the log, in characters.
constexpr size_t kLoggedBodyCharacters = 200;

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves `i` past the sequence and sets `c` negative when it is ill-formed. An
        // empty text counts as valid.
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Trims white space and line breaks at both ends (code-point classes).
std::string trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        // An ill-formed byte ends the trimming and is kept, here and at the other end.
        if (c < 0 || !isWhitespace(static_cast<char32_t>(c))) break;
        start = next;
    }
    int32_t end = n;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        // `start` is the lower bound, so the backward step never enters what was trimmed at the
        // front; a text of white space alone ends up empty.
        U8_PREV(p, start, prev, c);
        if (c < 0 || !isWhitespace(static_cast<char32_t>(c))) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// Gives an empty string when `first` is at or past the end.
std::string joinFrom(const std::vector<std::string>& pieces, size_t first) {
    std::string out;
    for (size_t i = first; i < pieces.size(); ++i) out += pieces[i];
    return out;
}

// substr stops at the end of `s`, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An integer member of a JSON object; none when missing or not an integer.
std::optional<int> intMember(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library keeps unsigned and signed integers apart, so each is read in its own type.
    // Values beyond int are clamped, not wrapped: 3000000000 becomes INT_MAX.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
    }
    auto v = it->get<int64_t>();
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // An empty search text matches at every position, and the loop below would not end.
    if (what.empty()) return text;
    // The search goes on after the inserted text, so a replacement that contains `what` is not
    // replaced again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The first characters of a body for the log, or "unknown" when it is not UTF-8.
std::string bodyStart(std::string_view body) {
    if (!isValidUtf8(body)) return "unknown";
    // Enough bytes for the characters we keep, cut back to a code-point boundary.
    constexpr size_t kBytes = kLoggedBodyCharacters * 16;
    std::string_view head = body;
    if (head.size() > kBytes) {
        // 200 * 16 = 3200 bytes. While the byte at the cut is a continuation byte (bits 10), the
        // cut moves back, so a character that straddles it is left out whole.
        size_t cut = kBytes;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        head = body.substr(0, cut);
    }
    auto pieces = graphemes(head);
    std::string out;
    for (size_t i = 0; i < pieces.size() && i < kLoggedBodyCharacters; ++i) out += pieces[i];
    return out;
}

// Falls back to the build setting itself when it does not parse as a URL with a host, as with a
// bare host name.
std::string defaultOpenRouterHost() {
    auto parts = parseUrl(build::kCloudHostOpenRouter);
    return parts && !parts->host.empty() ? parts->host : std::string(build::kCloudHostOpenRouter);
}

}  // namespace

// A null client means the shared one, and empty options get their defaults before the prompt is
// looked for. Not finding a prompt does not throw: the object is still built, and refine reports
// the lack on each call.
CloudRefiner::CloudRefiner(std::shared_ptr<HttpClient> client, CloudRefinerOptions options)
    : client_(client ? std::move(client) : HttpClient::shared()), options_(std::move(options)) {
    if (options_.resourcesDirectory.empty()) options_.resourcesDirectory = resourcesDirectory();
    if (options_.openRouterHost.empty()) options_.openRouterHost = defaultOpenRouterHost();
    if (options_.openRouterReferer.empty()) options_.openRouterReferer = build::kOpenRouterReferer;

    // The shipped prompt is sealed; a development tree carries the plain one.
    const fs::path& dir = options_.resourcesDirectory;
    try {
        if (auto sealed = readFile(dir / "EncryptedConfig" / "system_prompt.txt.enc")) {
            std::string plain = decryptData(*sealed, AssetPurpose::config);
            // A decrypted prompt that is not UTF-8 is passed over like a damaged one, as it could
            // not be put into the JSON request.
            if (isValidUtf8(plain)) {
                systemPrompt_ = std::move(plain);
                return;
            }
        }
    } catch (const std::exception&) {
        // Damaged or sealed with other keys: the plain prompt takes its place.
    }
    auto plain = readFile(dir / "DefaultConfig" / "system_prompt.txt");
    if (plain && isValidUtf8(*plain)) {
        systemPrompt_ = std::move(*plain);
        return;
    }
    logLine(kLog, "system_prompt.txt not found in bundle");
}

std::string CloudRefiner::completionsURL(std::string_view baseURL) {
    std::string base(baseURL);
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

bool CloudRefiner::isSecureOrLoopback(std::string_view url) {
    auto parts = parseUrl(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    const std::string& host = parts->host;
    if (strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// Lays the request out as tagged lines: the context, the vocabulary, the raw text if it adds
// anything, and the text to polish. Optional attributes are left out rather than written empty.
std::string CloudRefiner::userMessage(const CloudRefineRequest& r) {
    std::string context = "  <context type=\"" + rawValue(r.context) + "\" sub_context=\"" + r.subContext + "\"";
    if (r.appName) context += " app=\"" + *r.appName + "\"";
    if (!r.emojiAllowed) context += " emoji=\"off\"";
    context += " />";

    std::vector<std::string> lines = {"<input>", context, "  <vocab>"};
    if (r.vocabularyTerms.empty()) {
        lines.emplace_back("  <none/>");
    } else {
        for (const std::string& term : r.vocabularyTerms) lines.push_back("  <term>" + term + "</term>");
    }
    lines.emplace_back("  </vocab>");
    // A raw text equal to the processed one is left out, so the model does not get the same words
    // twice.
    if (r.rawText && *r.rawText != r.text) lines.push_back("  <raw>" + *r.rawText + "</raw>");
    std::string processed = "  <processed";
    // One decimal is written: 4.26 seconds becomes duration="4.3s".
    if (r.durationSeconds) processed += fmt::format(" duration=\"{:.1f}s\"", *r.durationSeconds);
    lines.push_back(processed + ">" + r.text + "</processed>");
    lines.emplace_back("</input>");

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Strips what models put around an answer, from the outside in: lead-ins, one pair of quotes, a
// code fence, then a trailing note. The order matters: Output: "Hi." becomes Hi. because the
// quotes are at the ends only once the lead-in is gone. The result can be empty, which refine
// treats as a failure.
std::string CloudRefiner::cleanResponse(std::string_view reply) {
    static constexpr std::array<std::string_view, 10> kLeadIns = {
        "here's the polished text:", "here's the finished text:", "here is the polished text:",
        "polished:", "output:", "final text:", "result:", "here's the corrected text:",
        "here is the corrected text:", "here's the refined text:"};
    static constexpr std::array<std::string_view, 7> kTrailers = {
        "\nnote:", "\n\nnote:", "\nobservation:", "\ncomment:", "\ni noticed", "\nthe provided text",
        "\nthe text appears"};

    std::string text = trim(reply);

    // Lead-ins, as many as there are in a row.
    for (bool dropped = true; dropped;) {
        dropped = false;
        const std::string lower = toLower(text);
        for (std::string_view leadIn : kLeadIns) {
            if (!startsWith(lower, leadIn)) continue;
            // The lead-ins are plain ASCII, so their byte length is also their number of
            // characters. The cut is made on the text in its own case, as the lower-cased copy
            // serves only for matching.
            text = trim(joinFrom(graphemes(text), leadIn.size()));
            dropped = true;
            break;
        }
    }

    // Wrapping quotes, once.
    {
        auto pieces = graphemes(text);
        if (!pieces.empty()) {
            const std::string& first = pieces.front();
            const std::string& last = pieces.back();
            if ((first == "\"" && last == "\"") || (first == "'" && last == "'")) {
                // A lone quote mark is both first and last piece; taking one off each end would
                // need two pieces.
                if (pieces.size() == 1) {
                    text.clear();
                } else {
                    pieces.pop_back();
                    text = joinFrom(pieces, 1);
                }
            }
        }
    }

    // A code fence around the reply, with or without a language on its first line.
    if (startsWith(text, "```")) {
        size_t lineFeed = text.find('\n');
        // Removes the fence together with a language name after it. With "Hi" on a line between
        // the two fences, "Hi" and a line break remain after both cuts, and the trim takes the
        // break.
        if (lineFeed != std::string::npos) text.erase(0, lineFeed + 1);
        if (endsWith(text, "```")) text.erase(text.size() - 3);
        text = trim(text);
    }

    // A note or comment after the text. The search runs on the lower-cased text; the
    // cut is made before the character where the marker starts.
    auto pieces = graphemes(text);
    std::string lower;
    // Lower-casing can change a character's byte length, so positions in `lower` cannot be used in
    // the text directly. This table leads from them back to the character.
    std::vector<size_t> lowerStart;  // where each character's lower-case form begins
    lowerStart.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        lowerStart.push_back(lower.size());
        lower += toLower(piece);
    }
    for (std::string_view marker : kTrailers) {
        size_t at = lower.find(marker);
        if (at == std::string::npos) continue;
        // Finds the last character that begins at or before the match. In "Hi." followed by a line
        // break and "Note: x" the match is at 3 and the characters begin at 0, 1, 2, 3 and so on,
        // so the index is 3 and "Hi." is kept.
        size_t index = 0;
        while (index + 1 < lowerStart.size() && lowerStart[index + 1] <= at) ++index;
        std::string kept;
        for (size_t i = 0; i < index; ++i) kept += pieces[i];
        return trim(kept);
    }
    return text;
}

// Understands two shapes, {"error": {"message": "..."}} and {"error": "..."}. Any other body gives
// none, and refine then reports the HTTP status.
std::optional<std::string> CloudRefiner::errorMessage(std::string_view body) {
    json j = parseJsonOrDiscarded(body);
    if (!j.is_object()) return std::nullopt;
    auto error = j.find("error");
    if (error == j.end()) return std::nullopt;
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    if (error->is_string()) return error->get<std::string>();
    return std::nullopt;
}

// A null pointer stands for a reply without usage and counts as zero, as does a missing or
// non-integer member.
int CloudRefiner::reasoningTokens(const json* usage) {
    if (!usage || !usage->is_object()) return 0;
    auto details = usage->find("completion_tokens_details");
    if (details == usage->end()) return 0;
    return intMember(*details, "reasoning_tokens").value_or(0);
}

// Tries three places where services report cached tokens, and the first that holds an integer
// wins. A zero counts as found and ends the search.
std::optional<int> CloudRefiner::cachedTokens(const json& usage) {
    if (!usage.is_object()) return std::nullopt;
    auto details = usage.find("prompt_tokens_details");
    if (details != usage.end())
        if (auto cached = intMember(*details, "cached_tokens")) return cached;
    if (auto cached = intMember(usage, "prompt_tokens_cached")) return cached;
    return intMember(usage, "prompt_cache_hit_tokens");
}

RefineResult CloudRefiner::refine(const CloudRefineRequest& r) const {
    RefineResult result;
    // Set before anything can fail, so each early return below hands back the dictated text
    // unchanged.
    result.text = r.text;
    // Services that echo the key must not put it on the settings page or in the log.
    auto redact = [&](std::string text) {
        return r.apiKey.size() >= kShortestRedactedKey ? replaceAll(std::move(text), r.apiKey, "***") : text;
    };
    // Adds the redacted message to whatever the result holds by then, so the latency and token
    // counts already filled in are returned too.
    auto fail = [&](const std::string& message) {
        result.error = redact(message);
        return result;
    };

    // These checks come before any network use, so a missing setting costs no request.
    if (systemPrompt_.empty()) return fail("System prompt not loaded");
    if (r.apiKey.empty()) return fail("API key not configured");
    if (r.model.empty()) return fail("Model not configured");
    const std::string url = completionsURL(r.baseURL);
    // An empty base URL is passed on as it is: the HTTP client reports it.
    if (!r.baseURL.empty()) {
        if (!parseUrl(url)) return fail("Invalid base URL");
        // The key travels in the clear over plain http: only to this machine.
        if (!isSecureOrLoopback(url)) return fail("Base URL must use https (http only for localhost)");
    }

    // The ordered type writes the members in the order given here.
    nlohmann::ordered_json body = {
        {"model", r.model},
        {"messages",
         {{{"role", "system"}, {"content", systemPrompt_}}, {{"role", "user"}, {"content", userMessage(r)}}}},
        {"temperature", 0.1},
        {"max_tokens", 2048},
        {"stream", false},
    };
    HttpRequest request;
    try {
        // dump throws when a string is not valid UTF-8, which could come in with the dictation or
        // the vocabulary.
        request.body = body.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("Failed to serialize request: ") + e.what());
    }
    request.method = "POST";
    request.url = url;
    request.timeoutSeconds = options_.timeoutSeconds;
    request.totalTimeoutSeconds = options_.totalTimeoutSeconds;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + r.apiKey}};
    // The two extra headers are sent only when the base URL contains the OpenRouter host.
    if (!options_.openRouterHost.empty() && r.baseURL.find(options_.openRouterHost) != std::string::npos) {
        request.headers.emplace_back("X-Title", "Vocalet STT");
        request.headers.emplace_back("HTTP-Referer", options_.openRouterReferer);
    }

    // The steady clock does not jump when the system time is set, so the latency cannot turn
    // negative.
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return static_cast<int>(ms.count());
    };
    HttpResponse response;
    try {
        response = client_->send(request);
        result.latencyMs = elapsedMs();
    } catch (const HttpError& e) {
        // The latency is taken before fail, which copies the result; the time-out message also
        // needs it.
        result.latencyMs = elapsedMs();
        if (e.kind() == HttpError::Kind::timedOut)
            return fail("Request timed out (" + std::to_string(result.latencyMs) + "ms)");
        return fail(e.what());
    } catch (const std::exception& e) {
        result.latencyMs = elapsedMs();
        return fail(e.what());
    }

    if (response.status <= 0) return fail("Invalid response");
    // Only 200 is accepted; other 2xx codes are reported as errors too.
    if (response.status != 200) {
        std::string message =
            errorMessage(response.body).value_or("HTTP " + std::to_string(response.status));
        // The key is blanked out before the body is shortened. The other way round, a key cut in
        // two at the limit would no longer match and its first part would be logged.
        logLine(kLog, redact(message) + " — " + bodyStart(redact(response.body)));
        return fail(message);
    }

    json reply = parseJsonOrDiscarded(response.body);
    // Both pointers lead into `reply`, which must stay alive and unchanged while they are used.
    const json* choice = nullptr;
    const json* content = nullptr;
    if (reply.is_object()) {
        auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
            choice = &choices->front();
            auto message = choice->find("message");
            if (message != choice->end() && message->is_object()) {
                auto text = message->find("content");
                if (text != message->end() && text->is_string()) content = &*text;
            }
        }
    }
    // From here on `reply` is an object and `choice` is set, since `content` is found only through
    // them. The find calls below rely on that.
    if (!content) return fail("Failed to parse response");

    const std::string cleaned = cleanResponse(content->get_ref<const std::string&>());
    const json* usage = nullptr;
    int cached = 0;
    // Read before the reply is judged, so a refused reply still reports the tokens it used.
    if (auto u = reply.find("usage"); u != reply.end() && u->is_object()) {
        usage = &*u;
        result.promptTokens = intMember(*usage, "prompt_tokens").value_or(0);
        result.completionTokens = intMember(*usage, "completion_tokens").value_or(0);
        result.reasoningTokens = reasoningTokens(usage);
        cached = cachedTokens(*usage).value_or(0);
    }

    // Both lengths count characters as the user sees them, not bytes, so accented letters or emoji
    // do not tip the comparison.
    const size_t replyLength = graphemeCount(cleaned);
    const size_t inputLength = graphemeCount(r.text);
    // A reply cut off at max_tokens would paste the dictation without its end.
    auto finish = choice->find("finish_reason");
    // Tested before the length check, because a truncated reply may still be long enough to pass
    // it.
    if (finish != choice->end() && finish->is_string() && finish->get_ref<const std::string&>() == "length") {
        logLine(kLog, fmt::format("response truncated at the token limit ({} vs {}), keeping original", replyLength,
                                  inputLength));
        return fail("Response truncated — kept original");
    }
    // The division is in whole numbers: for 100 characters the limit is 33, so a reply of 32 is
    // refused and one of 33 is kept. For fewer than 3 characters the limit is 0, and only an empty
    // reply is refused.
    if (cleaned.empty() || replyLength < inputLength / 3) {
        logLine(kLog, fmt::format("response too short ({} vs {}), keeping original", replyLength, inputLength));
        return fail("Response too short — kept original");
    }

    // The one place where the dictated text is replaced, after every check has passed.
    result.text = cleaned;
    if (usage) {
        std::string line = fmt::format("{}ms | prompt={} cached={} completion={}", result.latencyMs,
                                       result.promptTokens, cached, result.completionTokens);
        if (result.reasoningTokens >= 1) line += fmt::format(" reasoning={}", result.reasoningTokens);
        line += " | model=" + r.model;
        logLine(kLog, redact(line));
    }
    return result;
}

// The job owns its copy of the request but holds only a pointer to this object, so the refiner
// must outlive the job. A null pool means the shared one.
std::future<RefineResult> CloudRefiner::refineAsync(CloudRefineRequest request, BackgroundPool* pool) const {
    BackgroundPool& workers = pool ? *pool : BackgroundPool::shared();
    return workers.run([this, request = std::move(request)] { return refine(request); });
}

}  // namespace vocalet
