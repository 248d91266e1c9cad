#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>

struct sd_bus;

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
    // Basic values only: integers, strings, object paths (as strings).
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
// seconds for as long as it is wanted.
//
// The bus daemon may hang too, even before it has let us in. The connection is therefore
// an sd-bus connection of the session's own, driven from the main thread's event loop
// through its socket: it shares no thread, connection or queue with Qt D-Bus, which
// carries the session bus (status icon, screen readers) and would make that wait behind
// a system bus that does not answer. Nothing here ever waits for the bus.
//
// Its user hears of all this through signals, on the main thread.
class AvahiSession : public QObject
{
    Q_OBJECT

public:
    explicit AvahiSession(QObject *parent = nullptr);
    // Closing the connection also makes the daemon free whatever groups it still holds.
    ~AvahiSession() override;

    // While wanted, a bus that is missing or lost is reached again; connects if need be.
    void setWanted(bool wanted);
    // The daemon runs and its host name is established.
    bool isRunning() const { return m_running; }

    // Calls the daemon of this session; the outcome comes as answered() with the same number.
    // Arguments are qint32, quint32, quint16, QString or QByteArrayList values.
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

private:
    struct BusDeleter
    {
        void operator()(sd_bus *bus) const;
    };
    struct PendingCall;

    void connectToBus();
    void closeBus();
    void busLost();
    void dispatch();
    void watchBus();
    void probe();
    void probeLater();
    void probeAnswered(const AvahiReply &reply);
    void ownerChanged(const QString &newOwner);
    void loseSession(bool daemonHoldsGroups);
    void applyState(int state);
    void signalReceived(const QString &interface, const QString &member, const QString &sender,
                        const QString &path, const QVariantList &arguments);
    // Sends a method call; done runs from the event loop with its reply.
    void asyncCall(const QString &destination, const QString &path, const QString &interface,
                   const QString &method, const QVariantList &arguments,
                   std::function<void(const AvahiReply &)> done);
    // Runs work from the event loop, unless the connection it came from is gone by then.
    void later(std::function<void()> work);

    // sd-bus's callbacks, which hand what arrived to the event loop.
    struct Callbacks;
    friend struct Callbacks;

    bool m_wanted = false;
    quint64 m_calls = 0;
    std::unique_ptr<sd_bus, BusDeleter> m_bus;
    // Counts connections, so that what one left behind is not taken for the next's.
    quint64 m_connection = 0;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    // When sd-bus next has something to time out (a call, the authentication).
    QTimer m_busTimeout;
    // The daemon's unique bus name while the session holds; empty otherwise.
    QString m_owner;
    bool m_running = false;
    // Tells the answer of the current probe from those of abandoned ones.
    quint64 m_probe = 0;
    std::chrono::milliseconds m_probeDelay;
    QTimer m_retry;
};
