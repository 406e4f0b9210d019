/*
 * Renders a capture format as text; {:g} prints 48000.0 as "48000", without decimals.
 */
#include "platform/audio_input.h"

#include <fmt/format.h>

namespace vocalet {

std::string AudioInputFormat::description() const {
    return fmt::format("{:g} Hz, {} ch, float32", sampleRate, channels);
}

}  // namespace vocalet
