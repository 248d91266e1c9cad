/*
 * Builds the scaffolding the helper's tests run on: configurations rooted in a temporary folder,
 * canned HTTP replies, and scoped changes to the environment, capabilities and mounts that undo
 * themselves in their destructors. The namespace helpers only return argument lists for unshare
 * and nsenter, so a test puts them into its own QProcess. SmallFileSystem, PermissionsEnforced and
 * DnssdLab::unavailable check the effective uid first and report or do nothing when it is not 0.
 * DnssdLab and FixtureServer drive a python3 fixture over its standard streams and wait for a line
 * it prints before the test goes on.
 */
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TestSupport {

QString fixture(const QString &name)
{
    return QDir(QStringLiteral(VANTLE_TEST_FIXTURES)).filePath(name);
}

// Port 0 lets the kernel pick an unused port; the probe closes when this returns, so the port is
// known to have been free but is not held for the caller.
qint32 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Every path lands under dir, so a test's files go away with its QTemporaryDir; only sourceRoot
// points outside, at the project tree.
HelperConfig configIn(const QTemporaryDir &dir)
{
    HelperConfig config;
    config.dataDir = QDir(dir.path()).filePath(u"data/Vantle"_s);
    config.stateDir = QDir(dir.path()).filePath(u"state/vantle-helper"_s);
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

HelperConfig configWithPython(const QTemporaryDir &dir)
{
    HelperConfig config = configIn(dir);
    config.interpreterCandidates = {u"/usr/bin/python3"_s};
    return config;
}

// The fixture is always installed under the name collect.py in the resource folder, whatever its
// own name is; QFile::copy leaves an existing collect.py in place.
HelperConfig configWithCollector(const QTemporaryDir &dir, const QString &fixtureName)
{
    HelperConfig config = configWithPython(dir);
    QDir().mkpath(config.resourceDir);
    QFile::copy(fixture(fixtureName), config.resourceDir + u"/collect.py"_s);
    return config;
}

// Content-Length counts the bytes of body; for example, the body {} gives Content-Length: 2. The
// reason phrase is always the fixed X.
QByteArray httpReply(int status, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status)
        + " X\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Truncate makes a shorter write replace a longer old file rather than overlay it; a short write
// or a failed flush both give false.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size() && file.flush();
}

// qgetenv cannot tell an unset variable from an empty one, so m_had records which case held and
// the destructor either restores the old value or removes the variable again. m_name keeps the
// pointer, not a copy, so name must stay valid for the object's life, as a string literal does.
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

// Running unshare -n true shows that the system really lets this process make a network namespace,
// which being root alone does not prove.
bool canMakeNetworkNamespace()
{
    return ::geteuid() == 0 && QProcess::execute(u"unshare"_s, {u"-n"_s, u"true"_s}) == 0;
}

// dir and the script get owner rwx and read-execute for group and others, so a process under
// another uid can enter the folder and run the script; any failed step gives an empty path.
QString leftoverCollector(const QTemporaryDir &dir, const QString &fixtureName)
{
    const QString script = QDir(dir.path()).filePath(u"collect.py"_s);
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!QFile::setPermissions(dir.path(), everyone)
        || !QFile::copy(fixture(fixtureName), script)
        || !QFile::setPermissions(script, everyone))
        return {};
    return script;
}

// The DBus address points at a path that does not exist, so the program reaches no system bus. The
// runtime folder made in dir is closed to group and others, as a folder bound onto /run/user/<uid>
// by ownMachine must be.
QProcessEnvironment helperEnvironment(const QTemporaryDir &dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.insert(u"HOME"_s, dir.filePath(u"home"_s));
    environment.insert(u"XDG_DATA_HOME"_s, dir.filePath(u"data"_s));
    environment.insert(u"XDG_RUNTIME_DIR"_s, u"/run/user/%1"_s.arg(::geteuid()));
    environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, u"unix:path=/nonexistent/vantle-test-bus"_s);
    QDir().mkpath(dir.filePath(u"home"_s));
    QDir().mkpath(dir.filePath(u"runtime"_s));
    QFile::setPermissions(dir.filePath(u"runtime"_s),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return environment;
}

// Any output at all counts as ready: this returns true once something is readable within 10
// seconds, whatever it says.
bool startListening(QProcess &process, const QStringList &command)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.value(0), command.mid(1));
    return process.waitForStarted() && process.waitForReadyRead(10000);
}

// unshare runs sh -c script with program as $0, runtime as $1, setup as $2 and the test's
// arguments after them. The script brings up loopback in the new network namespace, mounts a fresh
// tmpfs on /run, binds runtime onto /run/user/<uid> only when $1 is non-empty, evals setup, drops
// $1 and $2, and execs program with what is left.
QStringList ownMachine(const QString &program, const QString &runtime, const QString &setup,
                       const QStringList &arguments)
{
    // /run is the machine's: the user's runtime folder there is made, not found.
    static const QString script = uR"(ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run \
&& mkdir -m 0755 /run/user \
&& { [ -z "$1" ] || { mkdir -m 0700 /run/user/$(id -u) && mount --bind "$1" /run/user/$(id -u); }; } \
&& eval "$2" && shift 2 && exec "$0" "$@")"_s;
    // Private propagation keeps these mounts out of the host's mount table. An empty setup becomes
    // true so that eval always has a command.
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

// nsenter -t pid -n -m joins that process's network and mount namespaces, so program sees the same
// /run, loopback and ports as it.
QStringList sameMachineAs(qint64 pid, const QString &program)
{
    return {u"-t"_s, QString::number(pid), u"-n"_s, u"-m"_s, program};
}

// The line copies the effective user's name, uid, gid and shell, leaves the comment field empty
// and puts home in; a user tester with uid 1000 gives tester:x:1000:1000::<home>:<shell>. The path
// is single-quoted in the returned command, which is meant as ownMachine's setup, run as root
// inside the private mount namespace. An unknown user or a failed write gives an empty string.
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

// These three capabilities let root ignore mode bits and file ownership; all of them are numbered
// below 32, so they live in data[0].
constexpr unsigned overridingCapabilities
    = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// capget fills the current sets and only the effective mask changes, so dropping can be undone:
// restoring takes back only bits that are still permitted. pid 0 in the header names the calling
// thread, and Linux keeps capabilities per thread, so other threads keep theirs.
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

// Only root drops anything; m_dropped stays false otherwise or when capset fails, so the
// destructor gives back nothing it did not take.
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

// The mount covers whatever the folder holds until it is unmounted; a non-empty m_problem means no
// mount took place, and the destructor then leaves the folder alone.
SmallFileSystem::SmallFileSystem(const QString &folder)
    : m_folder(QFile::encodeName(folder))
{
    if (::geteuid() != 0)
        m_problem = u"mounting a small tmpfs needs root"_s;
    else if (::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                     "size=64k,mode=0700")
             != 0)
        m_problem = QString::fromLocal8Bit(std::strerror(errno));
}

// MNT_DETACH unmounts lazily, so it succeeds even while a file there is still open.
SmallFileSystem::~SmallFileSystem()
{
    if (m_problem.isEmpty())
        ::umount2(m_folder.constData(), MNT_DETACH);
}

// Writes 4096-byte blocks until write fails or writes nothing. errno is read before close can
// change it, and only ENOSPC counts as full, so another error such as EROFS on a read-only mount
// returns false.
bool SmallFileSystem::fill()
{
    const int filler
        = ::open((m_folder + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0)
        return false;
    const QByteArray block(4096, 'f');
    while (::write(filler, block.constData(), size_t(block.size())) > 0) { }
    const bool full = errno == ENOSPC;
    ::close(filler);
    return full;
}

// MS_REMOUNT changes the flags of the existing mount in place, so files written earlier, such as
// the filler, stay.
bool SmallFileSystem::makeReadOnly()
{
    return ::mount("tmpfs", m_folder.constData(), "tmpfs",
                   MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
        == 0;
}

// Each tool is looked up on PATH and then in /usr/sbin and /sbin, which PATH may not include; the
// first missing tool is named.
QString DnssdLab::unavailable()
{
    if (::geteuid() != 0)
        return u"needs root to make network namespaces for a private avahi-daemon"_s;
    for (const QString &tool :
         {u"ip"_s, u"unshare"_s, u"avahi-daemon"_s, u"dbus-daemon"_s, u"setpriv"_s}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()
            && QStandardPaths::findExecutable(tool, {u"/usr/sbin"_s, u"/sbin"_s}).isEmpty())
            return tool + u" is not installed"_s;
    }
    if (QProcess::execute(u"/usr/bin/python3"_s, {u"-c"_s, u"import zeroconf, dbus"_s}) != 0)
        return u"python3-zeroconf or python3-dbus is not installed"_s;
    return {};
}

// Blocks up to 30 seconds for the script's first line, which ready() then reports; the script's
// standard error passes through to the test's output.
DnssdLab::DnssdLab(const QString &folder)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(u"/usr/bin/python3"_s, {fixture(u"dnssd/lab.py"_s), folder});
    m_ready = readReply(30000);
}

// Closing standard input tells the script to tear the namespaces down; it gets 30 seconds to
// finish.
DnssdLab::~DnssdLab()
{
    m_process.closeWriteChannel();
    m_process.waitForFinished(30000);
}

// One command per line with words joined by tabs, so a word must hold no tab or newline.
DnssdLab::Reply DnssdLab::command(const QStringList &words, int timeoutMs)
{
    m_process.write(words.join(u'\t').toUtf8() + '\n');
    return readReply(timeoutMs);
}

// The timeout is the browse time plus 30 seconds, so 2.5 seconds gives 32500 ms. A failed reply's
// text is not a JSON array, so the caller then gets an empty array.
QJsonArray DnssdLab::browse(double seconds, const QStringList &expected)
{
    const Reply reply = command(QStringList{u"browse"_s, QString::number(seconds)} + expected,
                                int(seconds * 1000) + 30000);
    if (!reply.ok)
        qWarning("browse failed: %s", qPrintable(reply.data));
    return QJsonDocument::fromJson(reply.data.toUtf8()).array();
}

// QSignalSpy::wait turns the event loop until new output, the deadline or the end of the process;
// the max keeps the wait at least 1 ms. A line reading ok, or ok followed by a space and data,
// succeeds, and any other line is a failure that carries that line.
DnssdLab::Reply DnssdLab::readReply(int timeoutMs)
{
    QSignalSpy output(&m_process, &QProcess::readyReadStandardOutput);
    QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine() && !deadline.hasExpired()
           && m_process.state() != QProcess::NotRunning)
        output.wait(int(std::max<qint64>(1, deadline.remainingTime())));
    if (!m_process.canReadLine())
        return {false, u"no answer from lab.py"_s};
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    if (line == u"ok")
        return {true, {}};
    if (line.startsWith(u"ok "))
        return {true, line.sliced(3)};
    return {false, line};
}

// kill rather than a polite stop, so the server is gone at the end of each test whatever state it
// was in.
FixtureServer::~FixtureServer()
{
    m_process.kill();
    m_process.waitForFinished();
}

// Output is gathered until listening\n appears; 15 seconds of silence or the process exiting ends
// the loop, and the output collected so far is printed to show why.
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
