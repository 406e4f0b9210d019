#pragma once
// The start-up side's view of the accessibility walk: the front window's screen
// vocabulary and the known words for compound splitting, read through the
// desktop's accessibility service.
#include <memory>

#include "app/neighbour_services.h"
#include "platform/accessibility.h"

namespace vocalet {

class AXVocabularyWalker final : public VocabularyWalker {
public:
    // A null accessibility service builds no vocabulary (known words still load).
    explicit AXVocabularyWalker(std::shared_ptr<Accessibility> accessibility);

    void loadKnownWords(const std::filesystem::path& configFolder) override;
    std::optional<DynamicVocabulary> buildDynamicVocabulary(pid_t processIdentifier,
                                                            const std::string& bundleIdentifier) override;

private:
    std::shared_ptr<Accessibility> accessibility_;
};

}  // namespace vocalet
