#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Which redirects a health check follows: as the platform's session would, but only those
// that stay on the collector (http, 127.0.0.1, its port). No event loop here.
namespace Redirect {

// The hops a check follows at most; the reply after the last one is final.
inline constexpr int maxHops = 5;

bool isRedirect(int httpStatus);

// The path (with its query) that the next request on 127.0.0.1:port asks for, when the
// reply to path sent location; none when location is malformed or leads anywhere else.
std::optional<QByteArray> nextPath(QByteArrayView path, QByteArrayView location, quint16 port);

} // namespace Redirect
