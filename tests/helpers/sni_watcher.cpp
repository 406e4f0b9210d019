// A stand-in StatusNotifierWatcher for the tray tests, and the panel (host) that
// draws the registered item's menu, as GNOME Shell's AppIndicator extension does: it
// owns the watcher's name on the session bus, accepts item registrations and, for
// each registered item, reads the item's menu over DBusMenu (GetLayout), then asks
// for it once with AboutToShow(0) as a panel does when it attaches to a menu, without
// opening it. Commands appended to <output file>.cmd, one a line, open and close the
// menu as a panel does when the user clicks its icon:
//   open    Event(0, "opened") and AboutToShow(0)
//   close   Event(0, "closed")
//   open-group, close-group   the same event in an EventGroup
// What it did goes to the output file:
//   ready
//   registered <service>
//   item <depth> <label> [checked]
//   layout-done
//   attached
//   opened / closed
// Usage: sni_watcher <output file>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

// One event of an EventGroup call, a(isvu).
struct MenuEvent {
    int id = 0;
    QString event;
    QDBusVariant data;
    uint timestamp = 0;
};
// Makes the type known to QVariant; callMenu takes its arguments as QVariants, so an event list
// could not be passed without it.
Q_DECLARE_METATYPE(MenuEvent)

QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& e) {
    // The fields go out in the order i, s, v, u inside one structure. Qt derives the D-Bus
    // signature from this operator, so changing the order or a field's type changes the signature
    // of the EventGroup call. The reading operator below has to keep the same order.
    arg.beginStructure();
    arg << e.id << e.event << e.data << e.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& e) {
    arg.beginStructure();
    arg >> e.id >> e.event >> e.data >> e.timestamp;
    arg.endStructure();
    return arg;
}

namespace {

QString outputPath;

// Opens and closes the file for each line, so a finished line is in the file as soon as the call
// returns and a test polling the file can see it. Lines are added to whatever the file already
// holds; if it cannot be opened the line is dropped.
void emitLine(const QString& line) {
    QFile f(outputPath);
    if (f.open(QIODevice::Append | QIODevice::Text)) f.write((line + "\n").toUtf8());
}

// Reads one layout node, which is an id, a property map and an array of children, and appends a
// line for it and then for its descendants, parents first. The reads consume the argument in
// order, so the id is taken even though it is not used. The root has depth 0 and gets no line; a
// "Quit" entry directly below it gives "item 1 Quit".
void walk(const QDBusArgument& arg, int depth, QStringList& lines) {
    arg.beginStructure();
    int id = 0;
    arg >> id;
    QVariantMap props;
    arg >> props;
    if (depth > 0 && props.value("type").toString() != "separator") {
        QString line = QString("item %1 %2").arg(depth).arg(props.value("label").toString());
        // A missing toggle-state converts to 0, so plain entries stay unmarked.
        if (props.value("toggle-state").toInt() == 1) line += " [checked]";
        lines << line;
    } else if (depth > 0) {
        lines << QString("item %1 ---").arg(depth);
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // Each child arrives wrapped in a variant whose content is still marshalled, hence the
        // unwrapping to a QDBusArgument before descending.
        walk(child.variant().value<QDBusArgument>(), depth + 1, lines);
    }
    arg.endArray();
    arg.endStructure();
}

class Watcher final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return R"(<interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface>)";
    }

    // Answers the calls made to the watcher's object. Returning true tells Qt that the message was
    // dealt with; false leaves it to Qt to answer with an error, as for a property Set.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (message.interface() == "org.freedesktop.DBus.Properties") {
            // Get carries the interface and then the property name. GetAll has no second argument,
            // so the name is empty there and is not used.
            const QString name = message.arguments().value(1).toString();
            if (member == "Get") {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
            } else if (member == "GetAll") {
                QVariantMap all;
                for (const char* p : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                    all.insert(p, property(p));
                connection.send(message.createReply(QVariant::fromValue(all)));
            } else {
                return false;
            }
            return true;
        }
        if (member == "RegisterStatusNotifierItem") {
            QString service = message.arguments().value(0).toString();
            // An item may register with an object path instead of a bus name; the sender's own bus
            // name then identifies it.
            if (service.startsWith('/')) service = message.service();
            items_ << service;
            // The reply goes out before the item is queried. The later calls to it block, and an
            // item still waiting for its registration to be answered might not serve them.
            connection.send(message.createReply());
            emitLine("registered " + service);
            readLayout(service, 0);
            return true;
        }
        if (member == "RegisterStatusNotifierHost") {
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

private:
    QVariant property(const QString& name) const {
        if (name == "RegisteredStatusNotifierItems") return items_;
        if (name == "IsStatusNotifierHostRegistered") return true;
        if (name == "ProtocolVersion") return 0;
        return {};
    }

    // Asks the item for its menu's object path, then for the whole layout; tries again
    // while the menu is still empty.
    void readLayout(const QString& service, int attempt) {
        // Every attempt waits 250 ms first, and attempts run from 0 to 40, so an item gets up to
        // 41 tries, or at least 10.25 seconds, before its layout is reported as it stands.
        QTimer::singleShot(250, [this, service, attempt] {
            QDBusConnection bus = QDBusConnection::sessionBus();
            QDBusMessage get = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                              "org.freedesktop.DBus.Properties", "Get");
            get.setArguments({QString("org.kde.StatusNotifierItem"), QString("Menu")});
            QDBusMessage menuReply = bus.call(get, QDBus::Block, 5000);
            // Used when the item's Menu property cannot be read.
            QString path = "/MenuBar";
            if (menuReply.type() == QDBusMessage::ReplyMessage && !menuReply.arguments().isEmpty()) {
                QVariant v = menuReply.arguments().first().value<QDBusVariant>().variant();
                // The path can arrive already converted or still marshalled, depending on how Qt
                // unpacked the variant.
                if (v.canConvert<QDBusObjectPath>()) path = v.value<QDBusObjectPath>().path();
                else if (v.userType() == qMetaTypeId<QDBusArgument>()) {
                    QDBusObjectPath p;
                    v.value<QDBusArgument>() >> p;
                    path = p.path();
                }
            }
            QDBusMessage call = QDBusMessage::createMethodCall(service, path, "com.canonical.dbusmenu", "GetLayout");
            // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for
            // all properties.
            call.setArguments({0, -1, QStringList()});
            QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
            QStringList lines;
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= 2)
                walk(reply.arguments().at(1).value<QDBusArgument>(), 0, lines);
            // The menu counts as filled once a top-level entry starting with "Quit" is there.
            // Nothing is written before that or the last attempt, so retries leave no partial
            // listing in the output.
            bool complete = false;
            for (const auto& l : lines)
                if (l.startsWith("item 1 Quit")) complete = true;
            if (!complete && attempt < 40) {
                readLayout(service, attempt + 1);
                return;
            }
            emitLine("menu " + path);
            for (const auto& l : lines) emitLine(l);
            emitLine("layout-done");
            // From here on callMenu has a target. With several items, the one whose layout was
            // finished last receives the commands.
            menuService_ = service;
            menuPath_ = path;
            callMenu("AboutToShow", {0});
            emitLine("attached");
        });
    }

public:
    // Runs the commands added to the command file since the last look.
    void pollCommands(const QString& file) {
        // The whole file is read each time and the lines already counted are skipped: with "open"
        // and "close" in it and commandsDone_ at 1, only "close" runs. Blank lines are not
        // counted, unknown commands are counted but do nothing.
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return;
        const QStringList commands = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        for (qsizetype i = commandsDone_; i < commands.size(); ++i) {
            const QString command = commands[i].trimmed();
            if (command == "open") {
                // The timestamp is written as 0u because the method expects an unsigned value, and
                // the data is wrapped so that it is sent as a variant.
                callMenu("Event", {0, QString("opened"), QVariant::fromValue(QDBusVariant(0)), 0u});
                callMenu("AboutToShow", {0});
                emitLine("opened");
            } else if (command == "close") {
                callMenu("Event", {0, QString("closed"), QVariant::fromValue(QDBusVariant(0)), 0u});
                emitLine("closed");
            } else if (command == "open-group" || command == "close-group") {
                const bool open = command == "open-group";
                const QList<MenuEvent> group = {MenuEvent{0, open ? "opened" : "closed", QDBusVariant(0), 0}};
                callMenu("EventGroup", {QVariant::fromValue(group)});
                if (open) callMenu("AboutToShow", {0});
                emitLine(open ? "opened" : "closed");
            }
        }
        commandsDone_ = commands.size();
    }

private:
    // Waits up to 5 seconds for the answer and ignores its content, so the line a caller writes
    // next comes after the item has handled the call, failed or timed out. Before a layout has
    // been read there is no target and nothing is sent.
    void callMenu(const QString& method, const QVariantList& args) {
        if (menuService_.isEmpty()) return;
        QDBusMessage m = QDBusMessage::createMethodCall(menuService_, menuPath_, "com.canonical.dbusmenu", method);
        m.setArguments(args);
        QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
    }

    QStringList items_;
    QString menuService_, menuPath_;
    qsizetype commandsDone_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sni_watcher <output file>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Both the event and its list need registering before an EventGroup call can be marshalled.
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    outputPath = QString::fromLocal8Bit(argv[1]);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "sni_watcher: no session bus\n");
        return 1;
    }
    Watcher watcher;
    // The object is registered before the name is taken, so a client that sees the name appear
    // finds the object behind it.
    if (!bus.registerVirtualObject("/StatusNotifierWatcher", &watcher, QDBusConnection::SingleNode) ||
        !bus.registerService("org.kde.StatusNotifierWatcher")) {
        std::fprintf(stderr, "sni_watcher: cannot own org.kde.StatusNotifierWatcher\n");
        return 1;
    }
    QTimer commands;
    QObject::connect(&commands, &QTimer::timeout, [&] { watcher.pollCommands(outputPath + ".cmd"); });
    commands.start(20);
    // Written once the name is owned, so a test that waits for this line can start its item; calls
    // arriving before exec wait for the event loop.
    emitLine("ready");
    return app.exec();
}
