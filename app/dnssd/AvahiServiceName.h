#pragma once

#include <QByteArray>
#include <QString>

namespace AvahiServiceName {

// DNS limits a label, and so a service instance name, to 63 bytes.
inline constexpr qsizetype maxBytes = 63;

// name in UTF-8, cut to at most 63 bytes at a boundary between user-perceived characters
// (extended grapheme clusters), so that no character is split or loses its accents.
QByteArray fitted(const QString &name);

} // namespace AvahiServiceName
