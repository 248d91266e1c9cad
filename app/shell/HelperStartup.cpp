#include "shell/HelperStartup.h"

#include "desktop/Accessibility.h"
#include "desktop/StatusIcon.h"
#include "desktop/Supervision.h"
#include "desktop/TrayWatch.h"
#include "shell/QuitSignals.h"
#include "shell/SingleInstance.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

using namespace Qt::StringLiterals;

HelperStartup::HelperStartup(QApplication &application, VantleHelperApp::ModelFactory makeModel,
                             QObject *parent)
    : QObject(parent)
    , m_application(application)
    , m_shell(std::move(makeModel))
{ }

HelperStartup::~HelperStartup()
{
    m_instance.reset();
}

HelperStartup::Outcome HelperStartup::start(const QByteArray &activationToken,
                                            const QString &instanceFolder)
{
    // Without a private folder to meet in, another user could take the lock or the socket
    // and so decide whether the helper runs; it runs unguarded instead.
    QString unguarded;
    std::optional<QString> folder = instanceFolder;
    if (instanceFolder.isEmpty())
        folder = SingleInstance::userFolder(&unguarded);
    if (folder) {
        m_instance = std::make_unique<SingleInstance>(*folder);
        switch (m_instance->claim(activationToken)) {
        case SingleInstance::Claim::Running:
            break;
        case SingleInstance::Claim::HandedOver:
            return Outcome::HandedOver;
        case SingleInstance::Claim::NoAnswer:
            return Outcome::NoAnswer;
        }
        connect(m_instance.get(), &SingleInstance::activationRequested, &m_shell,
                &VantleHelperApp::showWindow);
    } else {
        std::fprintf(stderr, "vantle-helper: running without the single instance guard: %s\n",
                     qPrintable(unguarded));
    }

    // Closing the window leaves the helper running; only Ctrl+Q and the signals end it.
    m_application.setQuitOnLastWindowClosed(false);
    m_application.setWindowIcon(QIcon::fromTheme(u"vantle-helper"_s));
    VantleHelperApp::applyDarkAppearance(m_application);
    Accessibility::install();

    connect(&m_shell, &VantleHelperApp::quitRequested, &m_application, &QCoreApplication::quit);
    m_quitSignals = std::make_unique<QuitSignals>();
    connect(m_quitSignals.get(), &QuitSignals::quitRequested, &m_application,
            &QCoreApplication::quit);

    m_shell.showWindow();

    // Watches the collector for whoever closed the window, with or without a tray.
    m_supervision = std::make_unique<Supervision>(m_shell.model(),
                                                  [this] { return m_shell.isWindowShown(); });
    connect(m_supervision.get(), &Supervision::showRequested, &m_shell,
            &VantleHelperApp::showWindow);

    // The dock icon's counterpart, once the desktop shows a tray, which may come up after
    // the helper. It is made after the first window, whose content builds the model.
    m_trayWatch = std::make_unique<TrayWatch>();
    connect(m_trayWatch.get(), &TrayWatch::trayAppeared, this, &HelperStartup::showStatusIcon);
    return Outcome::Running;
}

void HelperStartup::showStatusIcon()
{
    // Qt registers an icon again by itself with each watcher that takes over.
    if (m_statusIcon)
        return;
    m_statusIcon
        = std::make_unique<StatusIcon>(m_shell.model(), QCoreApplication::applicationFilePath());
    connect(m_statusIcon.get(), &StatusIcon::showRequested, &m_shell,
            [this] { m_shell.showWindow(); });
    connect(m_statusIcon.get(), &StatusIcon::quitRequested, &m_application,
            &QCoreApplication::quit);
    m_statusIcon->addSupervisionOptions(m_supervision->options());
    m_statusIcon->show();
}
