#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <linux/capability.h>
#include <pwd.h>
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

QStringList ownMachine(const QString &program, const QString &runtime, const QString &setup,
                       const QStringList &arguments)
{
    // /run is the machine's: the user's runtime folder there is made, not found.
    static const QString script = uR"(ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run \
&& mkdir -m 0755 /run/user \
&& { [ -z "$1" ] || { mkdir -m 0700 /run/user/$(id -u) && mount --bind "$1" /run/user/$(id -u); }; } \
&& eval "$2" && shift 2 && exec "$0" "$@")"_s;
    return QStringList{u"-n"_s,
                       u"-m"_s,
                       u"--propagation"_s,
                       u"private"_s,
                       u"sh"_s,
                       u"-c"_s,
                       script,
                       program,
                       runtime,
                       setup.isEmpty() ? u"true"_s : setup}
    + arguments;
}

QStringList sameMachineAs(qint64 pid, const QString &program)
{
    return {u"-t"_s, QString::number(pid), u"-n"_s, u"-m"_s, program};
}

QString accountWithHome(const QTemporaryDir &dir, const QString &home)
{
    const passwd *self = ::getpwuid(::geteuid());
    if (!self)
        return {};
    QFile file(dir.filePath(u"passwd"_s));
    const QByteArray entry = QByteArray(self->pw_name) + ":x:" + QByteArray::number(self->pw_uid)
        + ':' + QByteArray::number(self->pw_gid) + "::" + QFile::encodeName(home) + ':'
        + QByteArray(self->pw_shell) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size())
        return {};
    return u"mount --bind '%1' /etc/passwd"_s.arg(file.fileName());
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
