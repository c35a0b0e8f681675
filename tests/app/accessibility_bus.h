#pragma once

// A private D-Bus session bus that plays a desktop's, with the accessibility
// bus's launcher on it (the name org.a11y.Bus, whose GetAddress names this
// same bus). A Qt program started on an X display with this bus as its
// session bus and QT_LINUX_ACCESSIBILITY_ALWAYS_ON puts its accessible
// objects on it, and the test reads them there as a screen reader does: what
// the program shows is checked from outside, by the accessible names and
// descriptions every control carries. The bus starts no service of its own
// (no secure store: the program's reads of it fail at once).

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nuv::test {

struct AccessibleObject {
    QString name;
    QString description;
};

class AccessibilityBus {
public:
    // Starts dbus-daemon on a socket in `folder` and takes the launcher's
    // name; none when either fails.
    static std::unique_ptr<AccessibilityBus> start(const QString &folder);
    ~AccessibilityBus();

    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    QString address() const { return address_; }

    // Every accessible object of the programs on the bus, walked from each
    // program's root (at most `limit` of them).
    QList<AccessibleObject> objects(int limit = 4000);
    // The first of them whose description is `description`.
    std::optional<AccessibleObject> findByDescription(const QString &description);

private:
    class Launcher;

    AccessibilityBus(std::unique_ptr<QProcess> daemon, QString address, QString connectionName);
    void walk(const QString &service, const QString &path, int depth, int limit,
              QList<AccessibleObject> &found);
    QString property(const QString &service, const QString &path, const QString &name);

    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString connectionName_;
    std::unique_ptr<Launcher> launcher_;
};

} // namespace nuv::test
