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

// Whether this process may make network namespaces (root, and unshare works): the tests
// that run the real program on the fixed port run it in one.
bool canMakeNetworkNamespace();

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
