#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <memory>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// The daemon's D-Bus interface, as its introspection data describes it.
namespace AvahiDBus {
inline constexpr QLatin1StringView service("org.freedesktop.Avahi");
inline constexpr QLatin1StringView serverPath("/");
inline constexpr QLatin1StringView serverInterface("org.freedesktop.Avahi.Server");
inline constexpr QLatin1StringView groupInterface("org.freedesktop.Avahi.EntryGroup");
inline constexpr QLatin1StringView collisionError("org.freedesktop.Avahi.CollisionError");
} // namespace AvahiDBus

// What came back for one call: the reply's arguments, or the name of the error.
struct AvahiReply
{
    QString method;
    // The unique bus name of the daemon that answered; empty for an error made locally.
    QString sender;
    QString errorName;
    QVariantList arguments;

    bool ok() const { return errorName.isEmpty(); }
};

// A session with the Avahi daemon over the D-Bus system bus, for one registration.
//
// Every exchange with the daemon is an asynchronous D-Bus call whose answer comes later
// through the event loop, so a daemon that hangs holds up nothing but its own answers.
// The session follows the daemon: it learns the daemon's state from GetState and
// StateChanged, starts afresh when another daemon takes the name (a restart), waits for a
// daemon that is not there, and, when a call gets no answer in time, gives up the session
// and asks again after a growing pause. Without a system bus it tries again every few
// seconds for as long as it is wanted. Even the connection to the bus is made away from
// the main thread: the bus daemon may hang too.
//
// Its user hears of all this through signals, on the main thread.
class AvahiServer : public QObject
{
    Q_OBJECT

public:
    explicit AvahiServer(QObject *parent = nullptr);
    // Closing the connection also makes the daemon free whatever groups it still holds.
    ~AvahiServer() override;

    // While wanted, a bus that is missing or lost is reached again; connects if need be.
    void setWanted(bool wanted);
    // The daemon runs and its host name is established.
    bool isRunning() const { return m_running; }

    // Calls the daemon of this session; the outcome comes as answered() with the same number.
    quint64 call(const QString &path, const QString &interface, const QString &method,
                 const QVariantList &arguments);
    // The same when the answer does not matter. destination defaults to this session's daemon.
    void send(const QString &path, const QString &interface, const QString &method,
              const QString &destination = {});

    // A call of the current course failed: an unanswered call or a lost bus ends the
    // session, while the daemon's refusals concern only the caller.
    void callFailed(const QString &errorName);

Q_SIGNALS:
    // The daemon runs and its host name is established: entries may be added now.
    void running();
    // The daemon is (re)establishing its host name: groups must stay empty until it runs.
    void resetting();
    // The session is over and its groups are forgotten; daemonHoldsGroups when the daemon
    // went quiet rather than away, so that it may still free them.
    void lost(bool daemonHoldsGroups);
    // An entry group of this session's daemon changed state.
    void groupStateChanged(const QString &path, int state);
    void answered(quint64 call, const AvahiReply &reply);

private Q_SLOTS:
    void busDisconnected();
    void serverStateChanged(const QDBusMessage &signal);
    void groupStateSignal(const QDBusMessage &signal);

private:
    void connectToBus();
    void busReached(bool connected);
    void closeBus();
    void busLost();
    void probe();
    void probeLater();
    void ownerChanged(const QString &newOwner);
    void loseSession(bool daemonHoldsGroups);
    void applyState(int state);
    QDBusPendingCall asyncCall(const QString &destination, const QString &path,
                               const QString &interface, const QString &method,
                               const QVariantList &arguments) const;

    bool m_wanted = false;
    quint64 m_calls = 0;
    QString m_connectionName;
    // A connection is being made on another thread.
    bool m_connecting = false;
    std::optional<QDBusConnection> m_bus;
    std::unique_ptr<QDBusServiceWatcher> m_owners;
    // The daemon's unique bus name while the session holds; empty otherwise.
    QString m_owner;
    bool m_running = false;
    // Tells the answer of the current probe from those of abandoned ones.
    quint64 m_probe = 0;
    std::chrono::milliseconds m_probeDelay;
    QTimer m_retry;
};
