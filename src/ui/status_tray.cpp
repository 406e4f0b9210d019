#include "ui/status_tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QPainter>
#include <QPalette>
#include <QVariant>
#include <cmath>

#include "app/brand_images.h"
#include "base/log.h"

namespace vocalet {
namespace {

constexpr int kIconSize = 22;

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

QPainterPath StatusTray::menuBarWaveform(const QRectF& rect) {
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

bool StatusTray::isMenuOpen() const { return menu_ && menu_->isVisible(); }

void StatusTray::setMenu(std::vector<MenuEntry> entries) {
    entries_ = std::move(entries);
    if ((opening_ || isMenuOpen()) && menu_) {
        // The menu is opening or open: refill it in place rather than swap in another
        // one, which would close it under the user's pointer.
        const auto submenus = menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly);
        menu_->clear();
        for (QMenu* sub : submenus) sub->deleteLater();
        addEntries(*menu_, entries_);
        return;
    }
    auto* menu = new QMenu();
    addEntries(*menu, entries_);
    QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu] {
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
