/*
 * Shows messages in one reused, non-modal message box, created at the first call and refilled with
 * the new title and text at each later one.
 */
#include "ui/update_dialog.h"

#include "ui/settings_controls.h"

namespace vocalet::ui {

// The box has no parent to delete it; the QPointer gives null if it is already gone or was never
// made.
UpdateDialog::~UpdateDialog() { delete box_.data(); }

void UpdateDialog::showUpdateMessage(const std::string& title, const std::string& message) {
    if (!box_) {
        box_ = new QMessageBox(QMessageBox::Information, QString(), QString(), QMessageBox::Ok);
        box_->setModal(false);
        box_->setAttribute(Qt::WA_DeleteOnClose, false);
        // The same dark surface as the settings and welcome windows.
        box_->setPalette(darkWindowPalette());
        box_->setAutoFillBackground(true);
    }
    box_->setWindowTitle(QString::fromStdString(title));
    box_->setText(QString::fromStdString(message));
    box_->show();
    box_->raise();
    box_->activateWindow();
}

}  // namespace vocalet::ui
