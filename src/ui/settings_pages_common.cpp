/*
 * Base of the settings pages: a zero-margin column plus a store subscription; observeStore() runs
 * sync() at once, so the widgets must exist first.
 */
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/settings_pages.h"

namespace vocalet::ui {

SettingsPageWidget::SettingsPageWidget(SettingsStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

void SettingsPageWidget::observeStore() {
    subscription_ = store_.observe([this](const std::string&) { sync(); });
    sync();
}

}  // namespace vocalet::ui
