#include "desktop/CollectorRestarter.h"

#include "model/CollectorProcess.h"
#include "model/HelperModel.h"

#include <chrono>

CollectorRestarter::CollectorRestarter(HelperModel &model, QObject *parent)
    : QObject(parent)
    , m_model(&model)
{
    m_wait.setSingleShot(true);
    connect(&m_wait, &QTimer::timeout, this, &CollectorRestarter::restart);
    connect(&model.collector(), &CollectorProcess::ended, this,
            &CollectorRestarter::collectorEnded);
    connect(&model, &HelperModel::stopped, &m_wait, &QTimer::stop);
    connect(&model, &HelperModel::changed, this, &CollectorRestarter::modelChanged);
}

CollectorRestarter::~CollectorRestarter() = default;

void CollectorRestarter::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled)
        m_wait.stop();
}

void CollectorRestarter::modelChanged()
{
    if (!m_model || !m_model->running())
        return;
    // Started by someone else meanwhile (the window's button, or the window coming on
    // screen): nothing is left to wait for.
    m_wait.stop();
    const qint64 pid = m_model->collector().pid();
    if (pid == m_runPid)
        return;
    // A start of the user's own is a fresh beginning.
    m_runPid = pid;
    m_run.start();
    m_backoff.reset();
}

void CollectorRestarter::collectorEnded(int, bool asked)
{
    if (!m_model || asked || !m_enabled)
        return;
    // A run that began and ended before the model told of it was the user's own start,
    // and as short as runs get.
    if (m_runPid != m_model->collector().pid() || !m_run.isValid()) {
        m_backoff.reset();
        m_runPid = m_model->collector().pid();
        m_run.start();
    }
    m_wait.start(m_backoff.next(std::chrono::milliseconds(m_run.elapsed())));
}

void CollectorRestarter::restart()
{
    if (!m_model || m_model->running())
        return;
    m_model->start();
    if (m_model->running()) {
        // Ours, not the user's: the back-off goes on.
        m_runPid = m_model->collector().pid();
        m_run.start();
    }
}
