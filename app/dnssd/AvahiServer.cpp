#include "dnssd/AvahiServer.h"

#include <avahi-common/defs.h>

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// How long to wait before trying again to reach a system bus that was not there.
constexpr auto busRetryDelay = 3s;
// After a call went unanswered, the daemon is asked again after these pauses, doubling.
// The longest stays short: a daemon that answers again is back in use within it.
constexpr auto firstProbeDelay = 500ms;
constexpr auto longestProbeDelay = 2s;
// libdbus's own default: how long a call waits for its answer.
constexpr int callTimeoutMs = 25000;
constexpr QLatin1StringView nameHasNoOwner("org.freedesktop.DBus.Error.NameHasNoOwner");

// The errors that tell of the session rather than of the call: the daemon did not answer
// in time, or is not there (any more).
bool isSessionError(const QString &errorName)
{
    static const QStringList names{
        u"org.freedesktop.DBus.Error.NoReply"_s, u"org.freedesktop.DBus.Error.Timeout"_s,
        u"org.freedesktop.DBus.Error.TimedOut"_s, u"org.freedesktop.DBus.Error.ServiceUnknown"_s,
        u"org.freedesktop.DBus.Error.UnknownObject"_s};
    return names.contains(errorName);
}

constexpr QLatin1StringView disconnectedError("org.freedesktop.DBus.Error.Disconnected");

AvahiReply replyOf(const QString &method, const QDBusMessage &message)
{
    AvahiReply reply{method, message.service(), {}, {}};
    if (message.type() == QDBusMessage::ReplyMessage)
        reply.arguments = message.arguments();
    else
        reply.errorName = message.errorName().isEmpty() ? u"org.freedesktop.DBus.Error.Failed"_s
                                                        : message.errorName();
    return reply;
}

} // namespace

AvahiServer::AvahiServer(QObject *parent)
    : QObject(parent)
    , m_probeDelay(firstProbeDelay)
{
    // TXT records travel as a list of byte strings, "aay".
    qDBusRegisterMetaType<QByteArrayList>();
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_bus)
            probe();
        else if (m_wanted)
            connectToBus();
    });
}

AvahiServer::~AvahiServer()
{
    closeBus();
}

void AvahiServer::setWanted(bool wanted)
{
    m_wanted = wanted;
    if (!wanted) {
        // Nothing more to reach; a session that holds stays until the end.
        if (!m_bus)
            m_retry.stop();
        return;
    }
    if (!m_bus && !m_retry.isActive() && !m_connecting)
        connectToBus();
}

quint64 AvahiServer::call(const QString &path, const QString &interface, const QString &method,
                          const QVariantList &arguments)
{
    const quint64 call = ++m_calls;
    auto *watcher
        = new QDBusPendingCallWatcher(asyncCall(m_owner, path, interface, method, arguments), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, call, method] {
        watcher->deleteLater();
        Q_EMIT answered(call, replyOf(method, watcher->reply()));
    });
    return call;
}

void AvahiServer::send(const QString &path, const QString &interface, const QString &method,
                       const QString &destination)
{
    const QString to = destination.isEmpty() ? m_owner : destination;
    if (!m_bus || to.isEmpty())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(to, path, interface, method);
    message.setAutoStartService(false);
    m_bus->send(message);
}

void AvahiServer::callFailed(const QString &errorName)
{
    if (errorName == disconnectedError) {
        busLost();
        return;
    }
    // Without a session, the session is being made again already.
    if (m_owner.isEmpty() || !isSessionError(errorName))
        return;
    // The daemon may just be slow; it still holds the groups and gets to free them.
    loseSession(true);
    probeLater();
}

void AvahiServer::connectToBus()
{
    m_retry.stop();
    // Qt keeps a connection under its name until it is disconnected; each attempt gets its own.
    static quint64 attempts = 0;
    m_connectionName = u"vantle-avahi-%1"_s.arg(++attempts);
    m_connecting = true;
    // Reaching the bus waits for the bus daemon to answer, and a hung one never does: the
    // connection is made on a thread of the pool, and its outcome comes back through the
    // event loop. A server gone by then leaves the connection to be closed.
    QThreadPool::globalInstance()->start(
        [server = QPointer<AvahiServer>(this), name = m_connectionName] {
            const bool connected
                = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name).isConnected();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [server, name, connected] {
                    if (server && server->m_connectionName == name)
                        server->busReached(connected);
                    else
                        QDBusConnection::disconnectFromBus(name);
                },
                Qt::QueuedConnection);
        });
}

void AvahiServer::busReached(bool connected)
{
    m_connecting = false;
    if (!connected) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        if (m_wanted)
            m_retry.start(busRetryDelay);
        return;
    }
    QDBusConnection bus(m_connectionName);
    m_bus = bus;
    // Signals are matched without a sender, which Qt would otherwise look up with a call
    // that waits; the sender is checked against the daemon's unique name instead. Qt D-Bus
    // connects a remote signal only to a slot named by SLOT().
    bus.connect({}, u"/org/freedesktop/DBus/Local"_s, u"org.freedesktop.DBus.Local"_s,
                u"Disconnected"_s, this, SLOT(busDisconnected()));
    bus.connect({}, AvahiDBus::serverPath, AvahiDBus::serverInterface, u"StateChanged"_s, this,
                SLOT(serverStateChanged(QDBusMessage)));
    bus.connect({}, {}, AvahiDBus::groupInterface, u"StateChanged"_s, this,
                SLOT(groupStateSignal(QDBusMessage)));
    m_owners = std::make_unique<QDBusServiceWatcher>(AvahiDBus::service, bus,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    connect(m_owners.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                ownerChanged(newOwner);
            });
    probe();
}

void AvahiServer::closeBus()
{
    m_owners.reset();
    if (!m_bus)
        return;
    m_bus.reset();
    QDBusConnection::disconnectFromBus(m_connectionName);
}

void AvahiServer::busLost()
{
    if (!m_bus)
        return;
    loseSession(false);
    closeBus();
    m_probeDelay = firstProbeDelay;
    if (m_wanted)
        m_retry.start(busRetryDelay);
}

void AvahiServer::busDisconnected()
{
    busLost();
}

void AvahiServer::probe()
{
    m_retry.stop();
    const quint64 probe = ++m_probe;
    auto *watcher
        = new QDBusPendingCallWatcher(asyncCall(AvahiDBus::service, AvahiDBus::serverPath,
                                                AvahiDBus::serverInterface, u"GetState"_s, {}),
                                      this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, probe] {
        watcher->deleteLater();
        if (probe != m_probe)
            return;
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage) {
            m_owner = reply.service();
            m_probeDelay = firstProbeDelay;
            applyState(reply.arguments().value(0).toInt());
            return;
        }
        const QDBusError error = watcher->error();
        if (error.type() == QDBusError::Disconnected) {
            busLost();
        } else if (error.type() == QDBusError::ServiceUnknown || error.name() == nameHasNoOwner) {
            // No daemon: the owner watch tells when one comes. The bus answers a call that
            // may not start the daemon with NameHasNoOwner, which Qt has no type for.
        } else {
            probeLater();
        }
    });
}

void AvahiServer::probeLater()
{
    m_retry.start(m_probeDelay);
    m_probeDelay = std::min<std::chrono::milliseconds>(m_probeDelay * 2, longestProbeDelay);
}

void AvahiServer::ownerChanged(const QString &newOwner)
{
    // The groups went with the old daemon, if there was one.
    loseSession(false);
    m_probeDelay = firstProbeDelay;
    if (newOwner.isEmpty())
        m_retry.stop();
    else
        probe();
}

void AvahiServer::loseSession(bool daemonHoldsGroups)
{
    // The user may still free its groups through the old owner.
    Q_EMIT lost(daemonHoldsGroups);
    m_owner.clear();
    m_running = false;
    ++m_probe;
}

void AvahiServer::applyState(int state)
{
    const bool nowRunning = state == AVAHI_SERVER_RUNNING;
    if (nowRunning && m_running)
        return;
    m_running = nowRunning;
    if (nowRunning)
        Q_EMIT running();
    else
        Q_EMIT resetting();
}

void AvahiServer::serverStateChanged(const QDBusMessage &signal)
{
    if (!m_owner.isEmpty() && signal.service() == m_owner)
        applyState(signal.arguments().value(0).toInt());
}

void AvahiServer::groupStateSignal(const QDBusMessage &signal)
{
    if (!m_owner.isEmpty() && signal.service() == m_owner)
        Q_EMIT groupStateChanged(signal.path(), signal.arguments().value(0).toInt());
}

QDBusPendingCall AvahiServer::asyncCall(const QString &destination, const QString &path,
                                        const QString &interface, const QString &method,
                                        const QVariantList &arguments) const
{
    if (!m_bus || destination.isEmpty())
        return QDBusPendingCall::fromError(
            QDBusError(QDBusError::ServiceUnknown, u"no session with avahi-daemon"_s));
    QDBusMessage message = QDBusMessage::createMethodCall(destination, path, interface, method);
    message.setArguments(arguments);
    // Never have the bus start a daemon that the system does not run.
    message.setAutoStartService(false);
    return m_bus->asyncCall(message, callTimeoutMs);
}
