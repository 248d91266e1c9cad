#include "TestSupport.h"

#include <QDir>
#include <QTcpServer>

using namespace Qt::StringLiterals;

namespace TestSupport {

QString fixture(const QString &name)
{
    return QDir(QStringLiteral(VANTLE_TEST_FIXTURES)).filePath(name);
}

qint32 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

HelperConfig configIn(const QTemporaryDir &dir)
{
    HelperConfig config;
    config.dataDir = QDir(dir.path()).filePath(u"data/Vantle"_s);
    config.hostName = u"test host"_s;
    config.port = freePort();
    config.resourceDir = QDir(dir.path()).filePath(u"resources"_s);
    config.sourceRoot = QStringLiteral(VANTLE_PROJECT_ROOT);
    return config;
}

} // namespace TestSupport
