#include "app/cloud_refinement_service.h"

namespace vocalet {

CloudRefinerService::CloudRefinerService(std::shared_ptr<const CloudRefiner> refiner)
    : refiner_(refiner ? std::move(refiner) : std::make_shared<const CloudRefiner>()) {}

CloudRefinementOutcome CloudRefinerService::refine(const CloudRefinementRequest& request) {
    CloudRefineRequest call;
    call.text = request.text;
    call.rawText = request.rawText;
    call.context = request.context;
    call.subContext = request.subContext;
    call.appName = request.appName;
    call.vocabularyTerms = request.vocabTerms;
    call.durationSeconds = request.duration;
    call.emojiAllowed = request.emojiAllowed;
    call.apiKey = request.apiKey;
    call.baseURL = request.baseURL;
    call.model = request.model;
    RefineResult result = refiner_->refine(call);
    return CloudRefinementOutcome{std::move(result.text), result.latencyMs,       std::move(result.error),
                                  result.promptTokens,    result.completionTokens, result.reasoningTokens};
}

std::optional<CloudModelPrices> CloudRefinerService::prices(CloudProvider provider, const std::string& model) {
    for (const RecommendedModel& row : RecommendedModel::models(provider))
        if (row.id == model) return CloudModelPrices{row.inputPer1M, row.outputPer1M};
    return std::nullopt;
}

}  // namespace vocalet
