#include "text/text_processor.h"

namespace vocalet {

std::string TextProcessor::assemblePaths(std::string_view text) { return std::string(text); }

}  // namespace vocalet
