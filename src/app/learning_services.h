#pragma once
// The correction tracker and the contacts loader as the dictation flow and start-up
// reach them: the flow reports each paste, start-up installs the learned-correction
// handler and imports the contact names once.
#include <memory>

#include "app/dictation_services.h"
#include "app/neighbour_services.h"
#include "context/correction_tracker.h"
#include "platform/contacts_source.h"

namespace vocalet {

class CorrectionTrackerService final : public CorrectionService, public CorrectionLearning {
public:
    explicit CorrectionTrackerService(std::shared_ptr<CorrectionTracker> tracker) : tracker_(std::move(tracker)) {}

    void recordPaste(const std::string& text) override { tracker_->recordPaste(text); }
    void setOnCorrectionLearned(std::function<void(const std::string&, const std::string&)> handler) override {
        tracker_->setOnCorrectionLearned(std::move(handler));
    }

    CorrectionTracker& tracker() { return *tracker_; }

private:
    std::shared_ptr<CorrectionTracker> tracker_;
};

class ContactsLoaderService final : public ContactNames {
public:
    explicit ContactsLoaderService(std::shared_ptr<ContactsSource> source) : source_(std::move(source)) {}

    bool requestAccess() override;
    std::map<std::string, std::string> loadContactNames() override;

private:
    std::shared_ptr<ContactsSource> source_;
};

}  // namespace vocalet
