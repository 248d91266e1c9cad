#pragma once

#include "rules/RestartBackoff.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class HelperModel;

// Starts again, through the model's start() as the window's button does, a collector that
// ended by itself, after a wait that grows while it keeps failing at once. An end the
// user asked for, through stop(), is left alone, and stop() also cancels a wait.
class CollectorRestarter : public QObject
{
    Q_OBJECT

public:
    explicit CollectorRestarter(HelperModel &model, QObject *parent = nullptr);
    ~CollectorRestarter() override;

    // Off, nothing restarts and a wait under way is dropped.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    bool isWaiting() const { return m_wait.isActive(); }

private:
    void modelChanged();
    void collectorEnded(int exitCode, bool asked);
    void restart();

    QPointer<HelperModel> m_model;
    bool m_enabled = false;
    RestartBackoff m_backoff;
    QTimer m_wait;
    // The collector of the current run, by its process, and how long it has run.
    qint64 m_runPid = 0;
    QElapsedTimer m_run;
};
