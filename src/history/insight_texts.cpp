/*
 * Turns a pace, a streak, an hour or a filler rate into an English sentence. Each kind has a
 * constant table of bands, and one template search serves all four public functions. Pace and
 * streak reject values that are too small before searching. When no band matches, pace, streak and
 * hour fall back to other text, while fillers give nothing.
 */
#include "history/insight_texts.h"

#include <cmath>

#include <fmt/format.h>

namespace vocalet {
namespace {

template <typename T>
struct InsightBand {
    T lower;
    T upper;
    const char* text;
};

// Neighbouring rows share their boundary so that no fractional pace falls between them: 114.6 is
// in the second row, and exactly 115 also stops there, before the third is tried.
constexpr InsightBand<double> kPaceBands[] = {
    {80, 100,
     "You speak with the measured cadence of a celebrated civil-rights leader's best-known speech — around 98 words "
     "per minute"},
    {100, 115, "Your pace is close to a seasoned diplomat's — deliberate and thoughtful, like a UN address"},
    {115, 130,
     "You speak at nearly the same pace as a head of state delivering an annual address to the nation — measured, "
     "with room to breathe"},
    {130, 145, "Your speaking pace matches a natural conversation — the sweet spot where people feel heard"},
    {145, 160, "You speak at the pace of a TED presenter — engaging and energetic, around 150 words per minute"},
    {160, 175, "Your pace matches a news anchor's delivery — crisp, clear, and broadcast-ready"},
    {175, 200, "You speak faster than most professionals — your pace rivals a courtroom attorney's closing argument"},
    {200, 230,
     "You're in rapid-fire territory — your pace approaches a famously fast debater's speed of ~220 words per minute"},
    {230, 260, "You speak remarkably fast — faster than 95% of English speakers. Almost auctioneer territory"},
    {260, 400, "You speak at auctioneer speed — genuinely in the top fraction of a percent of speaking pace"},
};

// Whole days cannot fall between 2 and 3, so these rows need no shared boundary.
constexpr InsightBand<int> kStreakBands[] = {
    {1, 2, "Just getting started"},
    {3, 6, "Building momentum"},
    {7, 13, "A solid week-plus streak"},
    {14, 29, "You're making this a habit"},
    {30, 59, "A full month of voice-first work"},
    {60, 99, "Two months strong — voice is your superpower"},
    {100, 365, "Triple digits. You're a power user"},
};

// The rows cover 0 to 23 without overlap, so their order does not matter and the hours after
// midnight can come last.
constexpr InsightBand<int> kHourBands[] = {
    {5, 8, "You're an early bird — most productive before 9am"},
    {9, 11, "Your voice peaks in the morning — prime working hours"},
    {12, 13, "You dictate most around lunch — multitasking energy"},
    {14, 16, "Afternoon is your power hour for dictation"},
    {17, 19, "You're an end-of-day dictator — wrapping things up with voice"},
    {20, 23, "Night owl — your best dictation happens after dark"},
    {0, 4, "You dictate in the deep hours — a true night owl"},
};

constexpr InsightBand<double> kFillerBands[] = {
    {0, 0.5, "Your speech is virtually filler-free — cleaner than a professional news anchor"},
    {0.5, 1.5, "You use fewer filler words than most TED speakers — your speech is remarkably clean"},
    {1.5, 3, "Your filler rate is on par with a polished public speaker — well below the average"},
    {3, 5, "You use filler words about as often as someone in a job interview — natural but controlled"},
    {5, 8, "Your filler rate matches casual conversation — completely normal for unscripted speech"},
    {8, 15, "You use fillers more than average — don't worry, we're catching them all for you"},
};

// `T` is deduced from both the table and the value, so an int passed with a double table does not
// compile.
template <typename T, size_t N>
const char* lookUp(const InsightBand<T> (&bands)[N], T value) {
    for (const auto& band : bands)
        if (band.lower <= value && value <= band.upper) return band.text;
    return nullptr;
}

}  // namespace

std::optional<std::string> paceInsight(double w) {
    // Written as !(w > 50) so that NaN, for which the comparison is false, is rejected too;
    // isfinite then stops infinity.
    if (!(w > 50) || !std::isfinite(w)) return std::nullopt;
    if (const char* text = lookUp(kPaceBands, w)) return text;
    // The table starts at 80, so a miss below that is a pace between 50 and 80; what remains is
    // above 400.
    if (w < 80) return "You speak very deliberately — slower than most, which can convey authority and gravitas";
    // Cut before formatting because {:.0f} alone would round: 412.9 reads as 412, not 413.
    return fmt::format("You speak at an extraordinary pace — {:.0f} words per minute", std::trunc(w));
}

std::optional<std::string> streakInsight(int days) {
    if (days < 1) return std::nullopt;
    if (const char* text = lookUp(kStreakBands, days)) return text;
    return fmt::format("{} days and counting", days);
}

std::string activeHourInsight(int hour) {
    if (const char* text = lookUp(kHourBands, hour)) return text;
    return fmt::format("Your most active hour is {}:00", hour);
}

std::optional<std::string> fillerInsight(double percent) {
    // NaN fails the comparisons in every row, so it needs no check of its own.
    if (const char* text = lookUp(kFillerBands, percent)) return text;
    return std::nullopt;
}

}  // namespace vocalet
