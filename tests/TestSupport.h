#pragma once

// Whether this build runs under AddressSanitizer, whose quarantine keeps freed memory:
// memory figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_ASAN 1
#endif
#endif
#ifndef VANTLE_ASAN
#define VANTLE_ASAN 0
#endif

#include "model/HelperConfig.h"

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

// A fixture file under tests/fixtures.
QString fixture(const QString &name);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
qint32 freePort();

// A configuration that keeps the model inside dir, on a free port, with a fixed host name.
HelperConfig configIn(const QTemporaryDir &dir);

// The same without any interpreter: start() ends at once with "no python3" and
// launches nothing.
HelperConfig configWithoutPython(const QTemporaryDir &dir);

// The same with /usr/bin/python3 as its interpreter: start() runs the stand-in collector.
HelperConfig configWithPython(const QTemporaryDir &dir);

// The same whose collector is the fixture script, run by /usr/bin/python3.
HelperConfig configWithCollector(const QTemporaryDir &dir, const QString &fixture);

// A whole HTTP/1.1 reply with a JSON body of its stated length, closing after it.
QByteArray httpReply(int status, const QByteArray &body);

// Writes bytes as the whole of the file at path; false when it could not.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &bytes);

// Whether this process may make network namespaces (root, and unshare works): the tests
// that run the real program on the fixed port run it in one.
bool canMakeNetworkNamespace();

// A collector left over from an earlier run, as the port clean-up knows one: by default a
// listener that takes its port as its last argument, copied as collect.py into dir, which
// is opened to every user so that another uid can run it too. It runs as
// python3 <it> --serve <port>.
QString leftoverCollector(const QTemporaryDir &dir,
                          const QString &fixture = QStringLiteral("collector_listener.py"));

// The environment of the real program run by a test: the offscreen platform, a home, data
// and runtime folder in dir (the runtime folder closed to others), and a system bus that
// is not there.
QProcessEnvironment helperEnvironment(const QTemporaryDir &dir);

// Starts command (program first) with its channels merged and waits for its first output,
// which a listener writes once it listens.
bool startListening(QProcess &process, const QStringList &command);

// The arguments for "unshare" that start program as a launch on a machine of its own: a
// network namespace (the collector's port 7421 and the port clean-up see nothing of this
// machine's) and a mount namespace with a /run of its own, in which runtime (a folder of
// the test, closed to others) is the user's runtime folder /run/user/<uid>; with an
// empty runtime the user has none. setup, if any, is a shell command run there first as
// root (to mount something, or to put another account database in place).
QStringList ownMachine(const QString &program, const QString &runtime, const QString &setup = {},
                       const QStringList &arguments = {});

// The arguments for "nsenter" that start program as another launch on the machine that
// the running process pid was started on by ownMachine().
QStringList sameMachineAs(qint64 pid, const QString &program);

// An account database in dir that gives this process's user the given home, for setup:
// the command that puts it in place of /etc/passwd.
QString accountWithHome(const QTemporaryDir &dir, const QString &home);

} // namespace TestSupport

namespace TestSupport {

// A server of tests/fixtures run by Debian's python3 (whose packages the fixtures import),
// killed when it goes out of scope.
class FixtureServer
{
public:
    FixtureServer() = default;
    ~FixtureServer();
    FixtureServer(const FixtureServer &) = delete;
    FixtureServer &operator=(const FixtureServer &) = delete;

    // Starts the script and waits until it prints that it listens. False, with its output
    // printed, when it does not.
    bool start(const QString &script, const QStringList &arguments);

private:
    QProcess m_process;
};

} // namespace TestSupport

namespace TestSupport {

// Sets an environment variable, or removes it (a null value), for one scope.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace TestSupport

namespace TestSupport {

// While alive, file permissions bind this process even when it runs as root (CI does):
// the capabilities that override them are dropped from the effective set and come
// back at destruction.
class PermissionsEnforced
{
public:
    PermissionsEnforced();
    ~PermissionsEnforced();
    PermissionsEnforced(const PermissionsEnforced &) = delete;
    PermissionsEnforced &operator=(const PermissionsEnforced &) = delete;

private:
    bool m_dropped = false;
};

} // namespace TestSupport

namespace TestSupport {

// A 64 KiB tmpfs mounted on an existing folder while alive (root only), so that a test can
// fill it to the last block or make it read-only as a real disk would be; unmounted at
// destruction. problem() is empty when the mount is in place.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const QString &folder);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    QString problem() const { return m_problem; }
    // Writes a file until no block is left; whether the disk then said ENOSPC.
    [[nodiscard]] bool fill();
    [[nodiscard]] bool makeReadOnly();

private:
    QByteArray m_folder;
    QString m_problem;
};

} // namespace TestSupport

namespace TestSupport {

// tests/fixtures/dnssd/lab.py: two network namespaces, a private system bus and an
// avahi-daemon, with python3-zeroconf on the far side of a veth pair. The script tears
// everything down when its standard input closes, also when the test dies.
class DnssdLab
{
public:
    struct Reply
    {
        bool ok = false;
        QString data;
    };

    // Why no lab can be made here (not root, a tool or python3-zeroconf missing); empty
    // when one can.
    static QString unavailable();

    // The bus listens on unix:path=folder/bus.
    explicit DnssdLab(const QString &folder);
    ~DnssdLab();
    DnssdLab(const DnssdLab &) = delete;
    DnssdLab &operator=(const DnssdLab &) = delete;

    const Reply &ready() const { return m_ready; }

    // Runs one command; the event loop keeps turning meanwhile, so Avahi's callbacks run.
    Reply command(const QStringList &words, int timeoutMs = 30000);

    // The resolved _vantle._tcp instances, after seconds or once every expected name is seen.
    QJsonArray browse(double seconds, const QStringList &expected = {});

private:
    Reply readReply(int timeoutMs);

    QProcess m_process;
    Reply m_ready;
};

} // namespace TestSupport
