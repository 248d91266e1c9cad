#include "dnssd/BonjourAd.h"

#include "dnssd/AvahiServer.h"
#include "dnssd/AvahiServiceName.h"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>

#include <limits>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

constexpr QLatin1StringView serviceType("_vantle._tcp");
constexpr QLatin1StringView serviceDomain("local");

// Each collision costs a probe round on the network; a name that keeps colliding is
// given up rather than renamed for ever.
constexpr int maxRenames = 32;

// DNS-SD carries 16-bit ports; any other number cannot be announced, and like every
// failure here that stays silent.
std::optional<quint16> servicePort(qint32 port)
{
    if (port < 0 || port > std::numeric_limits<quint16>::max())
        return std::nullopt;
    return quint16(port);
}

bool answered(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

// The entry group behind one advertiser, following the daemon's state as Avahi's own
// publishers do: the service goes in only while the daemon runs, comes out while it
// re-establishes its host name, and a taken name is replaced by the daemon's alternative.
//
// Each step waits for the answer to the one before, and every change of course (a reset,
// a lost session, stop) starts a new epoch, so that answers meant for an older one are
// dropped when they come, however late.
class BonjourAd::Registration final : public QObject, public AvahiServer::Registration
{
public:
    Registration(const QString &name, qint32 port)
        : m_name(QString::fromUtf8(AvahiServiceName::fitted(name)))
        , m_port(servicePort(port))
    { }

    ~Registration() override
    {
        // Freeing the group takes the service off the network; with the last registration
        // the connection goes too, after which the daemon frees anything left of ours.
        withdraw();
        if (m_server)
            m_server->detach(this);
    }

    void start()
    {
        if (!m_port || m_name.isEmpty())
            return;
        m_wanted = true;
        if (!m_server)
            m_server = AvahiServer::acquire();
        m_server->publish(this);
    }

    void stop()
    {
        m_wanted = false;
        withdraw();
    }

    void serverRunning() override
    {
        if (!m_wanted || m_step != Step::Idle)
            return;
        if (m_group.isEmpty())
            createGroup();
        else
            addService();
    }

    void serverResetting() override
    {
        if (m_step == Step::Idle)
            return;
        ++m_epoch;
        m_step = Step::Idle;
        if (!m_group.isEmpty())
            m_server->send(m_group, AvahiDBus::groupInterface, u"Reset"_s);
    }

    void serverLost(bool daemonHoldsGroups) override
    {
        ++m_epoch;
        m_step = Step::Idle;
        if (daemonHoldsGroups && !m_group.isEmpty())
            m_server->send(m_group, AvahiDBus::groupInterface, u"Free"_s);
        m_group.clear();
    }

    void groupStateChanged(const QString &path, int state) override
    {
        // Only a collision needs an answer: another host holds the name. A late UNCOMMITED
        // after the reset is ignored like the other states, and so is a failure.
        if (path != m_group || state != AVAHI_ENTRY_GROUP_COLLISION || m_step != Step::Added)
            return;
        ++m_epoch;
        m_server->send(m_group, AvahiDBus::groupInterface, u"Reset"_s);
        rename();
    }

    bool wantsPublication() const override { return m_wanted; }

private:
    enum class Step { Idle, Creating, Adding, Renaming, Added, GivenUp };

    void withdraw()
    {
        ++m_epoch;
        m_step = Step::Idle;
        if (!m_group.isEmpty())
            m_server->send(m_group, AvahiDBus::groupInterface, u"Free"_s);
        m_group.clear();
    }

    void createGroup()
    {
        m_step = Step::Creating;
        // The answer may come after this registration is gone or has moved on; the group
        // it names is then freed at once, by whoever made it.
        AvahiServer *server = m_server.get();
        server->call(
            AvahiDBus::serverPath, AvahiDBus::serverInterface, u"EntryGroupNew"_s, {}, server,
            [self = QPointer<Registration>(this), epoch = m_epoch,
             server](const QDBusMessage &reply) {
                const bool made = answered(reply);
                const QString path = made
                    ? qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path()
                    : QString();
                if (!self || self->m_epoch != epoch) {
                    if (made)
                        server->send(path, AvahiDBus::groupInterface, u"Free"_s, reply.service());
                    return;
                }
                if (!made) {
                    self->fail(reply);
                    return;
                }
                self->m_group = path;
                self->addService();
            });
    }

    void addService()
    {
        m_step = Step::Adding;
        const QVariantList arguments{
            qint32(AVAHI_IF_UNSPEC), qint32(AVAHI_PROTO_UNSPEC), quint32(0), m_name,
            QString(serviceType), QString(serviceDomain), QString(), QVariant::fromValue(*m_port),
            // No TXT data.
            QVariant::fromValue(QByteArrayList())};
        m_server->call(m_group, AvahiDBus::groupInterface, u"AddService"_s, arguments, this,
                       [this, epoch = m_epoch](const QDBusMessage &reply) {
                           if (epoch != m_epoch)
                               return;
                           if (answered(reply)) {
                               m_step = Step::Added;
                               commit();
                           } else if (reply.errorName() == AvahiDBus::collisionError) {
                               // A registration on this machine holds the name.
                               rename();
                           } else {
                               fail(reply);
                           }
                       });
    }

    void commit()
    {
        m_server->call(m_group, AvahiDBus::groupInterface, u"Commit"_s, {}, this,
                       [this, epoch = m_epoch](const QDBusMessage &reply) {
                           if (epoch == m_epoch && !answered(reply))
                               fail(reply);
                       });
    }

    void rename()
    {
        if (m_renames >= maxRenames) {
            m_step = Step::GivenUp;
            return;
        }
        m_step = Step::Renaming;
        m_server->call(AvahiDBus::serverPath, AvahiDBus::serverInterface,
                       u"GetAlternativeServiceName"_s, {m_name}, this,
                       [this, epoch = m_epoch](const QDBusMessage &reply) {
                           if (epoch != m_epoch)
                               return;
                           const QString alternative = answered(reply)
                               ? reply.arguments().value(0).toString()
                               : QString();
                           if (alternative.isEmpty()) {
                               fail(reply);
                               return;
                           }
                           ++m_renames;
                           m_name = alternative;
                           addService();
                       });
    }

    // A refusal leaves the registration as it is until the daemon's state changes; a call
    // that went unanswered makes the session start again.
    void fail(const QDBusMessage &reply)
    {
        m_step = Step::GivenUp;
        if (reply.type() == QDBusMessage::ErrorMessage)
            m_server->callFailed(QDBusError(reply));
    }

    QString m_name;
    const std::optional<quint16> m_port;
    bool m_wanted = false;
    Step m_step = Step::Idle;
    quint64 m_epoch = 0;
    int m_renames = 0;
    // The entry group's object path; empty while there is none.
    QString m_group;
    std::shared_ptr<AvahiServer> m_server;
};

BonjourAd::BonjourAd(const QString &name, qint32 port)
    : m_registration(std::make_unique<Registration>(name, port))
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
