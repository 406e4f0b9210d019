/*
 * Calls observeCorrection directly to show how an ordinary correction is held until its second
 * sight, and how the held ones are kept in pending_corrections.json. The tracker works on a
 * temporary folder and a clock that moves only through later(), so ages are exact. A second
 * tracker made on the same folder plays the next start of the program and loads what the first one
 * saved. Learned pairs collect in learned_ in the order of the callbacks.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "context/correction_tracker.h"
#include "platform/fake/fake_spell_checker.h"
#include "support/temp_dir.h"
#include "text/phonetic_matcher.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The learning half of the tracker with a small dictionary: words outside it are
// what a spell checker rejects (names).
class Learning : public ::testing::Test {
protected:
    void SetUp() override { tracker_ = make(dir_.path()); }

    // The pending file is loaded inside this call. A test that needs a prepared file therefore
    // writes it first and then makes a tracker of its own, since tracker_ was made on an empty
    // folder.
    std::shared_ptr<CorrectionTracker> make(const fs::path& config) {
        auto checker = std::make_shared<FakeSpellChecker>(
            std::set<std::string>{"the", "receive", "kubernetes", "please", "colour", "color"});
        auto tracker = CorrectionTracker::create(
            {.queue = &queue_, .clock = [this] { return wall_; }, .configFolder = config, .spellChecker = checker});
        tracker->setOnCorrectionLearned(
            [this](const std::string& s, const std::string& c) { learned_.push_back({s, c}); });
        return tracker;
    }
    void later(double seconds) {
        wall_ += std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
    }
    nlohmann::json file() const { return nlohmann::json::parse(slurp(dir_ / "pending_corrections.json")); }

    testing::TempDir dir_;
    ManualMainQueue queue_;
    // The 700 ms make the loss of fractions visible: the file holds whole seconds, so 12:00:00.7
    // is stored as 12:00:00 and comes back without the fraction.
    TimePoint wall_ = TimePoint(std::chrono::seconds(1'765'800'000)) + std::chrono::milliseconds(700);
    std::shared_ptr<CorrectionTracker> tracker_;
    std::vector<CorrectionPair> learned_;
};

TEST_F(Learning, AnOrdinaryCorrectionIsLearnedAtItsSecondObservation) {
    LogCapture log;
    tracker_->observeCorrection("recieve", "receive");
    EXPECT_TRUE(log.contains("CorrectionTracker: new target \"receive\" from \"recieve\" (1/2)\n"));
    EXPECT_TRUE(learned_.empty());
    EXPECT_TRUE(file().contains("receive"));
    later(60);
    // The capital is folded away, so this is the same source again: the count reaches two while
    // the list of variants keeps one entry, in lower case.
    tracker_->observeCorrection("Recieve", "receive");
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"recieve", "receive"}}));
    EXPECT_TRUE(log.contains("CorrectionTracker: LEARNED → \"receive\" from 1 variants (seen 2 times)\n"));
    EXPECT_TRUE(log.contains("  variant: \"recieve\" → \"receive\"\n"));
    EXPECT_TRUE(tracker_->pendingByTarget().empty());
    EXPECT_EQ(file(), nlohmann::json::object());
}

// The count belongs to the target, not to the source: one sight each of two misspellings makes
// two. Both are handed over, in alphabetical order because the sources are a set.
TEST_F(Learning, TwoSourcesOfOneTargetAreBothHandedOver) {
    tracker_->observeCorrection("recieve", "receive");
    LogCapture log;
    tracker_->observeCorrection("reseave", "receive");
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"recieve", "receive"}, {"reseave", "receive"}}));
    EXPECT_TRUE(log.contains("from 2 variants (seen 2 times)"));
}

TEST_F(Learning, AProperNounIsLearnedAtOnceAndNotStored) {
    LogCapture log;
    tracker_->observeCorrection("john", "Jon");
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"john", "Jon"}}));
    EXPECT_TRUE(log.contains("CorrectionTracker: detected proper noun \"Jon\" — learning on first correction\n"));
    EXPECT_TRUE(tracker_->pendingByTarget().empty());
    EXPECT_FALSE(fs::exists(dir_ / "pending_corrections.json"));

    // A capitalised dictionary word and a short one are no names.
    EXPECT_FALSE(tracker_->isLikelyProperNoun("Receive"));
    EXPECT_FALSE(tracker_->isLikelyProperNoun("Jo"));
    EXPECT_FALSE(tracker_->isLikelyProperNoun("jonathan"));
    EXPECT_TRUE(tracker_->isLikelyProperNoun("Kubernetes Jonathan"));
}

TEST_F(Learning, ACloseSpellingCountsUnderTheExistingTarget) {
    tracker_->observeCorrection("cube and eddies", "kubernetes");
    LogCapture log;
    // kubernets is one edit from the pending kubernetes, so it counts as that target's second
    // sight. The pair handed over names the existing spelling, not the new one.
    tracker_->observeCorrection("cubernetes", "kubernets");
    EXPECT_TRUE(log.contains("CorrectionTracker: fuzzy target match \"kubernets\" ≈ \"kubernetes\"\n"));
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"cube and eddies", "kubernetes"}, {"cubernetes", "kubernetes"}}));
}

TEST_F(Learning, ShortKeysMatchBySpellingAtOneEditElseBySound) {
    // Both targets have four letters, where spelling may differ by one edit. Beyond that the
    // phonetic keys are compared, and they too may differ by one.
    tracker_->observeCorrection("sinc", "sync");  // phonetic key SYNK
    tracker_->observeCorrection("mork", "mark");  // MARK
    EXPECT_EQ(tracker_->findFuzzyTarget("synk"), "sync");  // one edit
    EXPECT_EQ(tracker_->findFuzzyTarget("sink"), "sync");  // two edits, SINK one from SYNK
    EXPECT_EQ(tracker_->findFuzzyTarget("milk"), std::nullopt);  // two edits, MILK two from MARK
    EXPECT_EQ(tracker_->findFuzzyTarget("kubernetes"), std::nullopt);
    tracker_->observeCorrection("cube and eddies", "kubernetes");
    EXPECT_EQ(tracker_->findFuzzyTarget("kubernetis"), "kubernetes");  // 10 characters: up to two edits
    EXPECT_EQ(tracker_->findFuzzyTarget("kuberneteses"), "kubernetes");
}

TEST_F(Learning, PendingTargetsExpireAfterAnHourAndAtMostFiftyRemain) {
    tracker_->observeCorrection("teh", "the");
    later(3600);  // exactly an hour: dropped at the next observation
    // The age limit includes its end: at 3600 s the entry goes, and it goes because of this
    // unrelated observation, not through a timer.
    tracker_->observeCorrection("pleese", "please");
    EXPECT_EQ(tracker_->pendingByTarget().count("the"), 0u);
    EXPECT_EQ(tracker_->pendingByTarget().count("please"), 1u);

    // Ignored observations return before the prune.
    later(3600);
    // A single letter on either side, a change of case alone and added punctuation alone are
    // ignored. The entry for please is a full hour old by now, so its survival shows that no prune
    // ran.
    for (auto [s, c] : {std::pair{"a", "be"}, {"ok", "b"}, {"colour", "Colour"}, {"colour", "colour!"}})
        tracker_->observeCorrection(s, c);
    EXPECT_EQ(tracker_->pendingByTarget().size(), 1u);
    EXPECT_TRUE(learned_.empty());

}

TEST_F(Learning, AtMostFiftyTargetsRemain) {
    // Fifty pending targets from an earlier run, seen a second apart (keys that
    // neither spell nor sound like the new one).
    nlohmann::json table = nlohmann::json::object();
    // Entry k was seen 60 - k seconds ago, from 60 s down to 11 s, so all are fresh and 1000000 is
    // the oldest. The new target makes 51, and the oldest one has to go.
    for (int k = 0; k < 50; ++k)
        table[std::to_string(1000000 + k * 1000)] = {{"corrected", "x"},
                                                     {"sources", {"y"}},
                                                     {"totalCount", 1},
                                                     {"lastSeen", formatIsoDate(wall_ - std::chrono::seconds(60 - k))}};
    dir_.write("pending_corrections.json", table.dump());
    auto tracker = make(dir_.path());
    ASSERT_EQ(tracker->pendingByTarget().size(), 50u);
    tracker->observeCorrection("recieve", "receive");
    EXPECT_EQ(tracker->pendingByTarget().size(), 50u);
    EXPECT_EQ(tracker->pendingByTarget().count("1000000"), 0u);
    EXPECT_EQ(tracker->pendingByTarget().count("1001000"), 1u);
    EXPECT_EQ(tracker->pendingByTarget().count("receive"), 1u);
    auto written = file();
    EXPECT_EQ(written.size(), 50u);
    EXPECT_FALSE(written.contains("1000000"));
}

TEST_F(Learning, TheFileRoundTrips) {
    tracker_->observeCorrection("recieve", "receive");
    later(5);
    tracker_->observeCorrection("teh", "the");
    const std::string text = slurp(dir_ / "pending_corrections.json");
    // The text is compared as a whole, so the order of keys and fields, the absence of spaces and
    // the whole seconds are all part of the format.
    EXPECT_EQ(text,
              R"({"receive":{"corrected":"receive","sources":["recieve"],"totalCount":1,"lastSeen":"2025-12-15T12:00:00Z"},)"
              R"("the":{"corrected":"the","sources":["teh"],"totalCount":1,"lastSeen":"2025-12-15T12:00:05Z"}})");
    EXPECT_EQ(testing::fileMode(dir_ / "pending_corrections.json"), 0600u);

    LogCapture log;
    auto again = make(dir_.path());
    EXPECT_EQ(log.text(), "CorrectionTracker: loaded 2 pending corrections from disk\n");
    ASSERT_EQ(again->pendingByTarget().size(), 2u);
    const PendingTarget& receive = again->pendingByTarget().at("receive");
    EXPECT_EQ(receive.corrected, "receive");
    EXPECT_EQ(receive.sources, std::set<std::string>{"recieve"});
    EXPECT_EQ(receive.totalCount, 1);
    EXPECT_EQ(receive.lastSeen, TimePoint(std::chrono::seconds(1'765'800'000)));

    // An hour after the first: it is evicted at load, the file is left as it was.
    later(3600 - 5);
    log.clear();
    // This local hides the fixture's later() for the rest of the test.
    auto later = make(dir_.path());
    EXPECT_EQ(log.text(), "CorrectionTracker: loaded 1 pending (evicted 1 stale)\n");
    EXPECT_EQ(later->pendingByTarget().count("the"), 1u);
    EXPECT_EQ(slurp(dir_ / "pending_corrections.json"), text);
}

TEST_F(Learning, AnUndecodableFileIsKeptAside) {
    // One faulty entry condemns the whole file, whether the fault lies in the syntax, the shape, a
    // missing totalCount or a date. The deeply nested row must end as an ordinary load error and
    // not exhaust the stack.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"receive\": "},
        {"an array", "[1, 2]"},
        {"a missing key",
         R"({"receive":{"corrected":"receive","sources":["recieve"],"lastSeen":"2025-12-15T12:00:00Z"}})"},
        {"a bad date", R"({"receive":{"corrected":"receive","sources":[],"totalCount":1,"lastSeen":"yesterday"}})"},
        {"nested too deep", "{\"receive\":" + std::string(70000, '[') + std::string(70000, ']') + "}"},
    };
    for (const auto& [name, bytes] : cases) {
        fs::remove(dir_ / "pending_corrections.json.corrupt");
        dir_.write("pending_corrections.json", bytes);
        LogCapture log;
        auto tracker = make(dir_.path());
        EXPECT_TRUE(log.contains("CorrectionTracker: failed to load pending corrections: ")) << name;
        EXPECT_TRUE(log.contains("CorrectionTracker: kept the damaged " + (dir_ / "pending_corrections.json").string() +
                                 " as " + (dir_ / "pending_corrections.json.corrupt").string()))
            << name << log.text();
        EXPECT_EQ(log.lines().size(), 2u) << name << log.text();
        EXPECT_TRUE(tracker->pendingByTarget().empty()) << name;
        EXPECT_FALSE(fs::exists(dir_ / "pending_corrections.json")) << name;
        EXPECT_EQ(slurp(dir_ / "pending_corrections.json.corrupt"), bytes) << name;

        // The next save makes a new file and must leave the kept copy byte for byte as it was.
        tracker->observeCorrection("teh", "the");
        EXPECT_EQ(slurp(dir_ / "pending_corrections.json.corrupt"), bytes) << name;
        EXPECT_TRUE(file().contains("the")) << name;
    }
}

// The clock counts nanoseconds in 64 bits and so reaches about 292 years either side of 1970.
// Converted without a bound, the year 1012 would wrap to about 2182 and seem fresh, and 9999 to
// about 1816 and seem stale, the reverse of what is expected here.
TEST_F(Learning, DatesBeyondTheClockAreHeldAtItsEnds) {
    // The past one is long stale; the future one stays, dated at the clock's last second.
    dir_.write("pending_corrections.json",
               R"({"receive":{"corrected":"receive","sources":["recieve"],"totalCount":1,"lastSeen":"1012-12-15T12:00:00Z"},)"
               R"("colour":{"corrected":"colour","sources":["color"],"totalCount":1,"lastSeen":"9999-12-31T23:59:59Z"}})");
    LogCapture log;
    auto tracker = make(dir_.path());
    EXPECT_EQ(log.text(), "CorrectionTracker: loaded 1 pending (evicted 1 stale)\n");
    ASSERT_EQ(tracker->pendingByTarget().count("colour"), 1u);
    EXPECT_EQ(formatIsoDate(tracker->pendingByTarget().at("colour").lastSeen), "2262-04-11T23:47:16Z");
    EXPECT_FALSE(fs::exists(dir_ / "pending_corrections.json.corrupt"));
}

TEST_F(Learning, WithoutAConfigFolderTheSaveFailsAndTheTableGoesOn) {
    auto tracker = make(dir_ / "missing");
    LogCapture log;
    tracker->observeCorrection("recieve", "receive");
    EXPECT_TRUE(log.contains("CorrectionTracker: failed to save pending corrections: ")) << log.text();
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(tracker->pendingByTarget().count("receive"), 1u);
    // The table in memory carries the count without the file, so this second misspelling still
    // completes the two sights and both sources are learned.
    tracker->observeCorrection("receeve", "receive");
    EXPECT_EQ(learned_.size(), 2u);
}

}  // namespace
}  // namespace vocalet
