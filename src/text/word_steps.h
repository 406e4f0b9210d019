#pragma once
// Small helpers shared by the word steps of the text pipeline: splitting at the
// space character, rejoining with single spaces, and the two word normalisations.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet {

// The text itself when it is valid UTF-8, else with every invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Pieces of the text between space characters, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);
// Pieces between space characters, empty pieces kept.
std::vector<std::string> splitKeepingEmpty(std::string_view text);
std::string joinWords(const std::vector<std::string>& words);

// The word without its trailing run of . , ! ? ; : , lower-cased.
std::string bareLower(std::string_view word);
// Whether some letter of the word is upper-case.
bool hasCapital(std::string_view word);
// Whether the word has at least two letters and all of them are upper-case ("TV",
// "MRI", "Q&A"): an acronym as the recogniser wrote it.
bool writtenInCapitals(std::string_view word);
// Whether two words, the same in lower case, are written otherwise where one of them
// is in capitals ("ER" and "er"): an acronym and another word, never one said twice.
bool differInCapitals(std::string_view a, std::string_view b);
// The text with every character of the Unicode punctuation class removed from both ends.
std::string trimPunctuation(std::string_view text);
// trimPunctuation of the lower-cased word.
std::string trimmedLower(std::string_view word);
// Trims the space, the tab and the other space separators (not line breaks) at both ends.
std::string trimSpaces(std::string_view text);

}  // namespace vocalet

namespace vocalet {

// For each word (given in its lower-cased bare form), whether it carries content
// that the repetition and fragment rules must never remove: a number word or
// multiplier ("five", "ten", "hundred", "twenty-five"), "oh" or "o" inside a run of
// spoken digits, a word holding a digit, and a single letter standing in a run of
// single letters that spells something ("k a t e", "w w w"; "I I" spells nothing),
// "double" or "triple" before a spoken digit, "o" or "oh" beside a number word,
// a word between two spoken dots of an address ("example dot co dot uk"), and a
// single letter right before or after the spoken punctuation of an address or a
// name ("tom dot b at gmail dot com", "a underscore b").
std::vector<bool> spokenContentWords(const std::vector<std::string>& lowerBares);

// ---- words said by mistake ------------------------------------------------------------
// A step that drops a word the speaker did not mean (a filler, a cut-off start, one
// copy of a word said twice) leaves the words it keeps (`kept`, in order) punctuated
// as if the dropped word had never been said. A cut-off start ("th", "st-") takes its
// own punctuation with it and leaves the words before as they are.

// Whether the word's trailing punctuation ends a sentence (".", "!", "?"; an
// ellipsis is a pause, not an end).
bool endsSentence(std::string_view word);
// Whether a word dropped after `kept` began a sentence with a capital: the word kept
// next then takes the capital (sentenceCapital).
bool opensSentence(const std::vector<std::string>& kept, std::string_view dropped);
// The word with its first letter upper-cased, unless it has a capital after its first
// letter ("iPhone") or does not begin with a lower-case letter.
std::string sentenceCapital(std::string_view word);
// A filler stands between commas: it goes with the comma after it, and the comma
// before it stays ("Call John, um, Mary" -> "Call John, Mary"), unless the words on
// both sides read as one phrase without it ("The, uh, report" -> "The report", "I
// think, um, we" -> "I think we", "sixty, uh, five dollars") or nothing follows.
// `following` holds the words after the filler (other fillers left out), empty at
// the end of the text. An end of sentence, semicolon or colon on the filler ends the
// word before it in place of that comma ("We should go, uh." -> "We should go.").
void dropFiller(std::vector<std::string>& kept, std::string_view dropped,
                std::span<const std::string> following = {});
// The second copy of the word kept last: the copy kept stays where the word was first
// said, with its case, and takes the punctuation of the copy dropped, the one said
// before the text went on ("We, we should" -> "We should", "the, the store" -> "the store").
void dropRepeat(std::vector<std::string>& kept, std::string_view dropped);

// For each word of `after`, whether a rewriting step wrote it: the words of `after`
// that stand in no run of words it shares with `before` (the text before the step).
// A step rewrites short phrases in place ("six meters" -> "6 m"), so the two texts
// are matched again near each difference; a word with no match near counts as written.
std::vector<bool> writtenBySteps(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace vocalet
