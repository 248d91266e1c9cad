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

#include <QProcess>
#include <QString>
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
