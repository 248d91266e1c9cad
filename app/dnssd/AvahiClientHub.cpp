#include "AvahiClientHub.h"

#include <avahi-common/error.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// How long to wait before trying again to reach a system bus that was not there.
constexpr auto busRetryDelay = 3s;

} // namespace

std::shared_ptr<AvahiClientHub> AvahiClientHub::acquire()
{
    static std::weak_ptr<AvahiClientHub> shared;
    std::shared_ptr<AvahiClientHub> hub = shared.lock();
    if (!hub) {
        hub.reset(new AvahiClientHub);
        shared = hub;
    }
    return hub;
}

AvahiClientHub::AvahiClientHub()
{
    m_recreate.setSingleShot(true);
    m_recreate.setInterval(0);
    QObject::connect(&m_recreate, &QTimer::timeout, [this] { recreateClient(); });

    m_retry.setSingleShot(true);
    m_retry.setInterval(busRetryDelay);
    QObject::connect(&m_retry, &QTimer::timeout, [this] { recreateClient(); });
}

AvahiClientHub::~AvahiClientHub()
{
    forEachRegistration([](Registration *registration) { registration->clientGone(); });
    m_client.reset();
}

void AvahiClientHub::attach(Registration *registration)
{
    if (std::find(m_registrations.begin(), m_registrations.end(), registration)
        == m_registrations.end())
        m_registrations.push_back(registration);
}

void AvahiClientHub::detach(Registration *registration)
{
    std::erase(m_registrations, registration);
}

void AvahiClientHub::publish(Registration *registration)
{
    attach(registration);
    if (!m_client) {
        // A retry already pending will make the client; trying now as well is harmless.
        createClient();
        return;
    }
    if (avahi_client_get_state(m_client.get()) == AVAHI_CLIENT_S_RUNNING)
        registration->serverRunning(m_client.get());
}

void AvahiClientHub::createClient()
{
    m_retry.stop();
    int error = 0;
    // The callback may run before this returns (with S_RUNNING when the daemon is there),
    // which is why it hands the client to the registrations itself.
    AvahiClient *client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiClientHub::clientCallback, this, &error);
    if (!client) {
        // NO_FAIL waits for a missing daemon, but not for a missing bus.
        if (anyWantsPublication())
            m_retry.start();
        return;
    }
    m_client.reset(client);
}

void AvahiClientHub::recreateClient()
{
    // Groups belong to the client; free them before it, and make them anew later.
    forEachRegistration([](Registration *registration) { registration->clientGone(); });
    m_client.reset();
    if (anyWantsPublication())
        createClient();
}

void AvahiClientHub::clientCallback(AvahiClient *client, AvahiClientState state, void *userdata)
{
    auto *self = static_cast<AvahiClientHub *>(userdata);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        self->forEachRegistration(
            [client](Registration *registration) { registration->serverRunning(client); });
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        self->forEachRegistration(
            [](Registration *registration) { registration->serverResetting(); });
        break;
    case AVAHI_CLIENT_FAILURE:
        // A client whose daemon or bus went away never recovers by itself. Other failures
        // are retried after a pause, so that a daemon in trouble is not hammered.
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED)
            self->m_recreate.start();
        else
            self->m_retry.start();
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

bool AvahiClientHub::anyWantsPublication() const
{
    return std::any_of(
        m_registrations.begin(), m_registrations.end(),
        [](const Registration *registration) { return registration->wantsPublication(); });
}

template<typename Call>
void AvahiClientHub::forEachRegistration(Call call)
{
    // A registration may come or go while others are being told.
    const std::vector<Registration *> registrations = m_registrations;
    for (Registration *registration : registrations) {
        if (std::find(m_registrations.begin(), m_registrations.end(), registration)
            != m_registrations.end())
            call(registration);
    }
}
