#include "ui/status_tray.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QPainter>
#include <QPixmap>

#include "app/brand_images.h"
#include "base/log.h"

namespace vocalet {
namespace {

QIcon trayIcon() {
    const auto& logo = menuLogoImage();
    QPixmap pixmap;
    if (logo && pixmap.loadFromData(reinterpret_cast<const uchar*>(logo->pngBytes.data()),
                                    static_cast<uint>(logo->pngBytes.size()), "PNG"))
        return QIcon(pixmap.scaled(22, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QPixmap blank(22, 22);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

void addEntries(QMenu& menu, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.kind == MenuEntry::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        if (!entry.submenu.empty()) {
            QMenu* sub = menu.addMenu(StatusTray::menuTitle(entry.title));
            addEntries(*sub, entry.submenu);
            continue;
        }
        QAction* action = menu.addAction(StatusTray::menuTitle(entry.title));
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
        if (entry.action) QObject::connect(action, &QAction::triggered, action, [fn = entry.action] { fn(); });
    }
}

}  // namespace

StatusTray::StatusTray() = default;

StatusTray::~StatusTray() {
    if (icon_) icon_->setContextMenu(nullptr);
    delete menu_;
}

QString StatusTray::menuTitle(const std::string& title) {
    QString text = QString::fromStdString(title);
    text.replace('&', "&&");
    text.replace('\t', ' ');
    return text;
}

void StatusTray::createStatusItem(std::function<void()> onActivated) {
    icon_ = std::make_unique<QSystemTrayIcon>(trayIcon());
    icon_->setToolTip("Vocalet");
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [onActivated](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && onActivated) onActivated();
                     });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        logLine("StatusTray", "no system tray yet — the icon appears once a tray host runs");
    icon_->show();
}

void StatusTray::setMenu(std::vector<MenuEntry> entries) {
    entries_ = std::move(entries);
    auto* menu = new QMenu();
    addEntries(*menu, entries_);
    if (icon_) icon_->setContextMenu(menu);
    if (menu_) menu_->deleteLater();
    menu_ = menu;
}

}  // namespace vocalet
