#include "BonjourAd.h"

#include "AvahiClientHub.h"
#include "AvahiServiceName.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <limits>
#include <optional>

namespace {

constexpr const char serviceType[] = "_vantle._tcp";
constexpr const char serviceDomain[] = "local";

// Each collision costs a probe round on the network; a name that keeps colliding is
// given up rather than renamed for ever.
constexpr int maxRenames = 32;

struct GroupFree
{
    void operator()(AvahiEntryGroup *group) const { avahi_entry_group_free(group); }
};
using GroupPtr = std::unique_ptr<AvahiEntryGroup, GroupFree>;

// DNS-SD carries 16-bit ports; any other number cannot be announced, and like every
// failure here that stays silent.
std::optional<uint16_t> servicePort(qint32 port)
{
    if (port < 0 || port > std::numeric_limits<uint16_t>::max())
        return std::nullopt;
    return uint16_t(port);
}

} // namespace

// The entry group behind one advertiser, following the client's state as Avahi's own
// publishers do: entries go in only while the daemon runs, come out while it
// re-establishes its host name, and the group goes with the client.
class BonjourAd::Registration final : public AvahiClientHub::Registration
{
public:
    Registration(const QString &name, qint32 port)
        : m_name(AvahiServiceName::fitted(name))
        , m_port(servicePort(port))
    { }

    ~Registration()
    {
        // Freeing the group takes the service off the network; the hub (and with the last
        // registration, the client) goes after it.
        m_group.reset();
        if (m_hub)
            m_hub->detach(this);
    }

    void start()
    {
        if (!m_port || m_name.isEmpty())
            return;
        m_wanted = true;
        if (!m_hub)
            m_hub = AvahiClientHub::acquire();
        m_hub->publish(this);
    }

    void stop()
    {
        m_wanted = false;
        m_group.reset();
        m_added = false;
    }

    void serverRunning(AvahiClient *client) override
    {
        if (!m_wanted || m_added)
            return;
        if (!m_group) {
            AvahiEntryGroup *group
                = avahi_entry_group_new(client, &Registration::groupCallback, this);
            if (!group)
                return;
            m_group.reset(group);
        }
        addTo(m_group.get());
    }

    void serverResetting() override
    {
        if (m_group)
            avahi_entry_group_reset(m_group.get());
        m_added = false;
    }

    void clientGone() override
    {
        m_group.reset();
        m_added = false;
    }

    bool wantsPublication() const override { return m_wanted; }

private:
    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        // Only a collision needs an answer. It comes here when another host holds the name;
        // the group given is the one to use (this may run before avahi_entry_group_new
        // has returned it). A late UNCOMMITED after the reset below is ignored like the
        // other states, and so is a failure.
        if (state != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        auto *self = static_cast<Registration *>(userdata);
        self->m_added = false;
        if (!self->rename())
            return;
        avahi_entry_group_reset(group);
        self->addTo(group);
    }

    void addTo(AvahiEntryGroup *group)
    {
        for (;;) {
            const int added = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                m_name.constData(), serviceType, serviceDomain, nullptr, *m_port, nullptr);
            if (added == AVAHI_OK)
                break;
            // A registration on this machine holds the name: Avahi says so right here.
            if (added != AVAHI_ERR_COLLISION || !rename())
                return;
            avahi_entry_group_reset(group);
        }
        m_added = true;
        avahi_entry_group_commit(group);
    }

    bool rename()
    {
        if (m_renames >= maxRenames)
            return false;
        char *alternative = avahi_alternative_service_name(m_name.constData());
        if (!alternative)
            return false;
        ++m_renames;
        m_name = alternative;
        avahi_free(alternative);
        return true;
    }

    QByteArray m_name;
    const std::optional<uint16_t> m_port;
    bool m_wanted = false;
    // Whether the group holds the service, committed or on its way.
    bool m_added = false;
    int m_renames = 0;
    std::shared_ptr<AvahiClientHub> m_hub;
    GroupPtr m_group;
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
