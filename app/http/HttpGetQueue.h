#pragma once

#include "http/HttpGet.h"

#include <chrono>
#include <memory>
#include <vector>

// The health checks under way. Like the platform's session, which keeps at most six
// connections to one host, at most maxOpen of them are connected at a time; a newer one
// waits for an older one to end. Each counts its limit from its start, waiting included,
// so behind a server that never finishes neither connections nor waiting checks pile up.
class HttpGetQueue
{
public:
    static constexpr int maxOpen = 6;

    HttpGetQueue() = default;
    HttpGetQueue(const HttpGetQueue &) = delete;
    HttpGetQueue &operator=(const HttpGetQueue &) = delete;

    // A new check, sent at once or as soon as a connection is free. It stays valid until
    // the next call: checks that are over go then, rather than each through an event of
    // its own; any still under way go with this object.
    HttpGet *send(quint16 port, std::chrono::milliseconds silence, std::chrono::milliseconds limit,
                  qsizetype maxBody, HttpGet::PeerCheck peerCheck = {});

private:
    void sendWaiting();

    // In the order they were asked for.
    std::vector<std::unique_ptr<HttpGet>> m_checks;
};
