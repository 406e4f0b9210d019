// Screen vocabulary of a busy window on one core: the accessibility walk of a
// 5,000-element tree (fake backend, about 2,000 distinct words), the word
// statistics with the Hunspell checker, the compile of the matcher, and all
// three together; and the compile of 400 terms into 300 multi-word entries.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "base/log.h"
#include "context/ax_tree_walker.h"
#include "context/correction_tracker.h"
#include "platform/fake/fake_accessibility.h"

namespace vocalet {
namespace {

using namespace AXTreeWalker;

// The remainder picks the stem and the quotient the number, so different indices give different
// words: 0 is "alpha0", 25 is "frame1" and 1999 is "token99". The index must not be negative.
std::string word(int i) {
    static const char* stems[] = {"alpha", "build", "cargo", "delta", "event", "frame", "graph", "hover", "index",
                                  "joint", "kernel", "layout", "merge", "node", "offset", "parse", "query", "render",
                                  "stream", "token"};
    return std::string(stems[i % 20]) + std::to_string(i / 20);
}

// Keeps the backend together with the two elements that walkWindow takes. WholeWalk needs only the
// backend, and finds the application by the number 1 it was added under.
struct Tree {
    FakeAccessibility ax;
    std::shared_ptr<FakeAccessibilityElement> app, window;
};

// Built on the first call and then shared by the benchmarks that walk it, so none of them may
// change it. Each fetches it before its timed loop, which keeps the building out of the results.
// It is never deleted.
Tree& tree() {
    static Tree* t = [] {
        auto* t = new Tree;
        t->app = t->ax.addApplication(1);
        t->window = t->app->addChild();
        t->window->set(ax::role, std::string("AXWindow"));
        t->window->set(ax::title, std::string("main.ts — project"));
        t->app->set(ax::focusedWindow, ElementRef(t->window));
        // Counts the window, the groups and the leaves, but not the application. A full group adds
        // 50 elements, so 99 groups bring the count to 4,951; the hundredth adds itself and 48
        // leaves and ends at exactly 5,000.
        int n = 1;
        for (int g = 0; n < 5000; ++g) {
            auto group = t->window->addChild();
            group->set(ax::role, std::string("AXGroup"));
            group->set(ax::title, g % 10 == 0 ? std::string("Members") : "section " + word(g));
            ++n;
            for (int i = 0; i < 49 && n < 5000; ++i, ++n) {
                auto leaf = group->addChild();
                // Numbers the leaves across groups and starts again at 0 after 2,000, so the 4,899
                // leaves use each index two or three times.
                int k = (g * 49 + i) % 2000;
                leaf->set(ax::role, std::string(i % 7 == 0 ? "AXLink" : "AXStaticText"));
                // The first matching case wins, so leaf 15 gets a file name although 3 divides it
                // too. In the first group, leaf 0 reads "alpha0Handler.ts", leaf 3 "Call delta0
                // with event0_count now" and leaf 1 "build0 hover0 and node0".
                if (i % 5 == 0)
                    leaf->set(ax::title, word(k) + "Handler.ts");
                else if (i % 3 == 0)
                    leaf->set(ax::title, "Call " + word(k) + " with " + word((k + 1) % 2000) + "_count now");
                else
                    leaf->set(ax::title, word(k) + " " + word((k * 7) % 2000) + " and " + word((k * 13) % 2000));
            }
        }
        return t;
    }();
    return *t;
}

const SpellChecker& checker() { return *SpellChecker::shared(); }

void Walk(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        auto result = walkWindow(t.ax, t.app, t.window);
        benchmark::DoNotOptimize(result.visited);
    }
}
BENCHMARK(Walk)->Unit(benchmark::kMillisecond);

void Statistics(benchmark::State& state) {
    auto& t = tree();
    // The walk and the count of distinct words run once before the loop, so only the
    // classification is timed.
    auto walk = walkWindow(t.ax, t.app, t.window);
    size_t distinct = countWords(walk.entries).size();
    for (auto _ : state) {
        auto classes = classifyWords(walk.entries, walk.filenames, walk.people, checker());
        benchmark::DoNotOptimize(classes.scored);
    }
    state.counters["distinct_words"] = static_cast<double>(distinct);
    state.counters["entries"] = static_cast<double>(walk.entries.size());
}
BENCHMARK(Statistics)->Unit(benchmark::kMillisecond);

void Compile(benchmark::State& state) {
    auto& t = tree();
    auto walk = walkWindow(t.ax, t.app, t.window);
    auto classes = classifyWords(walk.entries, walk.filenames, walk.people, checker());
    // Drops log messages while the loop runs, so writing them does not add to the time. The
    // earlier sink is put back afterwards for the benchmarks that follow.
    LogSink previous = setLogSink([](const std::string&) {});
    for (auto _ : state) {
        auto d = compileMultiWord(classes.filenames, classes.people, classes.identifiers, walk.branches);
        benchmark::DoNotOptimize(d.tokenMap.size());
    }
    setLogSink(previous);
}
BENCHMARK(Compile)->Unit(benchmark::kMillisecond);

void WholeWalk(benchmark::State& state) {
    auto& t = tree();
    LogSink previous = setLogSink([](const std::string&) {});
    for (auto _ : state) {
        auto vocabulary = buildDynamicVocabulary(t.ax, 1, "com.microsoft.VSCode", checker());
        benchmark::DoNotOptimize(vocabulary.get());
    }
    setLogSink(previous);
}
BENCHMARK(WholeWalk)->Unit(benchmark::kMillisecond);

// 400 terms (file names, people, identifiers) that make more than 300 entries.
void CompileFourHundredTerms(benchmark::State& state) {
    std::set<std::string> files, people, identifiers;
    // The numbers in the names make every term different, so the sets drop none: 150 files such as
    // "alpha0_build0.ts", 100 people such as "Person0 Name0" and 150 identifiers such as
    // "getalpha0Value".
    for (int i = 0; i < 150; ++i) files.insert(word(i) + "_" + word(i + 1) + ".ts");
    for (int i = 0; i < 100; ++i) people.insert("Person" + std::to_string(i) + " Name" + std::to_string(i));
    for (int i = 0; i < 150; ++i) identifiers.insert("get" + word(i) + "Value");
    LogSink previous = setLogSink([](const std::string&) {});
    size_t entries = 0;
    for (auto _ : state) {
        auto d = compileMultiWord(files, people, identifiers, {});
        entries = d.multiWordRegex.size();
        benchmark::DoNotOptimize(entries);
    }
    setLogSink(previous);
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(CompileFourHundredTerms)->Unit(benchmark::kMillisecond);

// The correction check on the main thread: an edited 60-word paste (three words
// replaced, so the anchor search never stops early) against a 10,000-word field
// holding it in the middle.
void ExtractCorrections(benchmark::State& state) {
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 300; ++i) vocabulary.push_back(word(i * 7));
    std::string pasted, edited, field;
    for (int i = 0; i < 60; ++i) {
        // 13 and 300 share no factor, so the 60 pasted words are all different.
        const std::string& w = vocabulary[(i * 13) % vocabulary.size()];
        pasted += (i ? " " : "") + w;
        // Positions 10, 30 and 50 get an added "x": the first turns "kernel45" into "kernel45x".
        edited += (i ? " " : "") + (i % 20 == 10 ? w + "x" : w);
    }
    for (int i = 0; i < 10000 - 60; ++i) {
        // The filler draws on the same 300 words as the paste, so single pasted words also turn up
        // all over the field. Every twelfth word ends a sentence and a line.
        field += vocabulary[(i * 31 + 7) % vocabulary.size()] + (i % 12 == 11 ? ".\n" : " ");
        // The edited paste goes in after 5,001 filler words, in the middle of a line. With the
        // 9,940 filler words it makes 10,000.
        if (i == 5000) field += edited + " ";
    }
    LogSink previous = setLogSink([](const std::string&) {});
    size_t pairs = 0;
    for (auto _ : state) {
        auto found = CorrectionTracker::extractCorrections(pasted, field);
        pairs = found.size();
        benchmark::DoNotOptimize(pairs);
    }
    setLogSink(previous);
    state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(ExtractCorrections)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vocalet

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The thread line has to be added before the benchmarks run, because it is printed in the
    // header of the report.
    benchmark::AddCustomContext("threads", vocalet::bench::threadsLine());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
