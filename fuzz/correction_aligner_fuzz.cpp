// The correction tracker's alignment of a pasted text with a large field: the input
// up to its first zero byte (or its first half) is the pasted text, the rest gives
// the words of a field of 100,000 words, cycled, with an edited copy of the pasted
// text in its middle, as when the user corrects a dictation inside a long document.
#include <cstdio>
#include <cstdlib>

#include "context/correction_tracker.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    (void)fuzz::scratch();  // quiet logging
    constexpr size_t kFieldWords = 100000;
    const std::string_view input = fuzz::text(data, size);
    const size_t zero = input.find('\0');
    const size_t cut = zero == std::string_view::npos ? size / 2 : zero;
    const std::string_view pasted = input.substr(0, cut);
    const std::string_view rest = input.substr(std::min(size, cut + (zero == std::string_view::npos ? 0 : 1)));

    std::vector<std::string_view> fill = words(rest);
    if (fill.empty()) fill = {"lorem", "ipsum", "dolor"};
    const std::vector<std::string_view> dictated = words(pasted);
    std::string field;
    field.reserve(kFieldWords * 8 + pasted.size() * 2);
    for (size_t i = 0; i < kFieldWords; ++i) {
        if (i == kFieldWords / 2) {
            // The pasted words with every third one replaced by a word of the field.
            for (size_t j = 0; j < dictated.size(); ++j) {
                field.append(j % 3 == 2 ? fill[j % fill.size()] : dictated[j]);
                field.push_back(' ');
            }
        }
        field.append(fill[i % fill.size()]);
        field.push_back(i % 17 == 16 ? '\n' : ' ');
    }

    const auto pairs = CorrectionTracker::extractCorrections(pasted, field);
    // At most one correction per pasted word; k words take at least 2k - 1 bytes.
    if (pairs.size() > (pasted.size() + 1) / 2) {
        std::fprintf(stderr, "correction_aligner_fuzz: more corrections than pasted words\n");
        std::abort();
    }
    return 0;
}
