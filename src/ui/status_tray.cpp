/*
 * Shows a tray icon whose menu is built from menu entries, and knows whether that menu is open
 * both when Qt draws it and when a panel does. A process-wide D-Bus hook picks the panel's open
 * and close events out of incoming calls and queues them to the main thread, where they reach the
 * trays in a shared set of live objects. That open state decides how new entries arrive: a closed
 * menu is replaced, an opening or open one is refilled in place. Icon and menu can be set up in
 * either order.
 */
#include "ui/status_tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QPainter>
#include <QPalette>
#include <QVariant>
#include <cmath>
#include <set>
#include <vector>

#include "app/brand_images.h"
#include "base/log.h"

// Exported by QtDBus (ABI tag Qt_6) though declared only in its private headers: a
// hook that sees every D-Bus method call the process receives, before the call is
// dispatched (on the main thread; a call the process makes to itself, on the
// caller's thread).
void qDBusAddSpyHook(void (*)(const QDBusMessage&));

namespace vocalet {
namespace {

constexpr int kIconSize = 22;

// Where Qt's StatusNotifierItem puts the tray menu on its connection.
constexpr const char* kTrayMenuPath = "/MenuBar";

// Holds plain pointers: the constructor inserts, the destructor erases, and a queued event looks
// here to see whether its tray still exists. No lock guards the set.
std::set<StatusTray*>& liveTrays() {  // main thread
    static std::set<StatusTray*> trays;
    return trays;
}

// A host opens and closes the menu with com.canonical.dbusmenu Event(id, "opened" /
// "closed", data, timestamp), or several events in one EventGroup; id 0 is the menu
// itself, the others its submenus.
void watchMenuCalls(const QDBusMessage& call) {
    if (call.type() != QDBusMessage::MethodCallMessage || call.interface() != "com.canonical.dbusmenu" ||
        call.path() != kTrayMenuPath)
        return;
    std::vector<bool> events;  // opened (true) or closed, in order
    auto add = [&](int id, const QString& event) {
        if (id != 0) return;
        if (event == "opened") events.push_back(true);
        if (event == "closed") events.push_back(false);
    };
    const QVariantList args = call.arguments();
    if (call.member() == "Event" && args.size() >= 2) {
        add(args[0].toInt(), args[1].toString());
    } else if (call.member() == "EventGroup" && !args.isEmpty() && args[0].userType() == qMetaTypeId<QDBusArgument>()) {
        // The group arrives still marshalled, as an array of (id, event, data, timestamp)
        // structures. Values are read in sequence, so all four are extracted although two are
        // used.
        const QDBusArgument group = args[0].value<QDBusArgument>();
        group.beginArray();
        while (!group.atEnd()) {
            int id = -1;
            QString event;
            QDBusVariant data;
            uint timestamp = 0;
            group.beginStructure();
            group >> id >> event >> data >> timestamp;
            group.endStructure();
            add(id, event);
        }
        group.endArray();
    }
    if (events.empty() || !QCoreApplication::instance()) return;
    // The hook may run off the main thread, so nothing here touches a tray directly; the sender's
    // name and the events are copied, as the call is only borrowed from the hook.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [host = call.service(), events] {
            // Walks a copy and asks the live set again before each tray, so that a tray destroyed
            // during the loop is skipped.
            for (StatusTray* tray : std::set<StatusTray*>(liveTrays()))
                if (liveTrays().count(tray))
                    for (bool opened : events) tray->hostMenuEvent(host, opened);
        },
        Qt::QueuedConnection);
}

// Paints the picture's alpha in `color`: a template image shows in the tray's own colour.
QPixmap tinted(const QPixmap& mask, const QColor& color) {
    QPixmap out(mask.size());
    out.setDevicePixelRatio(mask.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawPixmap(0, 0, mask);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    return out;
}

void addEntries(QMenu& menu, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.isSeparator()) {
            menu.addSeparator();
            continue;
        }
        if (!entry.submenu.empty()) {
            // The submenu is a child of the menu, which is how setMenu finds it again. An entry
            // with a submenu gets no handler, check mark or shortcut of its own.
            QMenu* sub = menu.addMenu(StatusTray::menuTitle(entry.title));
            sub->setEnabled(entry.enabled);
            addEntries(*sub, entry.submenu);
            continue;
        }
        QAction* action = menu.addAction(StatusTray::menuTitle(entry.title));
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // No object leaves the data invalid and the handler passes nullopt; an empty string is
        // valid data and is passed on as such.
        if (entry.representedObject) action->setData(QString::fromStdString(*entry.representedObject));
        if (!entry.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
        if (entry.action)
            QObject::connect(action, &QAction::triggered, action, [action, fn = entry.action] {
                std::optional<std::string> object;
                if (action->data().isValid()) object = action->data().toString().toStdString();
                fn(object);
            });
    }
}

}  // namespace

// Paints the icon again when the desktop's palette changes (a dark or light panel).
class StatusTray::PaletteWatcher final : public QObject {
public:
    explicit PaletteWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
        if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

StatusTray::StatusTray() {
    // A static initialiser adds the hook once however many trays are made; a second hook would
    // deliver each event twice.
    static const bool watching = [] {
        qDBusAddSpyHook(&watchMenuCalls);
        return true;
    }();
    (void)watching;
    liveTrays().insert(this);
}

StatusTray::~StatusTray() {
    // Leaves the set first, so events still queued pass this tray by; the icon must let go of the
    // menu before it is deleted, since it does not own it.
    liveTrays().erase(this);
    if (icon_) icon_->setContextMenu(nullptr);
    delete menu_;
}

void StatusTray::hostMenuEvent(const QString& host, bool opened) {
    hostWatcher_.reset();
    hostMenuOpen_ = opened;
    if (!opened || host.isEmpty()) return;
    // A panel that goes away (a crash, a restart) sends no "closed": the menu it drew
    // went with it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    hostWatcher_ = std::make_unique<QDBusServiceWatcher>(host, bus, QDBusServiceWatcher::WatchForUnregistration);
    auto gone = [this] {
        if (!hostMenuOpen_) return;
        hostMenuOpen_ = false;
        logLine("StatusTray", "the panel that showed the menu left the session bus; the menu counts as closed");
    };
    QObject::connect(hostWatcher_.get(), &QDBusServiceWatcher::serviceUnregistered, hostWatcher_.get(), gone);
    // The host may have left before the watcher existed, and then no signal comes; asking after
    // connecting closes that gap. The handler checks the flag, so hearing it both ways logs once.
    if (bus.interface() && !bus.interface()->isServiceRegistered(host).value()) gone();
}

QString StatusTray::menuTitle(const std::string& title) {
    QString text = QString::fromStdString(title);
    // Qt takes a single "&" as a mnemonic mark and a tab as the start of the shortcut column:
    // "R&D" becomes "R&&D" here and shows as "R&D".
    text.replace('&', "&&");
    text.replace('\t', ' ');
    return text;
}

QPainterPath StatusTray::menuBarWaveform(const QRectF& rect) {
    // For a 22 × 22 icon this leaves 20 × 16: 40 segments, a margin of 1 and an amplitude of about
    // 2, so x runs from 2 to 20 around the middle line y = 11.
    const QRectF r = rect.adjusted(1, 3, -1, -3);
    const double w = r.width(), h = r.height();
    const int n = std::max(40, static_cast<int>(w));
    const double margin = 0.05 * w;
    const double amplitude = h * 0.35 * 0.356;
    QPainterPath path;
    for (int i = 0; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double a = M_PI * t;
        const double x = r.left() + margin + (w - 2 * margin) * t;
        // sin(a) is zero at both ends, which brings the line to the middle there; the three
        // weights add up to 1, so the wave stays within the amplitude.
        const double wave = std::sin(a) * amplitude *
                            (0.15 * std::sin(13 * a) + 0.25 * std::sin(7 * a) + 0.6 * std::sin(3 * a));
        // Measured down from the top edge, as in a flipped (y grows downwards) picture.
        const double y = r.top() + 0.5 * h + wave;
        if (i == 0) path.moveTo(x, y);
        else path.lineTo(x, y);
    }
    return path;
}

QPixmap StatusTray::iconPixmap(const QColor& color, qreal scale, bool useLogo) {
    const int device = static_cast<int>(std::lround(kIconSize * scale));
    // A logo that is absent or does not decode falls through to the waveform; only a template logo
    // takes the colour.
    if (useLogo) {
        const auto& logo = menuLogoImage();
        QPixmap source;
        if (logo && source.loadFromData(reinterpret_cast<const uchar*>(logo->pngBytes.data()),
                                        static_cast<uint>(logo->pngBytes.size()), "PNG")) {
            QPixmap sized = source.scaled(device, device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            sized.setDevicePixelRatio(scale);
            return logo->isTemplate ? tinted(sized, color) : sized;
        }
    }
    QPixmap out(device, device);
    out.setDevicePixelRatio(scale);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawPath(menuBarWaveform(QRectF(0, 0, kIconSize, kIconSize)));
    return out;
}

void StatusTray::paintIcon() {
    if (!icon_) return;
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    icon.addPixmap(iconPixmap(ink, 1.0));
    icon.addPixmap(iconPixmap(ink, 2.0));
    icon_->setIcon(icon);
}

void StatusTray::createStatusItem(std::function<void()> onActivated) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    paintIcon();
    paletteWatcher_ = std::make_unique<PaletteWatcher>([this] { paintIcon(); });
    icon_->setToolTip("Vocalet");
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [onActivated](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && onActivated) onActivated();
                     });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        logLine("StatusTray", "no system tray yet — the icon appears once a tray host runs");
    icon_->show();
    if (menu_) icon_->setContextMenu(menu_);
}

bool StatusTray::isMenuOpen() const { return (menu_ && menu_->isVisible()) || hostMenuOpen_; }

void StatusTray::setMenu(std::vector<MenuEntry> entries) {
    entries_ = std::move(entries);
    // The handler runs before the menu is visible, so isMenuOpen alone would miss a refill made
    // from inside it.
    if ((opening_ || isMenuOpen()) && menu_) {
        // The menu is opening or open: refill it in place rather than swap in another
        // one, which would close it under the user's pointer.
        const auto submenus = menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
        menu_->clear();
        // Clearing removes the actions but not the child menus, which would pile up at each
        // refill; deletion waits for the event loop because one may be on screen.
        for (QMenu* sub : submenus) sub->deleteLater();
        addEntries(*menu_, entries_);
        return;
    }
    auto* menu = new QMenu();
    addEntries(*menu, entries_);
    QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu] {
        // A replaced menu lives on until its deferred deletion, and its signal is ignored. The
        // opening_ flag also keeps the handler from being entered again.
        if (menu != menu_ || !aboutToShow_ || opening_) return;
        opening_ = true;
        aboutToShow_();
        opening_ = false;
    });
    if (icon_) icon_->setContextMenu(menu);
    if (menu_) menu_->deleteLater();
    menu_ = menu;
}

}  // namespace vocalet
