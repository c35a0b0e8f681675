/*
 * Runs a private dbus-daemon for a test and reads the accessible objects of the programs connected
 * to it. start writes the bus configuration, waits for the daemon to print its address, connects
 * under a name of its own and registers the launcher object. Later reads go through that named
 * connection: objects walks the tree of each connected program with blocking calls, and
 * findByDescription searches the result. The destructor undoes the setup in reverse, ending with
 * the daemon.
 */
#include "app/accessibility_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

namespace nuv::test {

namespace {

constexpr int kDaemonStartLimitMs = 10000;
// Applies to each D-Bus call separately, so a walk over a program that does not answer can take
// several times this long.
constexpr int kCallLimitMs = 3000;
// walk keeps no record of visited objects, so this bound is what ends a branch whose objects name
// each other as children.
constexpr int kDepthLimit = 60;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

} // namespace

// The accessibility bus's launcher: GetAddress names the bus it answers on.
class AccessibilityBus::Launcher : public QDBusVirtualObject {
public:
    explicit Launcher(QString address)
        : address_(std::move(address))
    {
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Other calls are declined by returning false, which leaves them to QtDBus.
        if (message.interface() != QStringLiteral("org.a11y.Bus")
            || message.member() != QStringLiteral("GetAddress"))
            return false;
        return connection.send(message.createReply(address_));
    }

private:
    QString address_;
};

std::unique_ptr<AccessibilityBus> AccessibilityBus::start(const QString &folder)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return nullptr;
    // A session bus without service folders: nothing is started on demand.
    const QString config = folder + QStringLiteral("/a11y_bus.conf");
    {
        // The enclosing block closes the file, and so flushes it, before the daemon is started and
        // reads it.
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return nullptr;
        // The policy lets any client own any name, which registerService below depends on, and
        // send to any destination. The socket is created inside the given folder.
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                   + QFile::encodeName(folder)
                   + "/a11y_bus</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
    }
    auto daemon = std::make_unique<QProcess>();
    daemon->setProgram(program);
    // With --nofork the daemon stays the child process that the destructor stops.
    // --print-address=1 writes the address and a line break to standard output, which the loop
    // below reads.
    daemon->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // (It complains that it may not raise its file limit, which does not
    // matter here.)
    daemon->setStandardErrorFile(QProcess::nullDevice());
    daemon->start();
    if (!daemon->waitForStarted())
        return nullptr;
    QByteArray address;
    const QDeadlineTimer deadline(kDaemonStartLimitMs);
    // Output may arrive in pieces, so the line break marks a complete address. The short waits let
    // the loop notice the deadline or a daemon that has ended.
    while (!address.contains('\n') && !deadline.hasExpired() && daemon->state() == QProcess::Running) {
        daemon->waitForReadyRead(100);
        address += daemon->readAllStandardOutput();
    }
    const QString text = QString::fromUtf8(address).trimmed();
    // QtDBus keeps connections by name for the whole process; the address of the process object
    // keeps the names of buses alive at the same time apart.
    const QString connectionName = QStringLiteral("a11y-") + QString::number(quintptr(daemon.get()));
    // Built before the remaining checks so that each later failure return runs the destructor,
    // which disconnects and stops the daemon. The constructor is private, so std::make_unique
    // cannot call it.
    std::unique_ptr<AccessibilityBus> bus(new AccessibilityBus(std::move(daemon), text, connectionName));
    if (!address.contains('\n'))
        return nullptr;
    QDBusConnection connection = QDBusConnection::connectToBus(text, connectionName);
    // The bus object owns the launcher because registering it does not pass ownership. The
    // conditions below run left to right: the object is in place before the service name appears,
    // so a client that sees the name can already call GetAddress.
    bus->launcher_ = std::make_unique<Launcher>(text);
    if (!connection.isConnected()
        || !connection.registerVirtualObject(QStringLiteral("/org/a11y/bus"), bus->launcher_.get())
        || !connection.registerService(QStringLiteral("org.a11y.Bus")))
        return nullptr;
    return bus;
}

AccessibilityBus::AccessibilityBus(std::unique_ptr<QProcess> daemon, QString address, QString connectionName)
    : daemon_(std::move(daemon))
    , address_(std::move(address))
    , connectionName_(std::move(connectionName))
{
}

AccessibilityBus::~AccessibilityBus()
{
    {
        // Looks up the connection made in start by its name. The launcher is unregistered while it
        // still exists, as members are destroyed only after this body, and the block drops this
        // handle before the disconnect.
        QDBusConnection connection(connectionName_);
        if (connection.isConnected())
            connection.unregisterObject(QStringLiteral("/org/a11y/bus"));
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    daemon_->terminate();
    // The daemon gets five seconds to end by itself before it is killed; the second wait collects
    // the killed process.
    if (!daemon_->waitForFinished(5000)) {
        daemon_->kill();
        daemon_->waitForFinished();
    }
}

QString AccessibilityBus::property(const QString &service, const QString &path, const QString &name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kAccessible << name;
    // A failed or timed-out call gives an empty string, which callers cannot tell from a property
    // that is really empty.
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallLimitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

void AccessibilityBus::walk(const QString &service, const QString &path, int depth, int limit,
                            QList<AccessibleObject> &found)
{
    // Checked on entry, before anything is added, so found never grows past the limit, which is
    // shared by the whole search. A parent is added before its children.
    if (found.size() >= limit || depth > kDepthLimit)
        return;
    found.append({property(service, path, QStringLiteral("Name")),
                  property(service, path, QStringLiteral("Description"))});
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, kAccessible, QStringLiteral("GetChildren"));
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallLimitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return;
    // The reply is an array of pairs of bus name and object path. It is read to its end before the
    // recursion starts, and the bus name is kept because a child may belong to another connection
    // than its parent.
    QList<std::pair<QString, QString>> children;
    const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        list.beginStructure();
        list >> childService >> childPath;
        list.endStructure();
        children.append({childService, childPath.path()});
    }
    list.endArray();
    for (const auto &[childService, childPath] : std::as_const(children))
        walk(childService, childPath, depth + 1, limit, found);
}

QList<AccessibleObject> AccessibilityBus::objects(int limit)
{
    QList<AccessibleObject> found;
    QDBusConnection connection(connectionName_);
    const QStringList services = connection.interface()->registeredServiceNames().value();
    for (const QString &service : services) {
        // Names beginning with a colon are the unique ones, one for each connection, so a program
        // that also owns a well-known name is not walked twice. The test's own connection is left
        // out.
        if (service.startsWith(u':') && service != connection.baseService())
            walk(service, kRootPath, 0, limit, found);
    }
    return found;
}

std::optional<AccessibleObject> AccessibilityBus::findByDescription(const QString &description)
{
    // Walks the bus afresh on each call, so a test can repeat it while waiting for a control to
    // appear. Only objects within the default limit are searched, and of several matches the first
    // in walk order is returned.
    for (const AccessibleObject &object : objects()) {
        if (object.description == description)
            return object;
    }
    return std::nullopt;
}

} // namespace nuv::test
