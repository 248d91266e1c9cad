#pragma once

#include "system/UniqueFd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QSocketNotifier>

#include <memory>

// The pipe a collector writes its output and its errors into, read on the main thread.
// Each time the pipe is readable it is read once, straight into one buffer that every
// read reuses, as large as the pipe: a collector that floods the pipe costs one read
// system call per pipe-full and no copy beyond the kernel's.
class OutputPipe : public QObject
{
    Q_OBJECT

public:
    explicit OutputPipe(QObject *parent = nullptr);
    ~OutputPipe() override;

    // False when no pipe could be made (no descriptors left).
    bool isOpen() const { return bool(m_readEnd); }
    // Given to the child as its standard output and error; close it here once the child
    // has its copy, so that the child's end is the pipe's end.
    int writeEnd() const { return m_writeEnd.get(); }
    void closeWriteEnd() { m_writeEnd = UniqueFd(); }

    // Reads what the pipe holds now, up to its end.
    void drain();

Q_SIGNALS:
    // The bytes of one read; they are valid until the slot returns.
    void received(QByteArrayView bytes);
    // Every writer has closed its end.
    void ended();

private:
    enum class Read { Data, Empty, End };
    Read readOnce();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    QByteArray m_buffer;
    // Declared last, so gone before the descriptor it watches is closed.
    std::unique_ptr<QSocketNotifier> m_notifier;
};
