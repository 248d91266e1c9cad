#include "dnssd/AvahiSession.h"

#include <avahi-common/defs.h>
#include <systemd/sd-bus.h>

#include <QByteArrayList>

#include <algorithm>
#include <climits>
#include <ctime>
#include <poll.h>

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
constexpr uint64_t callTimeoutUsec = 25'000'000;

constexpr QLatin1StringView disconnectedError("org.freedesktop.DBus.Error.Disconnected");
constexpr QLatin1StringView serviceUnknownError("org.freedesktop.DBus.Error.ServiceUnknown");
constexpr QLatin1StringView nameHasNoOwnerError("org.freedesktop.DBus.Error.NameHasNoOwner");

// The errors that tell of the session rather than of the call: the daemon did not answer
// in time, or is not there (any more).
bool isSessionError(const QString &errorName)
{
    static const QStringList names{
        u"org.freedesktop.DBus.Error.NoReply"_s, u"org.freedesktop.DBus.Error.Timeout"_s,
        u"org.freedesktop.DBus.Error.TimedOut"_s, QString(serviceUnknownError),
        u"org.freedesktop.DBus.Error.UnknownObject"_s};
    return names.contains(errorName);
}

struct MessageUnref
{
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

QString textOf(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// The basic values at the front of a message, up to the first that is not one.
QVariantList argumentsOf(sd_bus_message *message)
{
    QVariantList values;
    char type = 0;
    while (sd_bus_message_peek_type(message, &type, nullptr) > 0) {
        switch (type) {
        case SD_BUS_TYPE_INT32: {
            int32_t value = 0;
            if (sd_bus_message_read_basic(message, type, &value) < 0)
                return values;
            values << qint32(value);
            break;
        }
        case SD_BUS_TYPE_UINT32: {
            uint32_t value = 0;
            if (sd_bus_message_read_basic(message, type, &value) < 0)
                return values;
            values << quint32(value);
            break;
        }
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH: {
            const char *value = nullptr;
            if (sd_bus_message_read_basic(message, type, &value) < 0)
                return values;
            values << textOf(value);
            break;
        }
        default:
            return values;
        }
    }
    return values;
}

AvahiReply replyOf(const QString &method, sd_bus_message *message)
{
    AvahiReply reply{method, textOf(sd_bus_message_get_sender(message)), {}, {}};
    if (const sd_bus_error *error = sd_bus_message_get_error(message))
        reply.errorName
            = error->name ? textOf(error->name) : u"org.freedesktop.DBus.Error.Failed"_s;
    else
        reply.arguments = argumentsOf(message);
    return reply;
}

AvahiReply errorReply(const QString &method, QLatin1StringView errorName)
{
    return {method, {}, QString(errorName), {}};
}

int appendArgument(sd_bus_message *message, const QVariant &argument)
{
    switch (argument.typeId()) {
    case QMetaType::Int: {
        const int32_t value = argument.toInt();
        return sd_bus_message_append_basic(message, SD_BUS_TYPE_INT32, &value);
    }
    case QMetaType::UInt: {
        const uint32_t value = argument.toUInt();
        return sd_bus_message_append_basic(message, SD_BUS_TYPE_UINT32, &value);
    }
    case QMetaType::UShort: {
        const uint16_t value = argument.value<quint16>();
        return sd_bus_message_append_basic(message, SD_BUS_TYPE_UINT16, &value);
    }
    case QMetaType::QString:
        return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING,
                                           argument.toString().toUtf8().constData());
    default:
        break;
    }
    if (argument.metaType() == QMetaType::fromType<QByteArrayList>()) {
        int result = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "ay");
        for (const QByteArray &bytes : argument.value<QByteArrayList>()) {
            if (result >= 0)
                result = sd_bus_message_append_array(message, SD_BUS_TYPE_BYTE, bytes.constData(),
                                                     size_t(bytes.size()));
        }
        return result < 0 ? result : sd_bus_message_close_container(message);
    }
    return -EINVAL;
}

// A method call to destination, which the bus may not start if it is not running.
Message methodCall(sd_bus *bus, const QString &destination, const QString &path,
                   const QString &interface, const QString &method, const QVariantList &arguments)
{
    sd_bus_message *made = nullptr;
    if (sd_bus_message_new_method_call(bus, &made, destination.toUtf8().constData(),
                                       path.toUtf8().constData(), interface.toUtf8().constData(),
                                       method.toUtf8().constData())
        < 0)
        return {};
    Message message(made);
    if (sd_bus_message_set_auto_start(made, 0) < 0)
        return {};
    for (const QVariant &argument : arguments) {
        if (appendArgument(made, argument) < 0)
            return {};
    }
    return message;
}

} // namespace

struct AvahiSession::PendingCall
{
    AvahiSession *server;
    QString method;
    std::function<void(const AvahiReply &)> done;
};

struct AvahiSession::Callbacks
{
    static int replyArrived(sd_bus_message *message, void *userdata, sd_bus_error *)
    {
        const auto *call = static_cast<const PendingCall *>(userdata);
        call->server->later(
            [done = call->done, reply = replyOf(call->method, message)] { done(reply); });
        return 1;
    }

    static int signalArrived(sd_bus_message *message, void *userdata, sd_bus_error *)
    {
        auto *server = static_cast<AvahiSession *>(userdata);
        server->later([server, member = textOf(sd_bus_message_get_member(message)),
                       interface = textOf(sd_bus_message_get_interface(message)),
                       sender = textOf(sd_bus_message_get_sender(message)),
                       path = textOf(sd_bus_message_get_path(message)),
                       arguments = argumentsOf(message)] {
            server->signalReceived(interface, member, sender, path, arguments);
        });
        return 0;
    }
};

void AvahiSession::BusDeleter::operator()(sd_bus *bus) const
{
    // Without a flush: a bus daemon that hangs would hold us here.
    sd_bus_close_unref(bus);
}

AvahiSession::AvahiSession(QObject *parent)
    : QObject(parent)
    , m_probeDelay(firstProbeDelay)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_bus)
            probe();
        else if (m_wanted)
            connectToBus();
    });
    m_busTimeout.setSingleShot(true);
    connect(&m_busTimeout, &QTimer::timeout, this, &AvahiSession::dispatch);
}

AvahiSession::~AvahiSession()
{
    closeBus();
}

void AvahiSession::setWanted(bool wanted)
{
    m_wanted = wanted;
    if (!wanted) {
        // Nothing more to reach; a session that holds stays until the end.
        if (!m_bus)
            m_retry.stop();
        return;
    }
    if (!m_bus && !m_retry.isActive())
        connectToBus();
}

quint64 AvahiSession::call(const QString &path, const QString &interface, const QString &method,
                           const QVariantList &arguments)
{
    const quint64 call = ++m_calls;
    asyncCall(m_owner, path, interface, method, arguments,
              [this, call](const AvahiReply &reply) { Q_EMIT answered(call, reply); });
    return call;
}

void AvahiSession::send(const QString &path, const QString &interface, const QString &method,
                        const QString &destination)
{
    const QString to = destination.isEmpty() ? m_owner : destination;
    if (!m_bus || to.isEmpty())
        return;
    const Message message = methodCall(m_bus.get(), to, path, interface, method, {});
    if (message && sd_bus_message_set_expect_reply(message.get(), 0) >= 0)
        sd_bus_send(m_bus.get(), message.get(), nullptr);
    watchBus();
}

void AvahiSession::callFailed(const QString &errorName)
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

void AvahiSession::connectToBus()
{
    m_retry.stop();
    // Only the socket's connect() happens here, and on a Unix socket that never waits: the
    // authentication, Hello and everything after go out and come back through the event
    // loop, each with a time limit of sd-bus's own.
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        if (m_wanted)
            m_retry.start(busRetryDelay);
        return;
    }
    m_bus.reset(bus);
    ++m_connection;
    const int fd = sd_bus_get_fd(bus);
    m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_readable.get(), &QSocketNotifier::activated, this, &AvahiSession::dispatch);
    connect(m_writable.get(), &QSocketNotifier::activated, this, &AvahiSession::dispatch);

    // Every match names its sender: any client of the system bus may broadcast signals of
    // the same names, and a match without one would have the bus wake us for each. The bus
    // delivers those of whoever owns the daemon's name at the time; the sender is still
    // checked against the owner this session knows, since a restart changes it. A match
    // the bus does not take in time ends the connection, and a new one is made.
    for (const char *match :
         {"type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
          "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.freedesktop.Avahi'",
          "type='signal',sender='org.freedesktop.Avahi',path='/',"
          "interface='org.freedesktop.Avahi.Server',member='StateChanged'",
          "type='signal',sender='org.freedesktop.Avahi',"
          "interface='org.freedesktop.Avahi.EntryGroup',member='StateChanged'"}) {
        if (sd_bus_add_match_async(bus, nullptr, match, &Callbacks::signalArrived, nullptr, this)
            < 0) {
            busLost();
            return;
        }
    }
    probe();
}

void AvahiSession::closeBus()
{
    m_readable.reset();
    m_writable.reset();
    m_busTimeout.stop();
    if (!m_bus)
        return;
    m_bus.reset();
    ++m_connection;
}

void AvahiSession::busLost()
{
    if (!m_bus)
        return;
    loseSession(false);
    closeBus();
    m_probeDelay = firstProbeDelay;
    if (m_wanted)
        m_retry.start(busRetryDelay);
}

void AvahiSession::dispatch()
{
    if (!m_bus)
        return;
    // Replies and signals found here are handed on through the event loop, never from
    // inside sd-bus, where a handler could not safely close the connection.
    int processed = 0;
    while ((processed = sd_bus_process(m_bus.get(), nullptr)) > 0) { }
    if (processed < 0 || sd_bus_is_open(m_bus.get()) <= 0) {
        busLost();
        return;
    }
    watchBus();
}

void AvahiSession::watchBus()
{
    if (!m_bus || !m_readable)
        return;
    const int events = sd_bus_get_events(m_bus.get());
    m_readable->setEnabled(events >= 0 && (events & POLLIN));
    m_writable->setEnabled(events >= 0 && (events & POLLOUT));
    uint64_t deadlineUsec = 0;
    if (sd_bus_get_timeout(m_bus.get(), &deadlineUsec) < 0 || deadlineUsec == UINT64_MAX) {
        m_busTimeout.stop();
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
    const uint64_t waitUsec = deadlineUsec > nowUsec ? deadlineUsec - nowUsec : 0;
    m_busTimeout.start(int(std::min<uint64_t>((waitUsec + 999) / 1000, INT_MAX)));
}

void AvahiSession::later(std::function<void()> work)
{
    QMetaObject::invokeMethod(
        this,
        [this, connection = m_connection, work = std::move(work)] {
            if (connection == m_connection)
                work();
        },
        Qt::QueuedConnection);
}

void AvahiSession::asyncCall(const QString &destination, const QString &path,
                             const QString &interface, const QString &method,
                             const QVariantList &arguments,
                             std::function<void(const AvahiReply &)> done)
{
    if (!m_bus || destination.isEmpty()) {
        later([done = std::move(done), reply = errorReply(method, serviceUnknownError)] {
            done(reply);
        });
        return;
    }
    const Message message
        = methodCall(m_bus.get(), destination, path, interface, method, arguments);
    auto pending = std::make_unique<PendingCall>(PendingCall{this, method, std::move(done)});
    sd_bus_slot *slot = nullptr;
    if (!message
        || sd_bus_call_async(m_bus.get(), &slot, message.get(), &Callbacks::replyArrived,
                             pending.get(), callTimeoutUsec)
            < 0) {
        later([done = std::move(pending->done), reply = errorReply(method, disconnectedError)] {
            done(reply);
        });
        return;
    }
    // The connection owns the call from here on, and frees it with the answer or with itself.
    sd_bus_slot_set_destroy_callback(
        slot, [](void *userdata) { delete static_cast<PendingCall *>(userdata); });
    pending.release();
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    watchBus();
}

void AvahiSession::probe()
{
    m_retry.stop();
    const quint64 probe = ++m_probe;
    asyncCall(AvahiDBus::service, AvahiDBus::serverPath, AvahiDBus::serverInterface, u"GetState"_s,
              {}, [this, probe](const AvahiReply &reply) {
                  if (probe == m_probe)
                      probeAnswered(reply);
              });
}

void AvahiSession::probeAnswered(const AvahiReply &reply)
{
    if (reply.ok()) {
        m_owner = reply.sender;
        m_probeDelay = firstProbeDelay;
        applyState(reply.arguments.value(0).toInt());
    } else if (reply.errorName == disconnectedError) {
        busLost();
    } else if (reply.errorName == serviceUnknownError || reply.errorName == nameHasNoOwnerError) {
        // No daemon: the owner watch tells when one comes. The bus answers a call that may
        // not start the daemon with NameHasNoOwner.
    } else {
        probeLater();
    }
}

void AvahiSession::probeLater()
{
    m_retry.start(m_probeDelay);
    m_probeDelay = std::min<std::chrono::milliseconds>(m_probeDelay * 2, longestProbeDelay);
}

void AvahiSession::ownerChanged(const QString &newOwner)
{
    // The groups went with the old daemon, if there was one.
    loseSession(false);
    m_probeDelay = firstProbeDelay;
    if (newOwner.isEmpty())
        m_retry.stop();
    else
        probe();
}

void AvahiSession::loseSession(bool daemonHoldsGroups)
{
    // The user may still free its groups through the old owner.
    Q_EMIT lost(daemonHoldsGroups);
    m_owner.clear();
    m_running = false;
    ++m_probe;
}

void AvahiSession::applyState(int state)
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

void AvahiSession::signalReceived(const QString &interface, const QString &member,
                                  const QString &sender, const QString &path,
                                  const QVariantList &arguments)
{
    if (member == u"NameOwnerChanged") {
        if (sender == u"org.freedesktop.DBus"
            && arguments.value(0).toString() == AvahiDBus::service)
            ownerChanged(arguments.value(2).toString());
        return;
    }
    if (m_owner.isEmpty() || sender != m_owner)
        return;
    const int state = arguments.value(0).toInt();
    if (interface == AvahiDBus::serverInterface && path == AvahiDBus::serverPath)
        applyState(state);
    else if (interface == AvahiDBus::groupInterface)
        Q_EMIT groupStateChanged(path, state);
}
