#include "text/text_processor.h"

namespace vocalet {

std::string TextProcessor::removeFalseStarts(std::string_view text) { return std::string(text); }
std::string TextProcessor::removeRepeatedPhrases(std::string_view text) { return std::string(text); }
std::string TextProcessor::removeTruncatedWords(std::string_view text) { return std::string(text); }

}  // namespace vocalet
