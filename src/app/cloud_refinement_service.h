#pragma once
// The dictation flow's cloud step on the cloud refiner: one chat-completions call per
// dictation, and the prices of the provider's recommended models.
#include <memory>

#include "app/dictation_services.h"
#include "refine/cloud_refiner.h"

namespace vocalet {

class CloudRefinerService final : public CloudRefinementService {
public:
    // A refiner with the process-wide HTTP client when none is given.
    explicit CloudRefinerService(std::shared_ptr<const CloudRefiner> refiner = nullptr);

    CloudRefinementOutcome refine(const CloudRefinementRequest& request) override;
    std::optional<CloudModelPrices> prices(CloudProvider provider, const std::string& model) override;

    const CloudRefiner& refiner() const { return *refiner_; }

private:
    std::shared_ptr<const CloudRefiner> refiner_;
};

}  // namespace vocalet
