#pragma once
// The tray icon and its menu on Qt (QSystemTrayIcon + QMenu), rendering the
// delegate's menu entries as they are. Qt talks to a StatusNotifierItem host over
// D-Bus when the session has one, else docks in an XEmbed system tray; without
// either the icon is created anyway and appears once a tray host starts.
//
// On a StatusNotifierItem host (KDE Plasma, GNOME's AppIndicator extension) the panel
// draws the menu itself from what it reads over DBusMenu, and the QMenu is never
// shown: the menu is open between the host's "opened" and "closed" events for it
// (AboutToShow alone does not say so: a panel also sends it when it first reads the
// menu), or until the host leaves the bus. In an XEmbed tray the QMenu is shown.
#include <QMenu>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <memory>

#include "app/presenters.h"

class QDBusServiceWatcher;

namespace vocalet {

class StatusTray final : public StatusMenuPresenter {
public:
    StatusTray();
    ~StatusTray() override;
    void createStatusItem(std::function<void()> onActivated) override;
    void setMenu(std::vector<MenuEntry> entries) override;
    void setMenuAboutToShow(std::function<void()> handler) override { aboutToShow_ = std::move(handler); }
    bool isMenuOpen() const override;
    // Whether a StatusNotifierItem host reported the menu open (and is still there).
    bool hostMenuOpen() const { return hostMenuOpen_; }
    // A host's "opened" or "closed" event for the menu (from the D-Bus hook).
    void hostMenuEvent(const QString& host, bool opened);

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_; }

    // A menu title as Qt shows it: "&" stays itself, tabs become spaces.
    static QString menuTitle(const std::string& title);

    // The icon's 22 × 22 picture at `scale` device pixels a point: the brand logo when
    // the resources have it, else the drawn waveform. Both are masks painted in
    // `color` (the palette's window-text colour in the tray).
    static QPixmap iconPixmap(const QColor& color, qreal scale = 1.0, bool useLogo = true);
    // The waveform's path inside `rect` (a 22 × 22 icon's rectangle).
    static QPainterPath menuBarWaveform(const QRectF& rect);

private:
    class PaletteWatcher;
    void paintIcon();

    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<PaletteWatcher> paletteWatcher_;
    QMenu* menu_ = nullptr;  // deleted later when replaced (it may be open)
    std::vector<MenuEntry> entries_;
    std::function<void()> aboutToShow_;
    bool opening_ = false;  // inside the handler: setMenu refills the opening menu
    bool hostMenuOpen_ = false;
    std::unique_ptr<QDBusServiceWatcher> hostWatcher_;  // the host that opened the menu, while it is open
};

}  // namespace vocalet
