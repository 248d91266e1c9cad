/*
 * Finds the name the computer shows to people: localized() reads /etc/machine-info,
 * prettyNameFromMachineInfo() takes its PRETTY_HOSTNAME, and choose() keeps the first non-blank of
 * that and the system host name.
 */
#include "HostName.h"

#include <QFile>
#include <QSysInfo>

using namespace Qt::StringLiterals;

namespace HostName {

QString choose(const QString &prettyName, const QString &hostName)
{
    // Whitespace-only counts as empty: prettyName "  " and hostName " box " give "box".
    for (const QString &candidate : {prettyName, hostName}) {
        const QString trimmed = candidate.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return u"this Mac"_s;
}

QString prettyNameFromMachineInfo(const QByteArray &machineInfo)
{
    static constexpr QByteArrayView key = "PRETTY_HOSTNAME=";
    // The first PRETTY_HOSTNAME line wins; with none, the result is empty.
    for (const QByteArray &raw : machineInfo.split('\n')) {
        const QByteArrayView line = QByteArrayView(raw).trimmed();
        if (!line.startsWith(key))
            continue;
        QByteArrayView value = line.sliced(key.size());
        // Values may be quoted; systemd writes names with spaces in double quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front())
            value = value.sliced(1, value.size() - 2);
        QByteArray unescaped;
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped += value[i];
        }
        return QString::fromUtf8(unescaped);
    }
    return {};
}

QString localized()
{
    QFile machineInfo(u"/etc/machine-info"_s);
    // An unreadable file leaves pretty empty, so the host name decides.
    const QString pretty = machineInfo.open(QIODevice::ReadOnly)
        ? prettyNameFromMachineInfo(machineInfo.readAll())
        : QString();
    return choose(pretty, QSysInfo::machineHostName());
}

} // namespace HostName
