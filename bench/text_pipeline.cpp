// Throughput of the text pipeline (cleanup, vocabulary and formatting passes) on
// realistic transcripts of 20 to 200 words, compared with the time it takes to
// speak them at 150 words a minute. Target: under 0.05 % of the spoken duration.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "context/vocabulary_compiler.h"
#include "text/text_processor.h"
#include "text/word_steps.h"

using namespace vocalet;

namespace {

// Built on the first call and then shared by reference, so the run, show and pathological
// functions all see the same nine texts. main counts their words before any timing, which keeps
// the construction out of the measured seconds.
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
        // ~70 words, a developer talking about code on screen
        "okay so in get user profile data we call fetch order list um and then the the result goes into "
        "payment underscore service dot py where handle payment response checks the token and I think we need "
        "to update session state before we render order view also open slash usr slash local slash bin and "
        "check that Katherin pushed the fix for parse request data to the branch",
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
        // number-heavy, ~50 words
        "um so the invoice came to two thousand three hundred and fifty dollars and twenty five cents and it is "
        "due on March third twenty twenty five at a quarter past three pm uh call me at five five five one two "
        "three four if the twenty first of June works better",
        // number-heavy, ~90 words
        "okay the server has sixty four gigabytes of memory and two terabytes of disk and it costs about three "
        "hundred euros a month um the batch job takes twenty five minutes and uses ten percent of the CPU so we "
        "could run it at ten forty five am and again at half past six pm the first run moved one pound of "
        "paper worth of records uh roughly two and a half million rows at three point five megabytes per second "
        "and the second quarter report needs the numbers by the fifteenth of April two thousand and twenty six",
    };
    return t;
}

// Totals over one whole run: words of the input transcripts, counted again in each iteration, and
// the elapsed seconds for all of them together. report divides by both, so a run needs at least
// one iteration.
struct Result {
    size_t words = 0;
    double seconds = 0;
};

// Sends each transcript through the three passes in the order cleanup, vocabulary, formatting,
// each pass taking the text the one before returned. 50 iterations over nine transcripts make 450
// dictations.
Result run(const TextProcessor& base, TranscriptionContext context, int iterations) {
    Result r;
    auto start = std::chrono::steady_clock::now();
    for (int it = 0; it < iterations; ++it) {
        for (const auto& t : transcripts()) {
            TextProcessor p = base;  // each dictation works on its own copy
            std::string text = p.process(t, context);
            text = p.applyVocabulary(text, context);
            text = p.applyFormatting(text, context);
            // Counts the raw transcript t, not the processed text: cleanup drops words and number
            // conversion joins them, and the spoken time has to follow what was said.
            r.words += splitWords(t).size();
        }
    }
    // The clock also covers the copy of the processor and the word count above, so the figure is
    // slightly higher than the passes alone.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// A screen vocabulary the size of a busy IDE window, compiled the way the
// screen-context walk compiles it: 300 identifiers, 15 file names and 4 people,
// which make more multi-word entries than the 300 the matcher keeps.
std::shared_ptr<const DynamicVocabulary> screenVocabulary() {
    static const char* verbs[] = {"get", "set", "fetch", "update", "render", "parse", "build", "load", "save", "handle"};
    static const char* nouns[] = {"user", "profile", "order", "payment", "session", "token", "cache", "config",
                                  "request", "response", "invoice", "account", "message", "channel", "widget"};
    static const char* tails[] = {"", "data", "state", "list", "view", "handler"};
    auto vocab = std::make_shared<DynamicVocabulary>();
    // Works only for a word that starts with a lower-case ASCII letter, as the words in the tables
    // here do. The empty check is needed because the first tail is an empty string.
    auto capital = [](std::string w) {
        if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w;
    };
    // The tail is the outermost loop, so the first one gives 10 x 15 = 150 names such as getUser,
    // and the second gives 150 such as getUserData, which reaches the limit of 300.
    for (const char* tail : tails)
        for (const char* verb : verbs)
            for (const char* noun : nouns)
                if (vocab->identifiers.size() < 300)
                    vocab->identifiers.insert(verb + capital(noun) + capital(tail));
    // Gives names such as payment_service.py, which one transcript speaks as "payment underscore
    // service dot py".
    for (const char* noun : nouns) vocab->filenames.insert(std::string(noun) + "_service.py");
    for (const char* person : {"Katherine", "Jonathan", "Priya", "Mateo"}) vocab->people.insert(person);
    // The empty sink drops what the compile step logs. Passing nullptr afterwards does not bring
    // back a sink set earlier by a caller, so these quiet sections must not be nested.
    setLogSink([](const std::string&) {});
    // Has to come after the inserts above, because the dictionary is compiled from the sets as
    // they stand now. Nothing is added to branches here.
    vocab->compiled = std::make_shared<const CompiledDictionary>(
        AXTreeWalker::compileMultiWord(vocab->filenames, vocab->people, vocab->identifiers, vocab->branches));
    setLogSink(nullptr);
    return vocab;
}

// At 150 words a minute a word takes 0.4 s to say, so the 0.05 % target allows 0.2 ms a word,
// which is 20 ms per 100 words or 5,000 words a second. For example, 750 words are 300 s of speech
// and may take up to 0.15 s. Missing the target changes only the printed label, not the exit
// status.
void report(const char* label, const Result& r) {
    const double spoken = static_cast<double>(r.words) / 150.0 * 60.0;  // seconds at 150 words a minute
    const double ratio = r.seconds / spoken * 100.0;
    fmt::print("{:<28} {:>10.0f} words/s   {:>7.3f} ms per 100 words   {:.4f} % of spoken time  {}\n", label,
               r.words / r.seconds, r.seconds / r.words * 100.0 * 1000.0, ratio, ratio < 0.05 ? "ok" : "OVER TARGET");
}

// The code context with the screen vocabulary, path assembly and file names on.
TextProcessor screenProcessor(const std::filesystem::path& config, const TextProcessor& base) {
    // Starts from the code rules of the base processor, so the screen case differs from them only
    // in the two switches set below.
    ContextRules rules = base.rulesForContext(TranscriptionContext::code);
    rules.dynamicVocabEnabled = true;
    rules.pathAssemblyEnabled = true;
    // The process id in the name keeps two benchmarks running at the same time from writing to and
    // deleting each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("vocalet-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(config))
        if (entry.path().extension() == ".json")
            std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    // Written after the copy loop, so it replaces any context_rules.json copied from the
    // configuration. The other way round, the copy would overwrite these rules. The file holds an
    // entry for the code context only.
    writeFileAtomically(folder / "context_rules.json", "{\"code\":" + rules.toJson() + "}");
    setLogSink([](const std::string&) {});
    TextProcessor screen(folder);
    setLogSink(nullptr);
    // The folder goes as soon as the constructor returns, so this depends on the processor needing
    // nothing from it later. A configuration file loaded lazily would no longer be found.
    std::filesystem::remove_all(folder);
    auto vocab = screenVocabulary();
    // The names and their compiled form are handed over in separate calls. Both come from the same
    // vocabulary object, so they describe the same entries.
    screen.setDynamicVocab(vocab);
    screen.setCompiledDynamicVocab(vocab->compiled);
    // This processor was built from files and not copied from base, so the names main added to
    // base have to be added again. The transcripts say "Katherin", one letter short of the listed
    // name.
    screen.phoneticMatcher().addNames({"Katherine", "Jonathan", "MacKenzie", "Siobhan"});
    screen.phoneticMatcher().addNames({vocab->people.begin(), vocab->people.end()});
    return screen;
}

// The nested calls run from the inside out, in the same order as in run: process, applyVocabulary,
// applyFormatting. A fresh copy for each transcript keeps one text from influencing the next.
void show(const TextProcessor& processor, std::initializer_list<TranscriptionContext> contexts) {
    for (auto context : contexts) {
        for (const auto& t : transcripts()) {
            TextProcessor p = processor;
            std::string text = p.applyFormatting(p.applyVocabulary(p.process(t, context), context), context);
            fmt::print("[{}] {}\n\n", rawValue(context), text);
        }
    }
}

// Times a single call, with no warm-up or averaging, on a clock that does not jump when the system
// time is changed.
double secondsFor(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Input far larger than a dictation: every step must stay linear in its length.
// Target: a 15,000-word transcript through all three passes in under 1 s.
void pathological(const TextProcessor& processor, const TextProcessor& screen) {
    std::string longText;
    size_t words = 0;
    // Adds whole rounds of the transcripts, so the text ends at or a little above 15,000 words and
    // holds each transcript equally often. The space added after each one keeps its last word from
    // joining the next one's first.
    while (words < 15000) {
        for (const auto& t : transcripts()) {
            longText += t + " ";
            words += splitWords(t).size();
        }
    }
    fmt::print("long input: {} words\n", words);
    // Each step gets the raw long text, not the output of the step before it. A slow step
    // therefore shows up by itself, but the times do not add up to those of the full passes below.
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> steps = {
        {"false starts", [](const std::string& t) { return TextProcessor::removeFalseStarts(t); }},
        {"repeated phrases", [](const std::string& t) { return TextProcessor::removeRepeatedPhrases(t); }},
        {"truncated words", [](const std::string& t) { return TextProcessor::removeTruncatedWords(t); }},
        {"phone numbers", TextProcessor::convertPhoneNumbers},
        {"number words", TextProcessor::convertNumberWords},
        {"times", TextProcessor::convertTimes},
        {"unit numbers", TextProcessor::convertUnitNumberWords},
        {"fractions", TextProcessor::convertFractions},
        {"currency", TextProcessor::convertCurrency},
        {"unit abbreviations", TextProcessor::abbreviateUnits},
        {"ordinals", TextProcessor::convertOrdinals},
        {"day suffixes", TextProcessor::addDaySuffixes},
        {"dates", TextProcessor::formatDates},
        {"path assembly", [](const std::string& t) { return TextProcessor::assemblePaths(t); }},
    };
    // C++17 does not let a lambda capture a structured binding directly, so step is captured under
    // a new reference of the same name.
    for (const auto& [name, step] : steps)
        fmt::print("  {:<20} {:>8.1f} ms\n", name, secondsFor([&, &step = step] { (void)step(longText); }) * 1000.0);
    // The tuples hold pointers, so building the list copies no processor. The one copy per case is
    // made before the clock starts.
    for (auto [label, base, context] : {std::tuple{"all passes, prose", &processor, TranscriptionContext::prose},
                                        std::tuple{"all passes, code + screen", &screen, TranscriptionContext::code}}) {
        TextProcessor p = *base;
        const double s = secondsFor([&, context = context] {
            (void)p.applyFormatting(p.applyVocabulary(p.process(longText, context), context), context);
        });
        fmt::print("  {:<26} {:>8.1f} ms  {}\n", label, s * 1000.0, s < 1.0 ? "ok" : "OVER TARGET");
    }
    // Ends at exactly 16,000 characters without a space, so this shows cost that grows with the
    // length of a word and not with the number of words.
    std::string word;
    while (word.size() < 16000) word += "abcdefghij";
    TextProcessor p = screen;
    const double s = secondsFor([&] { (void)p.process("open " + word + " dot py", TranscriptionContext::code); });
    fmt::print("  one {}-character word, code + screen: {:.1f} ms\n", word.size(), s * 1000.0);
    // A run of digit words far longer than any phone number: each word is tried as the
    // start of a number, so the step is linear only when every try is bounded.
    std::string digits;
    while (digits.size() < 128 * 1024) digits += "five ";
    // "five " is 5 bytes, so 26,215 repeats give 131,075 bytes, printed as 128 KB.
    fmt::print("  {} KB of digit words, phone numbers: {:.1f} ms\n", digits.size() / 1024,
               secondsFor([&] { (void)TextProcessor::convertPhoneNumbers(digits); }) * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    // The source folder is fixed at build time, so the source tree must still be there when the
    // benchmark runs.
    const std::filesystem::path config = std::filesystem::path(VOCALET_SOURCE_DIR) / "resources/DefaultConfig";
    setLogSink([](const std::string&) {});
    TextProcessor processor(config);
    processor.phoneticMatcher().addNames({"Katherine", "Jonathan", "MacKenzie", "Siobhan"});
    setLogSink(nullptr);
    // Built before the options are read, since both --show-screen and the benchmark use it.
    const TextProcessor screen = screenProcessor(config, processor);

    // --show prints what the pipeline makes of each transcript; --show-screen does so
    // with the screen vocabulary in the code context.
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--show") {
        show(processor, {TranscriptionContext::prose, TranscriptionContext::code, TranscriptionContext::chat});
        return 0;
    }
    if (option == "--show-screen") {
        show(screen, {TranscriptionContext::code});
        return 0;
    }

    // Words of a single round over the transcripts, for the heading only; run keeps its own count.
    size_t words = 0;
    for (const auto& t : transcripts()) words += splitWords(t).size();
    fmt::print("text pipeline: {} transcripts, {} words, one core; {}\n", transcripts().size(), words,
               vocalet::bench::threadsLine());

    run(processor, TranscriptionContext::prose, 2);  // warm-up: word list, spell checker, patterns
    const int iterations = 50;
    report("prose", run(processor, TranscriptionContext::prose, iterations));
    report("code", run(processor, TranscriptionContext::code, iterations));
    report("chat", run(processor, TranscriptionContext::chat, iterations));

    fmt::print("screen vocabulary: {} multi-word entries, {} tokens\n", screen.compiledDynamicVocab().multiWordRegex.size(),
               screen.compiledDynamicVocab().tokenMap.size());
    // The screen processor has its own rules and vocabulary, so it gets its own warm-up, whose
    // result is dropped.
    run(screen, TranscriptionContext::code, 2);
    report("code + screen vocabulary", run(screen, TranscriptionContext::code, iterations));
    pathological(processor, screen);
    return 0;
}
