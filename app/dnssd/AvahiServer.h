#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QDBusError;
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

// The program's one session with the Avahi daemon, over the D-Bus system bus, shared by
// every registration.
//
// Every exchange with the daemon is an asynchronous D-Bus call whose answer comes later
// through the event loop, so a daemon that hangs holds up nothing but its own answers.
// The session follows the daemon: it learns the daemon's state from GetState and
// StateChanged, starts afresh when another daemon takes the name (a restart), waits for a
// daemon that is not there, and, when a call gets no answer in time, gives up the session
// and asks again after a growing pause. Without a system bus it tries again every few
// seconds for as long as some registration wants to be published. Even the connection to
// the bus is made away from the main thread: the bus daemon may hang too.
class AvahiServer : public QObject
{
    Q_OBJECT

public:
    // Implemented by whoever owns an entry group. Calls arrive on the main thread.
    class Registration
    {
    public:
        // The daemon runs and its host name is established: add and commit entries now.
        virtual void serverRunning() = 0;
        // The daemon is (re)establishing its host name: empty the group until it runs.
        virtual void serverResetting() = 0;
        // The session is over: forget the group, and free it when the daemon may still
        // hold it (it went quiet rather than away).
        virtual void serverLost(bool daemonHoldsGroups) = 0;
        // An entry group of this session changed state.
        virtual void groupStateChanged(const QString &path, int state) = 0;
        // Whether the registration wants to be on the network.
        virtual bool wantsPublication() const = 0;

    protected:
        ~Registration() = default;
    };

    using Answered = std::function<void(const QDBusMessage &reply)>;

    // The shared session; made on first use, gone with the last registration that holds it.
    static std::shared_ptr<AvahiServer> acquire();

    ~AvahiServer() override;

    void attach(Registration *registration);
    void detach(Registration *registration);

    // Connects if need be; while the daemon runs, the registration hears of it at once.
    void publish(Registration *registration);

    // Calls the daemon of this session; answered runs from the event loop with the reply or
    // the error, unless context is gone by then.
    void call(const QString &path, const QString &interface, const QString &method,
              const QVariantList &arguments, QObject *context, Answered answered);
    // The same when the answer does not matter. destination defaults to this session's daemon.
    void send(const QString &path, const QString &interface, const QString &method,
              const QString &destination = {});

    // A registration's call failed: an unanswered call or a lost bus ends the session for
    // everyone, while the daemon's refusals concern only the registration.
    void callFailed(const QDBusError &error);

private Q_SLOTS:
    void busDisconnected();
    void serverStateChanged(const QDBusMessage &signal);
    void groupStateChanged(const QDBusMessage &signal);

private:
    AvahiServer();

    void connectToBus();
    void busReached(bool connected);
    void closeBus();
    void busLost();
    void probe();
    void probeLater();
    void ownerChanged(const QString &newOwner);
    void loseSession(bool daemonHoldsGroups);
    void applyState(int state);
    bool anyWantsPublication() const;
    QDBusPendingCall asyncCall(const QString &destination, const QString &path,
                               const QString &interface, const QString &method,
                               const QVariantList &arguments) const;
    template<typename Call>
    void forEachRegistration(Call call);

    std::vector<Registration *> m_registrations;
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
