#include "model/ZipSaver.h"

#include "model/WeatherFile.h"

using namespace Qt::StringLiterals;

ZipSaver::ZipSaver(QString path, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
    , m_worker(std::make_unique<QObject>())
{
    m_thread.setObjectName(u"ZIP saver"_s);
    m_worker->moveToThread(&m_thread);
}

ZipSaver::~ZipSaver()
{
    if (!m_thread.isRunning())
        return;
    if (m_waiting)
        startSave(*std::exchange(m_waiting, std::nullopt));
    // Queued behind the saves, so the thread ends once they are written.
    QMetaObject::invokeMethod(
        m_worker.get(), [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    m_thread.wait();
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
    if (!m_thread.isRunning())
        m_thread.start();
    m_busy = true;
    // The worker reaches this object only by posting to it, and the destructor waits for
    // the thread before the object goes.
    QMetaObject::invokeMethod(
        m_worker.get(),
        [this, path = m_path, code] {
            const bool written = WeatherFile::write(path, code);
            QMetaObject::invokeMethod(
                this, [this, written] { finishSave(written); }, Qt::QueuedConnection);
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
