#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

// A stream of output kept in a file that is rotated by size, as supervisors and logrotate
// keep theirs: once the file holds rotateAt bytes it becomes <path>.1 (replacing the one
// before) and a new file starts. Appended bytes are copied into a bounded queue and written
// on a thread of the object's own, so that a slow or hung disk never holds up the caller.
//
// The file is opened for appending, never through a symbolic link, and only if it is a
// regular file: a link, a FIFO or a device in its place, a folder that cannot be made or
// written to, or a full disk leave the file unwritten (a full disk only for as long as it
// is full), each cause said once on standard error.
class RotatingLogFile
{
public:
    static constexpr qint64 defaultRotateAt = 1 << 20;

    explicit RotatingLogFile(const QString &path, qint64 rotateAt = defaultRotateAt);
    // Lets the thread write what is queued for a moment, then leaves it to finish by
    // itself: a hung disk never holds up the caller's quitting.
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile &) = delete;
    RotatingLogFile &operator=(const RotatingLogFile &) = delete;

    const QString &path() const { return m_path; }

    // Never waits for the disk. The thread writes at most two files' worth each tenth of a
    // second; when the queue holds more than two files' worth, whether the disk is slow or
    // the output a flood, the oldest queued bytes are lost, which the next rotations would
    // have removed from the disk anyway. The thread starts a new file there, so a gap only
    // ever lies between the two files, and once the output settles they hold what they
    // would have held had every byte been written.
    void append(QByteArrayView bytes);

    // Starts line on a line of its own, and gives a file that was left unwritten another
    // try.
    void beginSection(QByteArrayView line);

private:
    struct Shared;

    const QString m_path;
    std::shared_ptr<Shared> m_shared;
    // The last byte appended, to start a section on a line of its own.
    char m_lastByte = '\n';
};
