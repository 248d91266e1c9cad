#pragma once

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
    explicit ZipSaver(QString path, QObject *parent = nullptr);
    // Waits for the save under way and makes the one still waiting: the last code typed
    // before the program ends is on the disk.
    ~ZipSaver() override;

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

    const QString m_path;
    QThread m_thread;
    // Lives in m_thread; the saves run as its queued calls, one after another.
    std::unique_ptr<QObject> m_worker;
    bool m_busy = false;
    std::optional<QString> m_waiting;
};
