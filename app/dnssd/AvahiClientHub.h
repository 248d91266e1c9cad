#pragma once

#include "AvahiQtPoll.h"

#include <avahi-client/client.h>

#include <QTimer>

#include <memory>
#include <vector>

// The program's one connection to the Avahi daemon, shared by every registration.
//
// The client is made with AVAHI_CLIENT_NO_FAIL, so it waits for a daemon that is not
// there yet. A client whose daemon went away (or restarted) is useless: it is freed and
// made anew, and every registration is asked to publish again once the new one runs.
// Without a system bus the client cannot be made at all; that is tried again every few
// seconds for as long as some registration wants to be published.
class AvahiClientHub
{
public:
    // Implemented by whoever owns an entry group. Calls arrive on the main thread, from
    // Avahi's callbacks or from the hub's own timers.
    class Registration
    {
    public:
        // The daemon runs and its host name is established: add and commit entries now,
        // through this client (the hub may not know it yet).
        virtual void serverRunning(AvahiClient *client) = 0;
        // The daemon is (re)establishing its host name: empty the group until it runs.
        virtual void serverResetting() = 0;
        // The client is about to be freed: free the group first.
        virtual void clientGone() = 0;
        // Whether the registration wants to be on the network.
        virtual bool wantsPublication() const = 0;

    protected:
        ~Registration() = default;
    };

    // The shared hub; made on first use, freed with the last registration that holds it.
    static std::shared_ptr<AvahiClientHub> acquire();

    ~AvahiClientHub();
    AvahiClientHub(const AvahiClientHub &) = delete;
    AvahiClientHub &operator=(const AvahiClientHub &) = delete;

    void attach(Registration *registration);
    void detach(Registration *registration);

    // Makes the client if there is none; a running client hears of the registration at once.
    void publish(Registration *registration);

private:
    struct ClientFree
    {
        void operator()(AvahiClient *client) const { avahi_client_free(client); }
    };
    using ClientPtr = std::unique_ptr<AvahiClient, ClientFree>;

    AvahiClientHub();

    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    void createClient();
    void recreateClient();
    bool anyWantsPublication() const;
    template<typename Call>
    void forEachRegistration(Call call);

    AvahiQtPoll m_poll;
    ClientPtr m_client;
    std::vector<Registration *> m_registrations;
    // A failed client may not be freed inside its own callback.
    QTimer m_recreate;
    QTimer m_retry;
};
