#include "DesktopSession.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>

#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace DesktopSession {

bool enter(int argc, char *argv[], Accessibility accessibility)
{
    if (qEnvironmentVariableIsSet("VANTLE_DESKTOP_SESSION"))
        return true;
    const QByteArray session = QFile::encodeName(TestSupport::fixture(u"desktop/session.py"_s));
    std::vector<char *> arguments;
    arguments.push_back(const_cast<char *>("/usr/bin/python3"));
    arguments.push_back(const_cast<char *>(session.constData()));
    if (accessibility == Accessibility::On)
        arguments.push_back(const_cast<char *>("--a11y"));
    arguments.push_back(const_cast<char *>("--"));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(arguments.front(), arguments.data());
    std::perror("cannot start the desktop session");
    return false;
}

QJsonValue run(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(u"/usr/bin/python3"_s,
                  QStringList{TestSupport::fixture(u"desktop/"_s + script)} + arguments);
    if (!finished.wait(30000)) {
        process.kill();
        process.waitForFinished();
    }
    const QByteArray errors = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed:\n%s\n", qPrintable(script),
                     qPrintable(arguments.join(u' ')), errors.constData());
        return QJsonValue::Undefined;
    }
    QJsonParseError error;
    const QJsonDocument document
        = QJsonDocument::fromJson("[" + process.readAllStandardOutput() + "]", &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return QJsonValue::Undefined;
    return document.array().first();
}

} // namespace DesktopSession
