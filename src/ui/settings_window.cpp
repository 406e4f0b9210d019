/*
 * Builds the settings window: a sidebar beside a scroll area that holds one page at a time. A
 * sidebar click calls select() on shell_, which reports back through onPageChange; showPage() then
 * leaves the old page, builds the new one and refreshes the sidebar highlight. Hiding, activation
 * changes and application quit travel from the window through the view to the current page. The
 * view also filters the application's key events, so a page that is capturing a hotkey gets them
 * before the focused widget does.
 */
#include "ui/settings_window.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>

namespace vocalet::ui {

// The index is the one carried by the sidebar entries and by shell_, so the cases must stay in
// step with SettingsShellModel. A null result is a valid answer: showPage() then puts an empty
// widget in place of a page.
SettingsPageWidget* makeSettingsPage(int index, SettingsStore& store, const SettingsPageServices& s, QWidget* parent) {
    switch (index) {
        case 0: return new GeneralPage(store, s.hotkeys, parent);
        case 1: return new AudioPage(store, parent);
        case 2: return new ModelsPage(store, s.models, parent);
        case 3: return new DictionaryPage(store, parent);
        case 4: return new CloudAIPage(store, s.secureStore, s.urlOpener, parent);
        case 5: return new HistoryPage(store, s.pasteboard, parent);
        case 6: return new InsightsPage(store, parent);
        case 7: return new PrivacyPage(store, s, parent);
        default: return nullptr;
    }
}

SettingsView::SettingsView(SettingsStore& store, SettingsPageServices services, QWidget* parent)
    : QWidget(parent), store_(store), services_(std::move(services)) {
    setFixedSize(720, 520);
    // A click on the window's background takes the focus, so that a text field being
    // edited is left (and what it holds saved) as with a click on another control.
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, grey(10));
    setPalette(pal);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    sidebar_ = new QWidget(this);
    sidebar_->setObjectName("sidebar");
    sidebar_->setFixedWidth(180);
    sidebar_->setAutoFillBackground(true);
    QPalette sp = sidebar_->palette();
    sp.setColor(QPalette::Window, grey(15));
    sidebar_->setPalette(sp);
    auto* side = new QVBoxLayout(sidebar_);
    side->setContentsMargins(0, 20, 0, 0);
    side->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(20, 0, 20, 4);
    header->setSpacing(6);
    header->addWidget(new LogoIcon(24, sidebar_));
    auto* name = new QLabel("Vocalet!", sidebar_);
    QFont bodoni("Bodoni 72");
    bodoni.setFamilies({"Bodoni 72", "GFS Didot", "serif"});
    bodoni.setPixelSize(20);
    name->setFont(bodoni);
    setLabelColour(name, orange());
    header->addWidget(name);
    header->addStretch(1);
    side->addLayout(header);
    auto* version = makeLabel(SettingsShellModel::kVersionLine, 10, grey(85), sidebar_);
    version->setContentsMargins(20, 0, 20, 24);
    side->addWidget(version);
    auto* rule = new QWidget(sidebar_);
    rule->setFixedHeight(1);
    rule->setAutoFillBackground(true);
    QPalette rp = rule->palette();
    rp.setColor(QPalette::Window, grey(26));
    rule->setPalette(rp);
    side->addWidget(rule);
    side->addSpacing(12);
    const auto view = shell_.view();
    auto addItem = [&](const SettingsShellModel::SidebarEntry& e) {
        auto* item = new SidebarItem(qs(e.title), sidebar_);
        item->setObjectName(qs("sidebar:" + e.title));
        // Copied because the click handler outlives the entry that e refers to.
        const int index = e.index;
        connect(item, &QAbstractButton::clicked, this, [this, index] { shell_.select(index); });
        side->addWidget(item);
        // Top and bottom entries share this list, so an item is looked up by its stored index, not
        // by its position.
        items_.emplace_back(index, item);
    };
    for (const auto& e : view.top) addItem(e);
    side->addStretch(1);
    for (const auto& e : view.bottom) addItem(e);
    root->addWidget(sidebar_);

    auto* divider = new QWidget(this);
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    divider->setPalette(rp);
    root->addWidget(divider);

    auto* contentArea = new QWidget(this);
    auto* cl = new QVBoxLayout(contentArea);
    cl->setContentsMargins(32, 32, 32, 32);
    scroll_ = new QScrollArea(contentArea);
    scroll_->setObjectName("content");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    QPalette scp = scroll_->palette();
    scp.setColor(QPalette::Window, grey(10));
    scp.setColor(QPalette::Base, grey(10));
    scroll_->setPalette(scp);
    scroll_->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgb(51,51,51); border-radius: 4px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
    cl->addWidget(scroll_);
    root->addWidget(contentArea, 1);

    shell_.onPageChange = [this](int from, int to) {
        (void)from;
        showPage(to);
    };
    // Constructing the view changes no page, so the first one is shown directly. scroll_ and
    // items_ must be filled by now, as showPage() uses both.
    showPage(shell_.selectedPage());
    // Installed on the application, not on this widget: a key event goes to the focused widget,
    // and only an application filter sees it first whichever widget that is.
    qApp->installEventFilter(this);
}

SettingsView::~SettingsView() {
    qApp->removeEventFilter(this);
    // The page is still alive here; child widgets are destroyed later, by the QWidget destructor.
    if (page_) page_->pageLeft();
}

SidebarItem* SettingsView::sidebarItem(int index) const {
    for (const auto& [i, item] : items_)
        if (i == index) return item;
    return nullptr;
}

void SettingsView::syncSidebar() {
    for (const auto& [i, item] : items_) item->setSelected(i == shell_.selectedPage());
}

void SettingsView::showPage(int index) {
    if (page_) {
        // Must come before the replacement below, because setWidget() destroys the widget the
        // scroll area held until then.
        page_->pageLeft();
        page_->hide();
        page_->deleteLater();
    }
    page_ = makeSettingsPage(index, store_, services_, nullptr);
    if (page_) {
        page_->setAutoFillBackground(false);
        scroll_->setWidget(page_);  // takes ownership
        // A page built while the window is already active gets no activation change of its own, so
        // it is told the present state.
        page_->windowActiveChanged(window()->isActiveWindow());
    } else {
        auto* empty = new QWidget();
        scroll_->setWidget(empty);
    }
    scroll_->verticalScrollBar()->setValue(0);
    syncSidebar();
}

// Can run more than once for the same page, for example on hiding and again on quit, so pageLeft()
// has to tolerate repeated calls.
void SettingsView::windowHidden() {
    if (page_) page_->pageLeft();
}

void SettingsView::windowActiveChanged(bool active) {
    if (page_) page_->windowActiveChanged(active);
}

// Returning true stops the event here. During a capture the key is first offered to the page; if
// the page declines it, Escape and the modifiers are still stopped, while other keys go on to
// their widget. A declined Shift ends here, a declined letter reaches the focused widget.
bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    // While a hotkey is being captured, Escape and the modifier keys belong to the
    // capture: none of them reaches a widget of this window.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && page_ &&
        page_->capturingKeys()) {
        // An application filter also sees events for objects that are not widgets and for other
        // windows; those pass through untouched.
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == window()) {
            auto* keyEvent = static_cast<QKeyEvent*>(event);
            if (page_->captureWindowKey(keyEvent->nativeScanCode(), event->type() == QEvent::KeyPress,
                                        keyEvent->isAutoRepeat()))
                return true;
            int key = keyEvent->key();
            switch (key) {
                case Qt::Key_Escape:
                case Qt::Key_Shift:
                case Qt::Key_Control:
                case Qt::Key_Alt:
                case Qt::Key_AltGr:
                case Qt::Key_Meta:
                case Qt::Key_Super_L:
                case Qt::Key_Super_R:
                case Qt::Key_CapsLock:
                    return true;
                default:
                    break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- The window

SettingsWindow::SettingsWindow(SettingsStore& store, SettingsPageServices services) : QWidget(nullptr) {
    setWindowTitle("Vocalet!");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new SettingsView(store, std::move(services), this);
    layout->addWidget(view_);
    // Equal to the fixed size of SettingsView, which fills the window exactly as the layout has no
    // margins; change both together.
    setFixedSize(720, 520);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgbF(0.04, 0.04, 0.04));
    setPalette(pal);
    setAutoFillBackground(true);
    // Quit leaves the loop with the window still open: the page is left as when the
    // window closes, so what is typed in it is kept.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { view_->windowHidden(); });
}

void SettingsWindow::showSettingsWindow() {
    if (!placed_) {
        // Centred on the screen at the first opening; later openings keep where the user put it.
        placed_ = true;
        // Without a primary screen the window system picks the position, and centring is not tried
        // again. With a free area of 1920 × 1040 at the origin, center() is (959, 519), and taking
        // off (360, 260) puts the corner at (599, 259).
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    show();
    // show() does nothing for a window that is already visible, so raising and activating bring an
    // open one to the front.
    raise();
    activateWindow();
}

void SettingsWindow::mousePressEvent(QMouseEvent* event) {
    // A press that no control took moves the window, like dragging its title bar.
    if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // The window is kept for the next opening.
    event->ignore();
    hide();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    // closeEvent() and hideSettingsWindow() both end up here, so the page is left in one place
    // whichever way the window goes.
    view_->windowHidden();
    QWidget::hideEvent(event);
}

void SettingsWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) view_->windowActiveChanged(isActiveWindow());
    QWidget::changeEvent(event);
}

}  // namespace vocalet::ui
