/*
 * Fits a shared GrammarCorrector to the GrammarService interface by plain forwarding, with the
 * pointer as its one piece of state.
 */
#pragma once
// The dictation flow's grammar step on the real corrector.
#include <memory>

#include "app/dictation_services.h"
#include "refine/grammar_corrector.h"

namespace vocalet {

class GrammarCorrectorService final : public GrammarService {
public:
    explicit GrammarCorrectorService(std::shared_ptr<GrammarCorrector> corrector);

    void perform(std::function<void()> work) override;
    bool isLoaded() override;
    void loadModel(const std::filesystem::path& folder) override;
    std::string correct(const std::string& text, TranscriptionContext context) override;

    // Gives a reference to the member, valid while this service lives; copy the pointer to keep
    // the corrector longer.
    const std::shared_ptr<GrammarCorrector>& corrector() const { return corrector_; }

private:
    std::shared_ptr<GrammarCorrector> corrector_;
};

}  // namespace vocalet
