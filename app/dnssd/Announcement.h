#pragma once

#include <QString>
#include <QtGlobal>

// Where one advertiser's announcement stands, as a browser on the network would find it.
// It is told to the desktop side only: the model's published fields never carry it.
struct Announcement
{
    enum class State {
        // Nothing to announce: the collector is stopped.
        Stopped,
        // No mDNS responder to announce through: avahi-daemon is absent or not running,
        // or the system bus is not there.
        Waiting,
        // The responder is probing the name on the network.
        Announcing,
        // The responder has established the service under name.
        Announced,
        // Given up until the responder's state changes; reason says why.
        Failed,
    };

    State state = State::Stopped;
    // The instance name probed or established; after a collision it is the responder's
    // alternative, not the host name.
    QString name;
    QString serviceType;
    quint16 port = 0;
    QString reason;

    friend bool operator==(const Announcement &, const Announcement &) = default;
};

namespace AnnouncementText {

// The one line that says it, wherever it is shown: a tooltip, an accessible description.
QString line(const Announcement &announcement);

} // namespace AnnouncementText
