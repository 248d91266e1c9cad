#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

// Writes weather.json on a thread of its own, so that a keystroke never waits for the
// disk: each flush can take a slow disk hundreds of milliseconds. Saves reach the disk in
// the order they were asked for. While one is under way only the newest code asked for
// since waits: on a slow disk the codes in between are skipped, and the last one is on
// disk one save after the save under way.
class ZipSaver : public QObject
{
    Q_OBJECT

public:
    // endWaitMs: how long the end waits for the saves still to be made.
    explicit ZipSaver(QString path, int endWaitMs = defaultEndWaitMs, QObject *parent = nullptr);
    // Waits for the save under way and makes the one still waiting, so that the last code
    // typed before the program ends is on the disk, but no longer than endWaitMs: a disk
    // that does not answer (a hung network home) must not keep the program from ending.
    // A save given up on is left to the end of the process, which leaves the old file.
    ~ZipSaver() override;

    // A slow disk's flushes take hundreds of milliseconds; a few seconds are beyond any
    // that still works.
    static constexpr int defaultEndWaitMs = 3000;

    void save(const QString &code);

    // Whether a save is under way or waiting.
    bool isBusy() const { return m_busy; }

Q_SIGNALS:
    // A save is over; written tells whether the file holds its code (a full disk or a
    // read-only folder keep the old file).
    void saved(bool written);

private:
    void startSave(const QString &code);
    void finishSave(bool written);

    // What the writer reaches this object through; owner is cleared, under the mutex,
    // when this object goes without waiting for the writer.
    struct Link
    {
        QMutex mutex;
        ZipSaver *owner = nullptr;
    };

    const QString m_path;
    const int m_endWaitMs;
    std::shared_ptr<Link> m_link;
    std::unique_ptr<QThread> m_thread;
    // Lives in m_thread; the saves run as its queued calls, one after another.
    std::unique_ptr<QObject> m_worker;
    bool m_busy = false;
    std::optional<QString> m_waiting;
};
