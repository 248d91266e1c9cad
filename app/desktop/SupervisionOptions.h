#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

// The user's choices of how the closed helper watches its collector, as the status icon's
// menu sets them. They are kept in a small settings file of their own, so that they hold
// across runs; nothing else of the helper is kept there.
class SupervisionOptions : public QObject
{
    Q_OBJECT

public:
    // file: the settings file; empty for vantle-helper/settings.ini in the user's
    // configuration folder.
    explicit SupervisionOptions(const QString &file = {}, QObject *parent = nullptr);
    ~SupervisionOptions() override;

    static QString defaultFile();

    // On unless turned off.
    bool notifyWhenFeedStops() const { return m_notify; }
    // Off unless turned on.
    bool restartCollector() const { return m_restart; }

    void setNotifyWhenFeedStops(bool on);
    void setRestartCollector(bool on);

Q_SIGNALS:
    void notifyWhenFeedStopsChanged(bool on);
    void restartCollectorChanged(bool on);

private:
    void keep(const QString &key, bool on);

    QSettings m_settings;
    bool m_notify = true;
    bool m_restart = false;
};
