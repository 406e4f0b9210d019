// Throughput of the text pipeline (cleanup, vocabulary and formatting passes) on
// realistic transcripts of 20 to 200 words, compared with the time it takes to
// speak them at 150 words a minute. Target: under 0.05 % of the spoken duration.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "text/text_processor.h"
#include "text/word_steps.h"

using namespace vocalet;

namespace {

const std::vector<std::string>& transcripts() {
    static const std::vector<std::string> t = {
        // ~20 words
        "um so I think we should uh push the fix to git hub today and then ping the team about it",
        // ~40 words
        "okay so the the build is failing again because the type script compiler can't find the module um I think "
        "it's gonna need a new path mapping in the config file and maybe we should of caught that in review",
        // ~60 words
        "hey just wanted to let you know that I I looked at the dashboard this morning and the numbers look kinda "
        "off compared to last week uh the sign ups are down about twelve percent but the retention is actually up "
        "so I dunno maybe it's just seasonal we should talk about it at the meeting on Thursday",
        // ~90 words
        "alright here's the plan for the release um first we finish the migration of the user table to post gres "
        "then we run the integration tests on the staging cluster and if everything looks good we tag the release "
        "and push it to the registry uh after that somebody needs to update the docs because the API changed a "
        "little bit especially the authentication endpoints and the error codes and I think Katherin said she "
        "would take care of the changelog but we should double check with her before Friday because she might be "
        "out next week",
        // ~130 words
        "so the thing about the new caching layer is that it it works really well for reads but we haven't really "
        "thought through what happens on writes um right now every write invalidates the whole redis cash which "
        "means that under heavy load we basically lose all the benefit uh I was thinking we could move to a write "
        "through approach where we update the cache entry at the same time as the database row but that has its "
        "own problems with consistency if the database write fails halfway through so maybe a better option is to "
        "use versioned keys so that stale entries just expire naturally and we never have to explicitly delete "
        "anything I wrote up a short proposal in the design doc and I'd love to get some feedback on it before we "
        "commit to anything this sprint",
        // ~200 words
        "okay let me try to summarize where we are with the project because I think there's been some confusion "
        "um we started out wanting to rebuild the onboarding flow from scratch but after the user interviews last "
        "month it became pretty clear that the biggest problem isn't the flow itself it's that people don't "
        "understand what the product does in the first thirty seconds so the the plan now is to keep most of the "
        "existing screens and focus on the first two um the welcome screen and the permissions screen uh for the "
        "welcome screen we want a short animation that shows a dictation happening end to end and for the "
        "permissions screen we want to explain why we need microphone and accessibility access in plain language "
        "instead of just showing the system dialogs I talked to the design team yesterday and they think they can "
        "have mockups ready by the end of next week engineering wise it's probably two or three days of work once "
        "the designs are final so realistically we're looking at shipping this in about three weeks which still "
        "fits in the quarter if nothing else slips I'll send out a written version of this after the call so "
        "everybody has the same picture and please reply if I got anything wrong",
    };
    return t;
}

struct Result {
    size_t words = 0;
    double seconds = 0;
};

Result run(const TextProcessor& base, TranscriptionContext context, int iterations) {
    Result r;
    auto start = std::chrono::steady_clock::now();
    for (int it = 0; it < iterations; ++it) {
        for (const auto& t : transcripts()) {
            TextProcessor p = base;  // each dictation works on its own copy
            std::string text = p.process(t, context);
            text = p.applyVocabulary(text, context);
            text = p.applyFormatting(text, context);
            r.words += splitWords(t).size();
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

void report(const char* label, const Result& r) {
    const double spoken = static_cast<double>(r.words) / 150.0 * 60.0;  // seconds at 150 words a minute
    const double ratio = r.seconds / spoken * 100.0;
    fmt::print("{:<28} {:>10.0f} words/s   {:>7.3f} ms per 100 words   {:.4f} % of spoken time  {}\n", label,
               r.words / r.seconds, r.seconds / r.words * 100.0 * 1000.0, ratio, ratio < 0.05 ? "ok" : "OVER TARGET");
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path config = std::filesystem::path(VOCALET_SOURCE_DIR) / "resources/DefaultConfig";
    setLogSink([](const std::string&) {});
    TextProcessor processor(config);
    processor.phoneticMatcher().addNames({"Katherine", "Jonathan", "MacKenzie", "Siobhan"});
    setLogSink(nullptr);

    // --show prints what the pipeline makes of each transcript.
    if (argc > 1 && std::string(argv[1]) == "--show") {
        for (auto context : {TranscriptionContext::prose, TranscriptionContext::code, TranscriptionContext::chat}) {
            for (const auto& t : transcripts()) {
                TextProcessor p = processor;
                std::string text = p.applyFormatting(p.applyVocabulary(p.process(t, context), context), context);
                fmt::print("[{}] {}\n\n", rawValue(context), text);
            }
        }
        return 0;
    }

    // --show prints what the pipeline makes of each transcript.
    if (argc > 1 && std::string(argv[1]) == "--show") {
        for (auto context : {TranscriptionContext::prose, TranscriptionContext::code, TranscriptionContext::chat}) {
            for (const auto& t : transcripts()) {
                TextProcessor p = processor;
                std::string text = p.applyFormatting(p.applyVocabulary(p.process(t, context), context), context);
                fmt::print("[{}] {}\n\n", rawValue(context), text);
            }
        }
        return 0;
    }

    size_t words = 0;
    for (const auto& t : transcripts()) words += splitWords(t).size();
    fmt::print("text pipeline: {} transcripts, {} words, one core\n", transcripts().size(), words);

    run(processor, TranscriptionContext::prose, 2);  // warm-up: word list, spell checker, patterns
    const int iterations = 50;
    report("prose", run(processor, TranscriptionContext::prose, iterations));
    report("code", run(processor, TranscriptionContext::code, iterations));
    report("chat", run(processor, TranscriptionContext::chat, iterations));
    return 0;
}
