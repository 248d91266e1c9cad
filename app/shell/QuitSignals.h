#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// Turns SIGINT and SIGTERM into a signal on the event loop. The handler only writes a byte
// to a socket pair (the one thing a signal handler may safely do); the loop reads it.
// Handlers, unlike a blocked signal mask, are reset in child processes at exec, so the
// collector still ends on SIGTERM.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the socket pair or the handlers could not be set up.
    bool isActive() const { return bool(m_notifier); }

Q_SIGNALS:
    void quitRequested(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
