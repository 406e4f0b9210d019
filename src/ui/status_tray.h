#pragma once
// The tray icon and its menu on Qt (QSystemTrayIcon + QMenu), rendering the
// delegate's menu entries as they are.
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "app/presenters.h"

namespace vocalet {

class StatusTray final : public StatusMenuPresenter {
public:
    StatusTray();
    ~StatusTray() override;
    void createStatusItem(std::function<void()> onActivated) override;
    void setMenu(std::vector<MenuEntry> entries) override;

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_; }

    // A menu title as Qt shows it: "&" stays itself, tabs become spaces.
    static QString menuTitle(const std::string& title);

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    QMenu* menu_ = nullptr;  // deleted later when replaced (it may be open)
    std::vector<MenuEntry> entries_;
};

}  // namespace vocalet
