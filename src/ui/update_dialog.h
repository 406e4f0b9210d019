#pragma once
// The answer of an update check in a small window of its own: a title, one message
// and an OK button. One window at a time; a new answer replaces the shown one.
#include <QMessageBox>
#include <QPointer>

#include "app/presenters.h"

namespace vocalet::ui {

class UpdateDialog final : public UpdateDialogPresenter {
public:
    ~UpdateDialog() override;
    void showUpdateMessage(const std::string& title, const std::string& message) override;
    QMessageBox* box() const { return box_; }

private:
    QPointer<QMessageBox> box_;
};

}  // namespace vocalet::ui
