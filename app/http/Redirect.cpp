#include "http/Redirect.h"

#include <QUrl>

using namespace Qt::StringLiterals;

namespace Redirect {

bool isRedirect(int httpStatus)
{
    switch (httpStatus) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

std::optional<QByteArray> nextPath(QByteArrayView path, QByteArrayView location, quint16 port)
{
    const QUrl reference = QUrl::fromEncoded(location.toByteArray(), QUrl::StrictMode);
    if (!reference.isValid())
        return std::nullopt;
    const QUrl target
        = QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(port) + path.toByteArray())
              .resolved(reference);
    // port(80) makes a target with no explicit port count as 80, so such a target matches only
    // when the collector's port is 80.
    if (!target.isValid() || target.scheme() != u"http"_s || target.host() != u"127.0.0.1"_s
        || target.port(80) != port)
        return std::nullopt;
    // Fully encoded, the path can hold no space or line break to break the request line.
    QByteArray next = target.path(QUrl::FullyEncoded).toLatin1();
    if (next.isEmpty())
        next = "/";
    if (target.hasQuery())
        next += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    return next;
}

} // namespace Redirect
