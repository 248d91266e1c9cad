#include "desktop/Accessibility.h"
#include "desktop/Activation.h"
#include "desktop/StatusIcon.h"
#include "desktop/Supervision.h"
#include "desktop/TrayWatch.h"
#include "shell/QuitSignals.h"
#include "shell/SingleInstance.h"
#include "shell/VantleHelperApp.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

QtMessageHandler previousHandler = nullptr;
QByteArray displayProblem;

// Without a usable display Qt aborts with a page of advice. While the application object is
// made, the platform plugin's complaints are kept back and, if it gives up, told in one line.
void startupMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool fromPlatform = qstrncmp(context.category, "qt.qpa", 6) == 0;
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "vantle-helper: cannot open a display%s%s\n",
                     displayProblem.isEmpty() ? "" : ": ", displayProblem.constData());
        std::fflush(stderr);
        ::_exit(EXIT_FAILURE);
    }
    if (fromPlatform) {
        if (displayProblem.isEmpty())
            displayProblem = message.simplified().toLocal8Bit();
        return;
    }
    previousHandler(type, context, message);
}

// The soft limit of open descriptors is 1024 for the sake of programs that still use
// select(); this one does not, and raises it to the hard limit, as desktop programs do, so
// that a burst of connections or files does not keep it from starting the collector.
void raiseDescriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(u"VantleHelper"_s);
    QApplication::setDesktopFileName(u"vantle-helper"_s);

    raiseDescriptorLimit();
    const QByteArray activationToken = Activation::launchToken();
    previousHandler = qInstallMessageHandler(startupMessages);
    QApplication application(argc, argv);
    qInstallMessageHandler(previousHandler);

    // Without a private folder to meet in, another user could take the lock or the socket
    // and so decide whether the helper runs; it runs unguarded instead.
    QString unguarded;
    std::optional<SingleInstance> instance;
    if (const std::optional<QString> folder = SingleInstance::userFolder(&unguarded))
        instance.emplace(*folder);
    else
        std::fprintf(stderr, "vantle-helper: running without the single instance guard: %s\n",
                     qPrintable(unguarded));
    switch (instance ? instance->claim(activationToken) : SingleInstance::Claim::Running) {
    case SingleInstance::Claim::Running:
        break;
    case SingleInstance::Claim::HandedOver:
        return EXIT_SUCCESS;
    case SingleInstance::Claim::NoAnswer:
        std::fputs("vantle-helper: already running, but it did not answer\n", stderr);
        return EXIT_FAILURE;
    }

    // Closing the window leaves the helper running; only Ctrl+Q and the signals end it.
    application.setQuitOnLastWindowClosed(false);
    application.setWindowIcon(QIcon::fromTheme(u"vantle-helper"_s));
    VantleHelperApp::applyDarkAppearance(application);
    Accessibility::install();

    VantleHelperApp shell;
    if (instance)
        QObject::connect(&*instance, &SingleInstance::activationRequested, &shell,
                         &VantleHelperApp::showWindow);
    QObject::connect(&shell, &VantleHelperApp::quitRequested, &application,
                     &QCoreApplication::quit);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &application,
                     &QCoreApplication::quit);

    shell.showWindow();

    // Watches the collector for whoever closed the window, with or without a tray.
    Supervision supervision(shell.model(), [&shell] { return shell.isWindowShown(); });
    QObject::connect(&supervision, &Supervision::showRequested, &shell,
                     &VantleHelperApp::showWindow);

    // The dock icon's counterpart, once the desktop shows a tray, which may come up after
    // the helper. It is made after the first window, whose content builds the model.
    std::unique_ptr<StatusIcon> statusIcon;
    TrayWatch trayWatch;
    QObject::connect(&trayWatch, &TrayWatch::trayAppeared, &application, [&] {
        // Qt registers an icon again by itself with each watcher that takes over.
        if (statusIcon)
            return;
        statusIcon
            = std::make_unique<StatusIcon>(shell.model(), QCoreApplication::applicationFilePath());
        QObject::connect(statusIcon.get(), &StatusIcon::showRequested, &shell,
                         [&shell] { shell.showWindow(); });
        QObject::connect(statusIcon.get(), &StatusIcon::quitRequested, &application,
                         &QCoreApplication::quit);
        statusIcon->addSupervisionOptions(supervision.options());
        statusIcon->show();
    });
    const int exitCode = application.exec();
    // The last ZIP code may still be on its way to a slow disk, and the model waits for it
    // when it goes. The next launch must not hand over to a helper that has stopped
    // showing windows: the lock and the socket go first.
    instance.reset();
    return exitCode;
}
