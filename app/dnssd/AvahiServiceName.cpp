#include "dnssd/AvahiServiceName.h"

#include "rules/TextRules.h"

namespace AvahiServiceName {

QByteArray fitted(const QString &name)
{
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= maxBytes)
        return utf8;
    const qsizetype cut = TextRules::clustersWithinUtf8(name, maxBytes);
    if (cut > 0)
        return name.left(cut).toUtf8();
    // Without ICU, or when the first cluster alone is too long, cut between code points.
    qsizetype end = maxBytes;
    while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80)
        --end;
    utf8.truncate(end);
    return utf8;
}

} // namespace AvahiServiceName
