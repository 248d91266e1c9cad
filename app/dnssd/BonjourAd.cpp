#include "dnssd/BonjourAd.h"

#include "dnssd/AvahiServiceName.h"
#include "dnssd/AvahiSession.h"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>

#include <QByteArrayList>

#include <limits>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

constexpr QLatin1StringView serviceType("_vantle._tcp");
constexpr QLatin1StringView serviceDomain("local");

// Each collision costs a probe round on the network; a name that keeps colliding is
// given up rather than renamed for ever.
constexpr int maxRenames = 32;

// DNS-SD carries 16-bit ports; any other number cannot be announced.
std::optional<quint16> servicePort(qint32 port)
{
    if (port < 0 || port > std::numeric_limits<quint16>::max())
        return std::nullopt;
    return quint16(port);
}

} // namespace

// The entry group behind one advertiser, following the daemon's state as Avahi's own
// publishers do: the service goes in only while the daemon runs, comes out while it
// re-establishes its host name, and a taken name is replaced by the daemon's alternative.
//
// Each step waits for the answer to the one before; every change of course (a reset, a
// lost session, stop) forgets the call in flight, so that its answer is dropped when it
// comes, however late.
//
// Each change of course is also told to the advertiser, as the state a browser on the
// network would find; tearing down tells nothing.
class BonjourAd::Registration final : public QObject
{
public:
    Registration(BonjourAd &ad, const QString &name, qint32 port)
        : m_ad(ad)
        , m_name(QString::fromUtf8(AvahiServiceName::fitted(name)))
        , m_port(servicePort(port))
        , m_portNumber(port)
    {
        connect(&m_server, &AvahiSession::running, this, &Registration::serverRunning);
        connect(&m_server, &AvahiSession::resetting, this, &Registration::serverResetting);
        connect(&m_server, &AvahiSession::lost, this, &Registration::serverLost);
        connect(&m_server, &AvahiSession::groupStateChanged, this,
                &Registration::groupStateChanged);
        connect(&m_server, &AvahiSession::answered, this, &Registration::answered);
    }

    ~Registration() override
    {
        // Freeing the group takes the service off the network; the connection goes next,
        // after which the daemon frees anything left of ours.
        withdraw();
    }

    void start()
    {
        if (!m_port)
            return tell(Announcement::State::Failed,
                        u"port %1 cannot be announced"_s.arg(m_portNumber));
        if (m_name.isEmpty())
            return tell(Announcement::State::Failed, u"the computer has no name"_s);
        m_wanted = true;
        // Until the daemon says it runs, there may be none.
        tell(Announcement::State::Waiting);
        m_server.setWanted(true);
        if (m_server.isRunning())
            serverRunning();
    }

    void stop()
    {
        m_wanted = false;
        m_server.setWanted(false);
        withdraw();
        tell(Announcement::State::Stopped);
    }

private:
    enum class Step { Idle, Creating, Adding, Renaming, Added, GivenUp };

    void serverRunning()
    {
        if (!m_wanted || m_step != Step::Idle)
            return;
        tell(Announcement::State::Announcing);
        if (m_group.isEmpty())
            createGroup();
        else
            addService();
    }

    void serverResetting()
    {
        // The daemon is there, establishing its own host name; ours follows once it runs.
        if (m_wanted)
            tell(Announcement::State::Announcing);
        if (m_step == Step::Idle)
            return;
        m_call = 0;
        m_step = Step::Idle;
        if (!m_group.isEmpty())
            m_server.send(m_group, AvahiDBus::groupInterface, u"Reset"_s);
    }

    void serverLost(bool daemonHoldsGroups)
    {
        if (m_wanted)
            tell(Announcement::State::Waiting);
        m_call = 0;
        m_step = Step::Idle;
        if (daemonHoldsGroups && !m_group.isEmpty())
            m_server.send(m_group, AvahiDBus::groupInterface, u"Free"_s);
        m_group.clear();
    }

    void groupStateChanged(const QString &path, int state)
    {
        if (path != m_group || m_step != Step::Added)
            return;
        // The name held through the daemon's probes: this is the name browsers resolve.
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            return tell(Announcement::State::Announced);
        // The daemon withdrew the entries; nothing here can do better until its state
        // changes.
        if (state == AVAHI_ENTRY_GROUP_FAILURE)
            return tell(Announcement::State::Failed, u"avahi-daemon could not register it"_s);
        // Only a collision needs an answer: another host holds the name. A late UNCOMMITED
        // after the reset is ignored like the other states.
        if (state != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        m_call = 0;
        m_server.send(m_group, AvahiDBus::groupInterface, u"Reset"_s);
        rename();
    }

    void answered(quint64 call, const AvahiReply &reply)
    {
        if (call != m_call) {
            // A group made for a course since abandoned is freed at once, by the daemon
            // that made it.
            if (reply.ok() && reply.method == u"EntryGroupNew")
                m_server.send(groupPath(reply), AvahiDBus::groupInterface, u"Free"_s, reply.sender);
            return;
        }
        m_call = 0;
        switch (m_step) {
        case Step::Creating:
            if (!reply.ok())
                return fail(reply);
            m_group = groupPath(reply);
            return addService();
        case Step::Adding:
            if (reply.ok()) {
                m_step = Step::Added;
                return commit();
            }
            // A registration on this machine holds the name.
            if (reply.errorName == AvahiDBus::collisionError)
                return rename();
            return fail(reply);
        case Step::Renaming: {
            const QString alternative
                = reply.ok() ? reply.arguments.value(0).toString() : QString();
            if (alternative.isEmpty())
                return fail(reply);
            ++m_renames;
            m_name = alternative;
            tell(Announcement::State::Announcing);
            return addService();
        }
        case Step::Added:
            // The commit's answer.
            if (!reply.ok())
                fail(reply);
            return;
        case Step::Idle:
        case Step::GivenUp:
            return;
        }
    }

    static QString groupPath(const AvahiReply &reply)
    {
        return reply.arguments.value(0).toString();
    }

    void withdraw()
    {
        m_call = 0;
        m_step = Step::Idle;
        if (!m_group.isEmpty())
            m_server.send(m_group, AvahiDBus::groupInterface, u"Free"_s);
        m_group.clear();
    }

    void createGroup()
    {
        m_step = Step::Creating;
        m_call = m_server.call(AvahiDBus::serverPath, AvahiDBus::serverInterface,
                               u"EntryGroupNew"_s, {});
    }

    void addService()
    {
        m_step = Step::Adding;
        const QVariantList arguments{
            qint32(AVAHI_IF_UNSPEC), qint32(AVAHI_PROTO_UNSPEC), quint32(0), m_name,
            QString(serviceType), QString(serviceDomain), QString(), QVariant::fromValue(*m_port),
            // No TXT data.
            QVariant::fromValue(QByteArrayList())};
        m_call = m_server.call(m_group, AvahiDBus::groupInterface, u"AddService"_s, arguments);
    }

    void commit() { m_call = m_server.call(m_group, AvahiDBus::groupInterface, u"Commit"_s, {}); }

    void rename()
    {
        if (m_renames >= maxRenames) {
            m_step = Step::GivenUp;
            return tell(Announcement::State::Failed,
                        u"the name and %1 alternatives of it are taken"_s.arg(maxRenames));
        }
        m_step = Step::Renaming;
        m_call = m_server.call(AvahiDBus::serverPath, AvahiDBus::serverInterface,
                               u"GetAlternativeServiceName"_s, {m_name});
    }

    // A refusal leaves the registration as it is until the daemon's state changes; a call
    // that went unanswered makes the session start again.
    void fail(const AvahiReply &reply)
    {
        m_step = Step::GivenUp;
        m_server.callFailed(reply.errorName);
        // A daemon that still runs refused; one that went quiet or away is waited for.
        if (!m_server.isRunning())
            return tell(Announcement::State::Waiting);
        tell(Announcement::State::Failed,
             reply.ok() ? u"avahi-daemon gave no alternative name"_s
                        : u"avahi-daemon refused it (%1)"_s.arg(reply.errorName));
    }

    void tell(Announcement::State state, const QString &reason = {})
    {
        m_ad.setAnnouncement({state, m_name, QString(serviceType), m_port.value_or(0), reason});
    }

    BonjourAd &m_ad;
    AvahiSession m_server;
    QString m_name;
    const std::optional<quint16> m_port;
    const qint32 m_portNumber;
    bool m_wanted = false;
    Step m_step = Step::Idle;
    // The call whose answer the current step waits for; 0 for none.
    quint64 m_call = 0;
    int m_renames = 0;
    // The entry group's object path; empty while there is none.
    QString m_group;
};

BonjourAd::BonjourAd(const QString &name, qint32 port)
    : m_registration(std::make_unique<Registration>(*this, name, port))
{ }

BonjourAd::~BonjourAd() = default;

void BonjourAd::start()
{
    m_registration->start();
}

void BonjourAd::stop()
{
    m_registration->stop();
}

void BonjourAd::setAnnouncement(const Announcement &announcement)
{
    if (announcement == m_announcement)
        return;
    m_announcement = announcement;
    Q_EMIT announcementChanged();
}
