/*
 * Passes dictation requests to a shared cloud refiner and looks up model prices. The constructor
 * replaces a null refiner with a default one, so refine and refiner() can dereference it
 * unchecked.
 */
#include "app/cloud_refinement_service.h"

namespace vocalet {

CloudRefinerService::CloudRefinerService(std::shared_ptr<const CloudRefiner> refiner)
    : refiner_(refiner ? std::move(refiner) : std::make_shared<const CloudRefiner>()) {}

CloudRefinementOutcome CloudRefinerService::refine(const CloudRefinementRequest& request) {
    return refiner_->refine(request);
}

std::optional<CloudModelPrices> CloudRefinerService::prices(CloudProvider provider, const std::string& model) {
    for (const RecommendedModel& row : RecommendedModel::models(provider))
        if (row.id == model) return CloudModelPrices{row.inputPer1M, row.outputPer1M};
    // A typed model id that is not in the provider's list has no known price.
    return std::nullopt;
}

}  // namespace vocalet
