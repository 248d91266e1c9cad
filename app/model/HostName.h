#pragma once

#include <QString>

namespace HostName {

// The name the computer shows to people: the first non-empty of the pretty host name
// and the host name, else "this Mac".
QString choose(const QString &prettyName, const QString &hostName);

// PRETTY_HOSTNAME from machine-info text (the systemd format: shell-style assignments).
QString prettyNameFromMachineInfo(const QByteArray &machineInfo);

// The computer's name as the helper shows and announces it.
QString localized();

} // namespace HostName
