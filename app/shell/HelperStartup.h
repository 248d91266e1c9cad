#pragma once

#include "shell/VantleHelperApp.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QApplication;
class QuitSignals;
class SingleInstance;
class StatusIcon;
class Supervision;
class TrayWatch;

// The helper's start once its QApplication is made, in one place, so that what is measured
// of it is what runs: the single-instance claim, the window, and the watch for a tray.
// Whatever it sets up lives as long as this object.
class HelperStartup : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Running, // this process runs the helper; the event loop is next
        HandedOver, // another helper runs and was asked to show its window
        NoAnswer, // another helper holds the claim but did not answer
    };

    explicit HelperStartup(QApplication &application, VantleHelperApp::ModelFactory makeModel = {},
                           QObject *parent = nullptr);
    // Gives up the single-instance claim before anything else goes: the model may still
    // wait a few seconds for the last ZIP code to reach a slow disk, and a launch meanwhile
    // must not hand over to a helper that no longer shows windows.
    ~HelperStartup() override;

    // instanceFolder: where the single instance is claimed; the user's own folder unless
    // given.
    Outcome start(const QByteArray &activationToken, const QString &instanceFolder = {});

    VantleHelperApp &shell() { return m_shell; }

private:
    void showStatusIcon();

    QApplication &m_application;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<QuitSignals> m_quitSignals;
    VantleHelperApp m_shell;
    // Declared after the shell, so they go first: they refer to the shell's model.
    std::unique_ptr<Supervision> m_supervision;
    std::unique_ptr<TrayWatch> m_trayWatch;
    // Declared after the supervision, whose options its menu shows.
    std::unique_ptr<StatusIcon> m_statusIcon;
};
