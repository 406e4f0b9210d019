// The spoken-form steps inside the full cleanup pass, with the shipped resource
// files, in each of the three contexts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;

// One dictated sentence with the text expected in each context.
struct ContextCase {
    std::string input;
    std::string prose;
    std::string code;
    std::string chat;
};

// The spoken forms come out alike in all three contexts; the other cleanup rules make the
// difference. "gonna" is expanded in prose and chat but kept in code, and "right arrow" turns into
// "->" in code only.
TEST(SpokenFormsInCleanup, MixedSentencesInEachContext) {
    testing::useFixtureWordList();
    // Takes up the message logged while the shipped files load, so it has to be declared before
    // the processor.
    LogCapture quiet;
    // One processor serves all 18 calls, so state carried over from one call or context to the
    // next would upset a later expectation.
    TextProcessor p = testing::shippedProcessor();
    // "ten minutes to four pm" is 4:00 less ten minutes, 3:50 PM. "nineteen eighty four" forms no
    // single number and stays in words. The results have no added full stop, because process does
    // not do the final formatting.
    const std::vector<ContextCase> cases = {
        {"um I'm gonna pay twenty five dollars at three thirty pm for five megabytes",
         "I'm going to pay $25 at 3:30 PM for 5 MB",
         "I'm gonna pay $25 at 3:30 PM for 5 MB",
         "I'm going to pay $25 at 3:30 PM for 5 MB"},
        {"uh the job ends at ten minutes to four pm and costs two thousand dollars right arrow done",
         "the job ends at 3:50 PM and costs $2000 right arrow done",
         "the job ends at 3:50 PM and costs $2000 -> done",
         "the job ends at 3:50 PM and costs $2000 right arrow done"},
        {"so we'll meet at a quarter past three, bring one pound of coffee and twenty five euros",
         "so we'll meet at 3:15, bring 1 lb of coffee and €25",
         "so we'll meet at 3:15, bring 1 lb of coffee and €25",
         "so we'll meet at 3:15, bring 1 lb of coffee and €25"},
        {"on March third at ten forty five am it cost five dollars and twenty five cents, not nineteen eighty four",
         "on March 3rd at 10:45 AM it cost $5.25, not nineteen eighty four",
         "on March 3rd at 10:45 AM it cost $5.25, not nineteen eighty four",
         "on March 3rd at 10:45 AM it cost $5.25, not nineteen eighty four"},
        {"which one am I gonna call at five five five one two three four",
         "which one am I going to call at 555-1234",
         "which one am I gonna call at 555-1234",
         "which one am I going to call at 555-1234"},
        {"the twenty first of June at three fifteen pm, two and a half hours for ten percent off",
         "21st of June at 3:15 PM, 2 1/2 hours for 10% off",
         "21st of June at 3:15 PM, 2 1/2 hours for 10% off",
         "21st of June at 3:15 PM, 2 1/2 hours for 10% off"},
    };
    for (const auto& c : cases) {
        // The context and the input are added to the message, as a failure would otherwise not
        // tell which row it came from.
        EXPECT_EQ(p.process(c.input, C::prose), c.prose) << "prose: " << c.input;
        EXPECT_EQ(p.process(c.input, C::code), c.code) << "code: " << c.input;
        EXPECT_EQ(p.process(c.input, C::chat), c.chat) << "chat: " << c.input;
    }
}

}  // namespace
}  // namespace vocalet
