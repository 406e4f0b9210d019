/*
 * Each call goes straight to the shared corrector with no lock, queue or check added, so threading
 * and exceptions are whatever the corrector makes of them; the pointer given at construction must
 * not be null.
 */
#include "app/grammar_corrector_service.h"

namespace vocalet {

GrammarCorrectorService::GrammarCorrectorService(std::shared_ptr<GrammarCorrector> corrector)
    : corrector_(std::move(corrector)) {}

void GrammarCorrectorService::perform(std::function<void()> work) { corrector_->perform(std::move(work)); }

bool GrammarCorrectorService::isLoaded() { return corrector_->isLoaded(); }

void GrammarCorrectorService::loadModel(const std::filesystem::path& folder) { corrector_->loadModel(folder); }

std::string GrammarCorrectorService::correct(const std::string& text, TranscriptionContext context) {
    return corrector_->correct(text, context);
}

}  // namespace vocalet
