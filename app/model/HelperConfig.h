#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// Everything the helper treats as fixed. The program always runs with the defaults;
// tests build a model with their own values (a temporary data folder, another port).
struct HelperConfig
{
    qint32 port = 7421;

    // Empty: "Vantle" in the user's data folder ($XDG_DATA_HOME, ~/.local/share).
    QString dataDir;
    // Where the collector's whole output is kept. Empty: "vantle-helper" in the user's
    // state folder ($XDG_STATE_HOME, ~/.local/state).
    QString stateDir;

    // Empty: the pretty host name, else the host name, else "this Mac".
    std::optional<QString> hostName;

    QStringList interpreterCandidates{
        QStringLiteral("/opt/homebrew/bin/python3"),
        QStringLiteral("/usr/local/bin/python3"),
        QStringLiteral("/usr/bin/python3"),
    };

    // Empty: <folder of the executable>/../share/vantle-helper, the installed layout.
    QString resourceDir;
    // Root of the source tree the program was built from; collector/collect.py lies there.
    QString sourceRoot;

    QStringList lsofCandidates{
        QStringLiteral("/usr/sbin/lsof"),
        QStringLiteral("/usr/bin/lsof"),
    };

    std::chrono::milliseconds portPause{300};
    std::chrono::milliseconds lsofTimeout{5000};
    std::chrono::milliseconds healthPeriod{4000};
    // Silence after which a check fails, and the most a whole check may take.
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds healthLimit{5000};
};
