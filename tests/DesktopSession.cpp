/*
 * Helpers for tests that need a desktop. enter re-executes the test under the session fixture, run
 * executes other fixture scripts and reads back one JSON value, and windowShows asks the X server
 * directly whether a process's window is mapped and drawn. trayWatcher and statusItemsOf both go
 * through run with sni.py, so each call starts a fresh Python process under the same 30 s limit.
 */
#include "DesktopSession.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace DesktopSession {

bool enter(int argc, char *argv[], Accessibility accessibility)
{
    // With the variable set, the process is taken to be inside the session already and goes on to
    // its tests instead of being executed again.
    if (qEnvironmentVariableIsSet("VANTLE_DESKTOP_SESSION"))
        return true;
    const QByteArray session = QFile::encodeName(TestSupport::fixture(u"desktop/session.py"_s));
    std::vector<char *> arguments;
    arguments.push_back(const_cast<char *>("/usr/bin/python3"));
    arguments.push_back(const_cast<char *>(session.constData()));
    if (accessibility == Accessibility::On)
        arguments.push_back(const_cast<char *>("--a11y"));
    // The test's own arguments, its program path first, follow the separator, so a test run as
    // "test -v2" becomes python3 session.py [--a11y] -- test -v2.
    arguments.push_back(const_cast<char *>("--"));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    // execv needs a null-terminated array; the strings stay valid because session and argv outlive
    // the call, and on success nothing after it runs.
    arguments.push_back(nullptr);
    ::execv(arguments.front(), arguments.data());
    // Reached only when execv itself failed.
    std::perror("cannot start the desktop session");
    return false;
}

QJsonValue run(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Waiting on the spy spins this process's event loop, so a script that talks back to this
    // process can be answered while it runs.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(u"/usr/bin/python3"_s,
                  QStringList{TestSupport::fixture(u"desktop/"_s + script)} + arguments);
    // After 30 s the script is killed; its crash exit then takes the failure path below.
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
    // Wrapping the output in brackets lets any single JSON value, a bare number or string
    // included, parse as an array; no value or more than one gives Undefined.
    const QJsonDocument document
        = QJsonDocument::fromJson("[" + process.readAllStandardOutput() + "]", &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return QJsonValue::Undefined;
    return document.array().first();
}

bool windowShows(qint64 pid, QRgb colour)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
    if (xcb_connection_has_error(connection))
        return false;
    // Only the first screen's root and its direct children are searched, so the window must be a
    // top-level child of that root.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const QByteArray pidName = "_NET_WM_PID";
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> pidAtom(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, uint16_t(pidName.size()), pidName.constData()), nullptr),
        &std::free);
    const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr), &std::free);
    if (!pidAtom || !tree)
        return false;
    const xcb_window_t *windows = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
            xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 0, windows[i], pidAtom->atom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr),
            &std::free);
        // _NET_WM_PID is read as one 32-bit CARDINAL; windows without it, or of another process,
        // are skipped.
        if (!property || xcb_get_property_value_length(property.get()) != 4
            || *static_cast<const quint32 *>(xcb_get_property_value(property.get())) != pid)
            continue;
        const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, windows[i]), nullptr),
            &std::free);
        // An unmapped window has no contents to read, so it is skipped before the image request.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        // One pixel at (1, 1), in Z-pixmap format with all planes.
        const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
            xcb_get_image_reply(
                connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, windows[i], 1, 1, 1, 1, ~0u),
                nullptr),
            &std::free);
        if (image && xcb_get_image_data_length(image.get()) >= 4) {
            quint32 pixel = 0;
            std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
            // Only the low 24 bits are compared, so any alpha or padding byte in the pixel is
            // ignored.
            if ((pixel & 0xffffff) == (colour & 0xffffff))
                return true;
        }
    }
    return false;
}

qint64 trayWatcher()
{
    // An Undefined result from a failed script converts to 0, the same as no watcher.
    return run(u"sni.py"_s, {u"watcher"_s}).toInteger();
}

QStringList statusItemsOf(qint64 pid)
{
    QStringList items;
    const QJsonArray all = run(u"sni.py"_s, {u"items"_s}).toArray();
    // Entries of other processes are dropped; each match contributes its item string.
    for (const QJsonValue &entry : all)
        if (entry[u"pid"_s].toInteger() == pid)
            items << entry[u"item"_s].toString();
    return items;
}

} // namespace DesktopSession
