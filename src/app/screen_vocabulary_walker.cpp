/*
 * Forwards both calls to AXTreeWalker, lending it the accessibility service this object shares
 * ownership of. A null service is caught before the walk dereferences it, and the caller gets the
 * same empty result as from a walk that built no vocabulary.
 */
#include "app/screen_vocabulary_walker.h"

#include "context/ax_tree_walker.h"
#include "context/vocabulary_compiler.h"

namespace vocalet {

AXVocabularyWalker::AXVocabularyWalker(std::shared_ptr<Accessibility> accessibility)
    : accessibility_(std::move(accessibility)) {}

void AXVocabularyWalker::loadKnownWords(const std::filesystem::path& configFolder) {
    AXTreeWalker::loadKnownWords(configFolder);
}

std::optional<DynamicVocabulary> AXVocabularyWalker::buildDynamicVocabulary(pid_t processIdentifier,
                                                                            const std::string& bundleIdentifier) {
    if (!accessibility_) return std::nullopt;
    auto built = AXTreeWalker::buildDynamicVocabulary(*accessibility_, processIdentifier, bundleIdentifier);
    if (!built) return std::nullopt;
    return *built;  // the compiled dictionary is shared, not copied
}

}  // namespace vocalet
