#pragma once

#include <QByteArray>
#include <QString>

namespace HostName {

// The name the computer shows to people: the first non-empty of the pretty host name
// and the host name, else "this Mac".
QString choose(const QString &prettyName, const QString &hostName);

// The last PRETTY_HOSTNAME of machine-info text: shell-like assignments as systemd reads
// and writes them (quotes, backslash escapes, comments, continued lines).
QString prettyNameFromMachineInfo(const QByteArray &machineInfo);

// The computer's name as the helper shows and announces it: the pretty name from the
// machine-info file, else the host name.
QString localized(const QString &machineInfoPath = QStringLiteral("/etc/machine-info"));

} // namespace HostName
