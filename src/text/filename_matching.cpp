#include "text/text_processor.h"

namespace vocalet {

std::string TextProcessor::fuzzyMatchFilenames(std::string_view text, const std::set<std::string>&) {
    return std::string(text);
}

}  // namespace vocalet
