#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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

HelperConfig configWithoutPython(const QTemporaryDir &dir)
{
    HelperConfig config = configIn(dir);
    config.interpreterCandidates = {};
    return config;
}

ScopedEnv::ScopedEnv(const char *name, const QByteArray &value)
    : m_name(name)
    , m_old(qgetenv(name))
    , m_had(qEnvironmentVariableIsSet(name))
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        qputenv(m_name, m_old);
    else
        qunsetenv(m_name);
}

bool canMakeNetworkNamespace()
{
    return ::geteuid() == 0 && QProcess::execute(u"unshare"_s, {u"-n"_s, u"true"_s}) == 0;
}

} // namespace TestSupport

namespace TestSupport {
namespace {

constexpr unsigned overridingCapabilities
    = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool setEffective(bool keepOverrides)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    if (keepOverrides)
        data[0].effective |= data[0].permitted & overridingCapabilities;
    else
        data[0].effective &= ~overridingCapabilities;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

PermissionsEnforced::PermissionsEnforced()
    : m_dropped(geteuid() == 0 && setEffective(false))
{ }

PermissionsEnforced::~PermissionsEnforced()
{
    if (m_dropped)
        setEffective(true);
}

} // namespace TestSupport

namespace TestSupport {

FixtureServer::~FixtureServer()
{
    m_process.kill();
    m_process.waitForFinished();
}

bool FixtureServer::start(const QString &script, const QStringList &arguments)
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(u"/usr/bin/python3"_s, QStringList{fixture(script)} + arguments);
    QByteArray output;
    while (!output.contains("listening\n") && m_process.waitForReadyRead(15000))
        output += m_process.readAll();
    if (output.contains("listening\n"))
        return true;
    qWarning("%s did not start: %s", qPrintable(script),
             (output + m_process.readAll()).constData());
    return false;
}

} // namespace TestSupport
