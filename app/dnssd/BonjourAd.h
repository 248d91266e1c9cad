#pragma once

#include "dnssd/Announcement.h"

#include <QObject>
#include <QString>

#include <memory>

// One DNS-SD registration of the collector: type _vantle._tcp in the local domain.
// Built without publishing; start() publishes, stop() withdraws. Destroying an
// advertiser releases it without calling stop(), and without a word.
//
// On Linux this is an Avahi entry group, made through the daemon's D-Bus interface. As the
// macOS responder does by default, a name taken on the network is replaced by Avahi's
// alternative ("name #2") and published again, and a daemon that is missing, restarts or
// stops answering for a while gets the registration when it is back. Nothing here waits
// for the daemon: start(), stop() and destruction return at once, whatever state it is in.
//
// Where the registration stands is kept in announcement(), for those who show it;
// nothing here logs or reports it otherwise.
class BonjourAd : public QObject
{
    Q_OBJECT

public:
    BonjourAd(const QString &name, qint32 port);
    ~BonjourAd() override;

    void start();
    void stop();

    const Announcement &announcement() const { return m_announcement; }

Q_SIGNALS:
    void announcementChanged();

private:
    void setAnnouncement(const Announcement &announcement);

    Announcement m_announcement;
    class Registration;
    std::unique_ptr<Registration> m_registration;
};
