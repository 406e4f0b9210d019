// The History and Insights page models over a real recording store.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "history/history_page_model.h"
#include "history/insight_texts.h"
#include "history/insights_page_model.h"
#include "history/recording_store.h"
#include "history_test_util.h"
#include "platform/fake/fake_pasteboard.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Gives each test an empty store in a temporary folder with the zone pinned to UTC and the time
// held by a settable clock. The member order matters: the store is built last because it takes the
// folder's path and a clock function that reads the clock member, and it is destroyed first for
// the same reason.
class HistoryPagesTest : public ::testing::Test {
protected:
    HistoryPagesTest() : tz("UTC"), store(dir.path(), clock.wallClock()) {}
    // Puts an entry straight into the store's list, so nothing is written to disk. The default of
    // -1 words means count them from the text, while an explicit 0 is kept as 0. The returned
    // reference points into a vector and may dangle after the next add, so a test finishes
    // changing one entry before it adds another.
    Recording& add(const std::string& text, std::chrono::seconds age = 0s, int64_t words = -1,
                   double seconds = 1.0) {
        Recording r;
        r.id = makeRecordingId();
        r.timestamp = clock.now - age;
        r.transcription = text;
        r.context = "prose";
        r.wordCount = words >= 0 ? words : countWords(text);
        r.audioDuration = seconds;
        store.recordings.push_back(r);  // oldest last
        return store.recordings.back();
    }
    // The Insights overview's cards, each as "<value> <caption>".
    static std::vector<std::string> overviewOf(const InsightsPageModel::View& v) {
        std::vector<std::string> cards;
        for (const auto& card : v.overview) cards.push_back(card.value + " " + card.caption);
        return cards;
    }

    testing::ScopedTimeZone tz;
    TempDir dir;
    testing::TestClock clock;
    RecordingStore store;
};

TEST_F(HistoryPagesTest, SearchIsCaseInsensitiveAndKeepsTheOrder) {
    add("Hello World");
    add("hello again");
    add("bye");
    HistoryPageModel page(&store, {});
    auto v = page.view();
    EXPECT_EQ(v.subtitle, "3 recordings");
    EXPECT_EQ(v.rows.size(), 3u);
    EXPECT_FALSE(v.showClearButton);
    page.setSearchText("HELLO");
    v = page.view();
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].text, "Hello World");
    EXPECT_EQ(v.rows[1].text, "hello again");
    EXPECT_TRUE(v.showClearButton);
    page.setSearchText("xyz");
    v = page.view();
    EXPECT_TRUE(v.rows.empty());
    EXPECT_EQ(v.emptyText, "No matches");
    // The subtitle counts the whole store, so it still says 3 while the search lists no row.
    EXPECT_EQ(v.subtitle, "3 recordings");
    page.setSearchText(" ");  // blanks are searched for like any text
    // The two greetings contain a space and "bye" does not, so 2 rows and not 3 show that a lone
    // blank is neither trimmed away nor taken for an empty search.
    EXPECT_EQ(page.view().rows.size(), 2u);
    page.clearSearch();
    EXPECT_EQ(page.view().rows.size(), 3u);
}

// An index that could not be read at start is named on the page: this run's
// dictations are listed but not saved.
TEST_F(HistoryPagesTest, AnUnreadableHistorySaysThisRunIsNotSaved) {
    EXPECT_EQ(HistoryPageModel(&store, {}).view().saveNotice, std::nullopt);
    // Writing a file below recordings.json turns that name into a directory, so reading it as an
    // index fails with an error of the system and not with damaged content.
    dir.write("other/recordings.json/inside", "");
    RecordingStore unreadable(dir / "other", clock.wallClock());
    EXPECT_EQ(HistoryPageModel(&unreadable, {}).view().saveNotice,
              "The saved history could not be read at start (Is a directory). Dictations of this run are listed "
              "here until Vocalet quits but are not saved, and their audio is not kept; the saved history is left "
              "as it is for the next start.");
}

TEST_F(HistoryPagesTest, NoStoreReadsAsAnEmptyHistory) {
    HistoryPageModel page(nullptr, {});
    auto v = page.view();
    EXPECT_EQ(v.subtitle, "0 recordings");
    EXPECT_FALSE(v.costSummary);
    EXPECT_EQ(v.emptyText, "No recordings yet");
    // The empty text follows the search text alone, so even without a store a search changes it
    // from "No recordings yet" to "No matches".
    page.setSearchText("a");
    EXPECT_EQ(page.view().emptyText, "No matches");
}

TEST_F(HistoryPagesTest, RowsTagsWordCountsAndCosts) {
    add("").context = "code";
    add("one").context = "chat";
    // The explicit count of 0 wins over the two words in the text, so the row shows no word count:
    // the page reads the stored number and does not count again.
    add("two words", 0s, 0).context = "Code";
    auto& cheap = add("a");
    cheap.cloudCostUSD = 0.0005;
    cheap.cloudProvider = "Groq";
    auto& mid = add("b");
    mid.cloudCostUSD = 0.004;
    mid.cloudProvider = "Groq";
    auto& big = add("c");
    big.cloudCostUSD = 0.123;
    auto& zero = add("d");
    zero.cloudCostUSD = 0.0;
    HistoryPageModel page(&store, {});
    auto v = page.view();
    EXPECT_EQ(v.rows[0].text, "(empty)");
    EXPECT_EQ(v.rows[0].contextTag, "⌥");
    EXPECT_EQ(v.rows[1].contextTag, "💬");
    EXPECT_EQ(v.rows[2].contextTag, "📝");  // only the exact values give the other symbols
    EXPECT_EQ(v.rows[0].wordsText, "");
    EXPECT_EQ(v.rows[1].wordsText, "1 words");
    EXPECT_EQ(v.rows[2].wordsText, "");
    // The cost format depends on the size: 0.0005 is under a tenth of a cent and gives a bound,
    // 0.004 keeps three decimals, 0.123 is cut to two, and a cost of 0 shows nothing.
    EXPECT_EQ(v.rows[3].costText, "<$0.001");
    EXPECT_EQ(v.rows[4].costText, "$0.004");
    EXPECT_EQ(v.rows[5].costText, "$0.12");
    EXPECT_EQ(v.rows[6].costText, "");
    ASSERT_TRUE(v.costSummary);
    // The total is 0.0005 + 0.004 + 0.123 = 0.1275, shown with three decimals. The entry that has
    // a cost but no provider is grouped as "Unknown".
    EXPECT_EQ(v.costTotalText, "$0.128");
    EXPECT_EQ(v.costEntries,
              (std::vector<std::pair<std::string, std::string>>{{"Unknown", "$0.123"}, {"Groq", "$0.005"}}));  // 0.0045
}

TEST_F(HistoryPagesTest, SummaryOrdersProvidersByCost) {
    // B has the largest single cost and comes first, but A's two entries add up to 0.004 against
    // 0.003. A leads only if costs are summed per provider before they are sorted.
    for (auto [provider, cost] : {std::pair{"B", 0.003}, {"A", 0.002}, {"A", 0.002}}) {
        auto& r = add("x");
        r.cloudCostUSD = cost;
        r.cloudProvider = provider;
    }
    HistoryPageModel page(&store, {});
    page.setSearchText("nothing matches");  // the search plays no part
    auto v = page.view();
    EXPECT_EQ(v.costEntries, (std::vector<std::pair<std::string, std::string>>{{"A", "$0.004"}, {"B", "$0.003"}}));
}

TEST_F(HistoryPagesTest, RelativeTimes) {
    const TimePoint now = testing::utc("2025-03-20T12:00:00Z");
    // Each pair of neighbours sits on the two sides of a threshold. Units are cut and not rounded,
    // so 119 seconds is still 1 minute. "yesterday" means an age of 24 to 48 hours, whatever the
    // calendar day, and a negative age reads as "just now". From 7 days on the date is shown:
    // March 20 less 7 days is March 13.
    const std::pair<long long, std::string> table[] = {
        {-30, "just now"},   {59, "just now"},       {60, "1m ago"},         {119, "1m ago"},
        {3599, "59m ago"},   {3600, "1h ago"},       {86399, "23h ago"},     {86400, "yesterday"},
        {172799, "yesterday"}, {172800, "2d ago"},   {604799, "6d ago"},     {604800, "Mar 13"},
    };
    for (const auto& [age, text] : table)
        EXPECT_EQ(HistoryPageModel::relativeTimeString(now - std::chrono::seconds(age), now), text) << age;
}

TEST_F(HistoryPagesTest, CopyRetranscribeAndDeleteGoThroughTheActions) {
    auto& withAudio = add("spoken text");
    withAudio.hasAudio = true;
    // The id is copied out because the next add may move the entries and leave withAudio dangling.
    const std::string id = withAudio.id;
    add("");
    auto pasteboard = std::make_shared<FakePasteboard>();
    std::vector<std::string> retranscribed, deleted;
    HistoryPageActions actions;
    actions.pasteboard = pasteboard;
    actions.retranscribe = [&](const std::string& i) { retranscribed.push_back(i); };
    // The callback removes the entry from the store itself. The page is expected to show the
    // change at the next view() without being told.
    actions.deleteRecording = [&](const std::string& i) {
        deleted.push_back(i);
        std::erase_if(store.recordings, [&](const Recording& r) { return r.id == i; });
    };
    HistoryPageModel page(&store, actions);
    EXPECT_TRUE(page.view().rows[0].hasAudio);
    EXPECT_FALSE(page.view().rows[1].hasAudio);
    page.copy(id);
    EXPECT_EQ(pasteboard->string(), "spoken text");
    page.copy(store.recordings[1].id);  // an empty text is copied as it is
    EXPECT_EQ(pasteboard->string(), "");
    page.retranscribe(id);
    EXPECT_EQ(retranscribed, std::vector<std::string>{id});
    page.deleteRecording(id);
    auto v = page.view();
    EXPECT_EQ(v.subtitle, "1 recordings");
    EXPECT_EQ(v.rows.size(), 1u);

    // The empty actions hold no pasteboard either, so copy has to cope with a null one just as the
    // other two calls cope with empty callbacks.
    HistoryPageModel unwired(&store, {});  // callbacks not installed: nothing happens
    unwired.retranscribe(store.recordings[0].id);
    unwired.deleteRecording(store.recordings[0].id);
    unwired.copy(store.recordings[0].id);
    EXPECT_EQ(store.recordings.size(), 1u);
}

// ---- Insights

TEST_F(HistoryPagesTest, InsightsEmptyState) {
    // The two numbers are the lifetime filler and word counts. They are above zero here, yet the
    // page is empty, because that depends on the recordings kept and not on the lifetime totals.
    EXPECT_TRUE(InsightsPageModel(nullptr, 5, 100).view().empty);
    auto v = InsightsPageModel(&store, 5, 100).view();
    EXPECT_TRUE(v.empty);
    EXPECT_EQ(v.title, "Insights");
    EXPECT_EQ(v.subtitle, "Your voice at a glance");
}

TEST_F(HistoryPagesTest, InsightsOfOneShortDictation) {
    add("one two three", 0s, 3, 2.0);
    // With no fillers there is no filler row, which leaves the streak and the active hour. A
    // dictation of 2 seconds is too short for a speed and 3 words are too few for a longest
    // dictation, so a single milestone remains.
    auto v = InsightsPageModel(&store, 0, 3).view();
    ASSERT_FALSE(v.empty);
    EXPECT_EQ(overviewOf(v), (std::vector<std::string>{"3 words spoken", "1 recordings", "2s audio transcribed"}));
    ASSERT_EQ(v.performance.size(), 2u);
    EXPECT_EQ(v.performance[0], "1-day streak — just getting started");
    EXPECT_EQ(v.performance[1], activeHourInsight(*store.mostActiveHour()));
    ASSERT_EQ(v.milestones.size(), 1u);
    EXPECT_EQ(v.milestones[0].first, "First dictation");
    EXPECT_EQ(v.milestones[0].second, formatLocalDate(clock.now, "MMM d, yyyy"));
}

// A dictation that gave no text is kept in the history but counted nowhere: the
// overview counts what the running totals count.
TEST_F(HistoryPagesTest, InsightsCountOnlyDictationsWithText) {
    add("one two three", 0s, 3, 2.0);
    add("", 30s, 0, 4.0);
    add("four five", 60s, 2, 3.0);
    add("", 90s, 0, 1.0);
    auto v = InsightsPageModel(&store, 0, 5).view();
    ASSERT_FALSE(v.empty);
    // Words are 3 + 2 and seconds 2 + 3. Had the two empty dictations counted, the cards would say
    // 4 recordings and 10 seconds.
    EXPECT_EQ(overviewOf(v), (std::vector<std::string>{"5 words spoken", "2 recordings", "5s audio transcribed"}));

    store.recordings.erase(std::remove_if(store.recordings.begin(), store.recordings.end(),
                                          [](const Recording& r) { return !r.transcription.empty(); }),
                           store.recordings.end());
    v = InsightsPageModel(&store, 0, 5).view();  // only empty dictations kept
    EXPECT_EQ(overviewOf(v), (std::vector<std::string>{"0 words spoken", "0 recordings", "0s audio transcribed"}));
}

TEST_F(HistoryPagesTest, InsightsFormats) {
    // The unit is chosen before rounding: 99999 becomes 99.999 thousand and prints as 100.0k, and
    // 999999 stays in thousands as 1000.0k instead of turning into 1.0M.
    const std::pair<int64_t, const char*> counts[] = {
        {499, "499"}, {500, "500"}, {99999, "100.0k"}, {100000, "100.0k"}, {999999, "1000.0k"}, {1200000, "1.2M"}};
    for (const auto& [n, text] : counts) EXPECT_EQ(InsightsPageModel::formatCount(n), text) << n;
    const std::pair<int64_t, const char*> labels[] = {
        {499, "words spoken"},          {500, "words — a solid essay"},   {5000, "words — a short novella"},
        {20000, "words — a novel's worth"}, {99999, "words — a bestseller"}, {100000, "words — a literary career"}};
    for (const auto& [n, text] : labels) EXPECT_EQ(InsightsPageModel::wordsLabel(n), text) << n;
    // Seconds and minutes are cut, so 30.7 gives 30s and 3599 gives 59m. From 3600 on the value is
    // in hours with one decimal, as in 5400 / 3600 = 1.5.
    const std::pair<double, const char*> durations[] = {
        {0, "0s"}, {30.7, "30s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1.0h"}, {5400, "1.5h"}};
    for (const auto& [s, text] : durations) EXPECT_EQ(InsightsPageModel::formatDuration(s), text) << s;
}

TEST_F(HistoryPagesTest, InsightsMilestonesAndStreakText) {
    add("x", 0s, 60, 30.0);   // 120 per minute
    // Counted normally, 10 words in 4 seconds would be 150 per minute and would beat the 120 of
    // the first entry.
    add("y", 60s, 10, 4.0);   // 5 seconds or shorter counts as 0
    add("z", 120s, 7, 5.5);   // 76.36 per minute
    auto v = InsightsPageModel(&store, 0, 77).view();
    ASSERT_EQ(v.milestones.size(), 3u);
    EXPECT_EQ(v.milestones[1], (std::pair<std::string, std::string>{"Fastest burst", "120 wpm"}));
    EXPECT_EQ(v.milestones[2], (std::pair<std::string, std::string>{"Longest dictation", "60 words"}));
    // Without the first entry, y and z remain. y still counts as 0, so z wins with 7 / 5.5 * 60 =
    // 76.36, shown as 76.
    store.recordings.erase(store.recordings.begin());
    v = InsightsPageModel(&store, 0, 17).view();
    EXPECT_EQ(v.milestones[1].second, "76 wpm");
}

TEST_F(HistoryPagesTest, FillerRateUsesTheLifetimeWordCount) {
    // A row needs more than 50 lifetime words: 50 give none, while 51 give 3 / 51 = 5.88 per cent.
    EXPECT_FALSE(InsightsPageModel::fillerRow(3, 50));
    EXPECT_EQ(InsightsPageModel::fillerRow(3, 51), fillerInsight(3.0 / 51 * 100));  // band 5
    EXPECT_EQ(InsightsPageModel::fillerRow(3, 51),
              "Your filler rate matches casual conversation — completely normal for unscripted speech");
    EXPECT_FALSE(InsightsPageModel::fillerRow(20, 100));  // 20 per cent: no row
    EXPECT_FALSE(InsightsPageModel::fillerRow(0, 1000));

    // The kept history holds 20 words, the lifetime 2,000: 10 fillers are 0.5 per cent.
    add("a b c d e f g h i j", 0s, 10, 2.0);
    add("a b c d e f g h i j", 0s, 10, 2.0);
    // Measured against the 20 kept words, 10 fillers would be 50 per cent and give no row at all,
    // so the text below can come only from the lifetime count. The filler row is the last one of
    // the list.
    auto v = InsightsPageModel(&store, 10, 2000).view();
    ASSERT_FALSE(v.performance.empty());
    EXPECT_EQ(v.performance.back(), "Your speech is virtually filler-free — cleaner than a professional news anchor");
}

}  // namespace
}  // namespace vocalet
