// The ten spoken-form steps together, in their fixed order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

// Shows results that need several steps. A bare "pound" is a weight ("1 lb") while "british
// pounds" is money ("£500"). "January first two thousand and one" becomes an ordinal and a year,
// joined by a comma. "the twenty first of June" loses its article, although the ordinal step alone
// keeps "the" in "the 1st of May".
TEST(SpokenChain, MixedSentences) {
    expectTable(applyAll, {
        {"", ""},
        {"noon", "12:00 PM"},
        {"I paid twenty five dollars at three thirty pm for five megabytes",
         "I paid $25 at 3:30 PM for 5 MB"},
        {"meet me at a quarter past three and bring two hundred and fifty euros",
         "meet me at 3:15 and bring €250"},
        {"the meeting is on March third at ten forty five am and costs five dollars and twenty five cents",
         "the meeting is on March 3rd at 10:45 AM and costs $5.25"},
        {"call me at five five five one two three four tomorrow at noon",
         "call me at 555-1234 tomorrow at 12:00 PM"},
        {"we ran five kilometers in twenty five minutes on the twenty first of June",
         "we ran 5 km in 25 minutes on 21st of June"},
        {"the twenty first century started on January first two thousand and one",
         "the 21st century started on January 1st, 2001"},
        {"add two and a half cups at ten o'clock", "add 2 1/2 cups at 10:00"},
        {"the temperature hit one hundred degrees fahrenheit at two pm, then dropped",
         "the temperature hit 100 °F at 2:00 PM, then dropped"},
        {"version three point one four ships on the 3rd of March 2025",
         "version 3.14 ships on 3rd of March 2025"},
        {"it is about three quarters full and costs ten percent more",
         "it is about 3/4 full and costs 10% more"},
        {"at three fifteen pm, I sent five hundred british pounds",
         "at 3:15 PM, I sent £500"},
        {"it weighs one pound and costs two thousand yen at noon.",
         "it weighs 1 lb and costs ¥2000 at 12:00 PM."},
    });
}

// Guards against half-converted runs: taking only the end of "ten eighty five dollars" would give
// "ten eighty $5". "A quarter to four" counts back from the hour, 4:00 less 15 minutes, so 3:45.
TEST(SpokenChain, MendedCasesHoldThroughTheChain) {
    expectTable(applyAll, {
        // Single number words stay words; runs that form no number stay whole.
        {"he was born in nineteen eighty four and has three cats",
         "he was born in nineteen eighty four and has three cats"},
        {"ten eighty five dollars", "ten eighty five dollars"},
        {"which one am I supposed to pick, the first or the second",
         "which one am I supposed to pick, the first or the second"},
        {"see you at a quarter to four with five dollars", "see you at 3:45 with $5"},
        {"bring one pound of flour at three fifteen pm, please", "bring 1 lb of flour at 3:15 PM, please"},
    });
}

// Runs the same input on four threads, 50 times each, so state shared between calls would show up
// as a differing result.
TEST(SpokenChain, StepsCanRunOnSeveralThreads) {
    const std::string input = "at three thirty pm I paid twenty five dollars for five kilometers on March third";
    // Computed before any thread starts, so the threads only read it, and the first call to
    // applyAll in this test is not a concurrent one.
    const std::string expected = applyAll(input);
    std::vector<std::thread> threads;
    // The one variable the threads write, hence atomic. They count mismatches and leave the
    // assertion to the main thread.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (applyAll(input) != expected) ++mismatches;
        });
    // Joining comes before the count is read and before the locals captured by reference go away.
    // Destroying a thread that is still joinable would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vocalet::spoken
