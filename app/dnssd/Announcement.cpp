/*
 * Builds the single line that describes an announcement, passing names and failure reasons through
 * oneLine first.
 */
#include "dnssd/Announcement.h"

using namespace Qt::StringLiterals;

namespace AnnouncementText {
namespace {

// Names come from the network and the host's settings: a line break or other control
// character would break the one line apart.
QString oneLine(QString text)
{
    // Replaced in place, so the length stays the same: "a\nb" becomes "a b".
    for (QChar &character : text) {
        if (character.category() == QChar::Other_Control || character == QChar::LineSeparator
            || character == QChar::ParagraphSeparator)
            character = u' ';
    }
    return text;
}

QString onTheNetwork(const QString &verb, const Announcement &announcement)
{
    // For verb "Announced", name "x", a given service type and port 8080, the line reads:
    // Announced on the local network as "x" (that type, port 8080).
    return u"%1 on the local network as \"%2\" (%3, port %4)"_s.arg(
        verb, oneLine(announcement.name), announcement.serviceType,
        QString::number(announcement.port));
}

} // namespace

QString line(const Announcement &announcement)
{
    switch (announcement.state) {
    case Announcement::State::Stopped:
        return u"Not announced: the collector is stopped"_s;
    case Announcement::State::Waiting:
        return u"Not announced: no mDNS responder is running (avahi-daemon)"_s;
    case Announcement::State::Announcing:
        return onTheNetwork(u"Announcing"_s, announcement);
    case Announcement::State::Announced:
        return onTheNetwork(u"Announced"_s, announcement);
    case Announcement::State::Failed:
        return u"Not announced: "_s + oneLine(announcement.reason);
    }
    // Reached only for a state outside the listed cases, which gives an empty line.
    return {};
}

} // namespace AnnouncementText
