#pragma once
// The settings window: a fixed 720 × 520 window titled "Vocalet!" with the sidebar,
// a divider and the scrolling page area. Closing it only hides it; the page chosen
// last stays chosen. Main (Qt) thread only.
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/settings_shell_model.h"
#include "app/settings_store.h"
#include "app/settings_window_presenter.h"
#include "ui/settings_pages.h"

namespace vocalet::ui {

class SidebarItem;

class SettingsView final : public QWidget {
public:
    SettingsView(SettingsStore& store, SettingsPageServices services, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsShellModel& shell() { return shell_; }
    void select(int index) { shell_.select(index); }
    SettingsPageWidget* currentPage() const { return page_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* sidebar() const { return sidebar_; }
    SidebarItem* sidebarItem(int index) const;

    // The window is hidden (or shown again).
    void windowHidden();
    void windowActiveChanged(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPage(int index);
    void syncSidebar();

    SettingsStore& store_;
    SettingsPageServices services_;
    SettingsShellModel shell_;
    QWidget* sidebar_;
    QScrollArea* scroll_;
    std::vector<std::pair<int, SidebarItem*>> items_;
    QPointer<SettingsPageWidget> page_;
};

class SettingsWindow final : public QWidget, public SettingsWindowPresenter {
public:
    SettingsWindow(SettingsStore& store, SettingsPageServices services);
    void showSettingsWindow() override;
    void hideSettingsWindow() override { hide(); }
    bool isSettingsWindowVisible() const override { return isVisible(); }
    SettingsView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    SettingsView* view_;
    bool placed_ = false;
};

// A page widget for an index; null for one outside 0 to 7.
SettingsPageWidget* makeSettingsPage(int index, SettingsStore& store, const SettingsPageServices& services,
                                     QWidget* parent);

}  // namespace vocalet::ui
