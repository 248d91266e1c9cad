/*
 * Starts the helper: it raises the descriptor limit, takes the activation token before the
 * application object exists, and builds that object under a handler that turns a failed display
 * into one line. HelperStartup then either leaves the event loop to run, or exits when another
 * instance took over or did not answer.
 */
#include "desktop/Activation.h"
#include "system/DescriptorLimit.h"
#include "shell/HelperStartup.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

QtMessageHandler previousHandler = nullptr;
QByteArray displayProblem;

// Without a usable display Qt aborts with a page of advice. While the application object is
// made, the platform plugin's complaints are kept back and, if it gives up, told in one line.
void startupMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Any message whose category starts with qt.qpa counts as the platform plugin's.
    const bool fromPlatform = qstrncmp(context.category, "qt.qpa", 6) == 0;
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "vantle-helper: cannot open a display%s%s\n",
                     displayProblem.isEmpty() ? "" : ": ", displayProblem.constData());
        // Flushed by hand because _exit skips stdio's cleanup.
        std::fflush(stderr);
        ::_exit(EXIT_FAILURE);
    }
    if (fromPlatform) {
        // Only the first complaint is kept for the fatal line.
        if (displayProblem.isEmpty())
            displayProblem = message.simplified().toLocal8Bit();
        return;
    }
    previousHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(u"VantleHelper"_s);
    QApplication::setDesktopFileName(u"vantle-helper"_s);

    DescriptorLimit::raise();
    const QByteArray activationToken = Activation::launchToken();
    previousHandler = qInstallMessageHandler(startupMessages);
    QApplication application(argc, argv);
    // The previous handler is restored as soon as the application object exists, so later messages
    // go their usual way.
    qInstallMessageHandler(previousHandler);

    HelperStartup startup(application);
    switch (startup.start(activationToken)) {
    case HelperStartup::Outcome::Running:
        break;
    case HelperStartup::Outcome::HandedOver:
        return EXIT_SUCCESS;
    case HelperStartup::Outcome::NoAnswer:
        std::fputs("vantle-helper: already running, but it did not answer\n", stderr);
        return EXIT_FAILURE;
    }
    return application.exec();
}
