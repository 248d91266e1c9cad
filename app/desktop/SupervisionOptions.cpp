#include "desktop/SupervisionOptions.h"

#include "system/UserFolders.h"

using namespace Qt::StringLiterals;

namespace {

const QString notifyKey = u"notifyWhenFeedStops"_s;
const QString restartKey = u"restartCollector"_s;

} // namespace

SupervisionOptions::SupervisionOptions(const QString &file, QObject *parent)
    : QObject(parent)
    , m_settings(file.isEmpty() ? defaultFile() : file, QSettings::IniFormat)
    , m_notify(m_settings.value(notifyKey, true).toBool())
    , m_restart(m_settings.value(restartKey, false).toBool())
{ }

SupervisionOptions::~SupervisionOptions() = default;

QString SupervisionOptions::defaultFile()
{
    return UserFolders::configHome() + u"/vantle-helper/settings.ini"_s;
}

void SupervisionOptions::setNotifyWhenFeedStops(bool on)
{
    if (on == m_notify)
        return;
    m_notify = on;
    keep(notifyKey, on);
    Q_EMIT notifyWhenFeedStopsChanged(on);
}

void SupervisionOptions::setRestartCollector(bool on)
{
    if (on == m_restart)
        return;
    m_restart = on;
    keep(restartKey, on);
    Q_EMIT restartCollectorChanged(on);
}

void SupervisionOptions::keep(const QString &key, bool on)
{
    m_settings.setValue(key, on);
    // Written now rather than at quit: a helper ended by a signal or a logout keeps the
    // choice all the same. A file that cannot be written leaves the choice for this run.
    m_settings.sync();
}
