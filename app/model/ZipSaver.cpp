#include "model/ZipSaver.h"

#include "model/WeatherFile.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

using namespace Qt::StringLiterals;

ZipSaver::ZipSaver(QString path, int endWaitMs, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
    , m_endWaitMs(endWaitMs)
    , m_link(std::make_shared<Link>())
    , m_thread(std::make_unique<QThread>())
    , m_worker(std::make_unique<QObject>())
{
    m_link->owner = this;
    m_thread->setObjectName(u"ZIP saver"_s);
    m_worker->moveToThread(m_thread.get());
}

ZipSaver::~ZipSaver()
{
    if (!m_thread->isRunning())
        return;
    if (m_waiting)
        startSave(*std::exchange(m_waiting, std::nullopt));
    // Queued behind the saves, so the thread ends once they are written.
    QMetaObject::invokeMethod(
        m_worker.get(), [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    if (m_thread->wait(QDeadlineTimer(m_endWaitMs)))
        return;

    {
        const QMutexLocker lock(&m_link->mutex);
        m_link->owner = nullptr;
    }
    qWarning("ZIP code not saved: the disk did not finish writing %s within %d ms",
             qPrintable(m_path), m_endWaitMs);
    // A thread destroyed while it runs takes the process down, and one stuck in the
    // kernel cannot be stopped: the writer and its worker are left to the end of the
    // process, which ends them. Its file has no name until its content is on the disk,
    // so the old file stays whole.
    [[maybe_unused]] QObject *leftWorker = m_worker.release();
    [[maybe_unused]] QThread *leftThread = m_thread.release();
}

void ZipSaver::save(const QString &code)
{
    if (m_busy) {
        m_waiting = code;
        return;
    }
    startSave(code);
}

void ZipSaver::startSave(const QString &code)
{
    if (!m_thread->isRunning())
        m_thread->start();
    m_busy = true;
    // The worker reaches this object only through the link, which the destructor cuts
    // when it stops waiting for the thread.
    QMetaObject::invokeMethod(
        m_worker.get(),
        [link = m_link, path = m_path, code] {
            const bool written = WeatherFile::write(path, code);
            const QMutexLocker lock(&link->mutex);
            // Posting is safe while the lock keeps the owner from going; an event posted
            // to it goes with it, undelivered.
            if (ZipSaver *owner = link->owner)
                QMetaObject::invokeMethod(
                    owner, [owner, written] { owner->finishSave(written); },
                    Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ZipSaver::finishSave(bool written)
{
    m_busy = false;
    // The waiting code goes out before anyone hears of this one, so that a save asked for
    // from a connected slot queues behind it.
    if (m_waiting)
        startSave(*std::exchange(m_waiting, std::nullopt));
    Q_EMIT saved(written);
}
