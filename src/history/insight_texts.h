#pragma once
// One sentence for each statistic of the Insights page, looked up in fixed bands.
// Bounds are inclusive and bands are tested in order, so a shared boundary value
// belongs to the lower band.
#include <optional>
#include <string>

namespace vocalet {

// Speaking pace in words per minute; none up to 50 and for a value that is not a finite number.
std::optional<std::string> paceInsight(double wordsPerMinute);
// Current streak in days; none below 1.
std::optional<std::string> streakInsight(int days);
// Most active hour of the day (0 to 23 in use); every value gets a sentence.
std::string activeHourInsight(int hour);
// Filler rate in per cent; none below 0, above 15 and for a value that is not a number.
std::optional<std::string> fillerInsight(double percent);

}  // namespace vocalet
