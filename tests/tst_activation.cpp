/*
 * Tests how a launch's startup id reaches the window of an already running instance.
 * Activation::startupTime and Activation::removeMessage are checked on fixed inputs, and
 * SingleInstance is checked for carrying a token from a second claimant to the first. An
 * end-to-end case runs the helper executable again through unshare with DESKTOP_STARTUP_ID set. It
 * then expects this process's restored window to carry that id and its time, to request
 * activation, and to end the startup feedback. RootObserver checks all of this from a separate X
 * connection.
 */
#include "DesktopSession.h"
#include "ProcessCensus.h"
#include "TestSupport.h"
#include "desktop/Activation.h"
#include "model/HelperModel.h"
#include "shell/SingleInstance.h"
#include "shell/VantleHelperApp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A second client of the X server that sees what a window manager and a launcher see:
// the messages sent to the root window, and the windows' properties.
class RootObserver
{
public:
    RootObserver()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        // xcb_connect with a null display name uses DISPLAY, and the first screen's root window is
        // the one watched.
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // Activation and startup-info client messages are sent to the root with the substructure
        // masks, so selecting SubstructureNotify is what lets this connection receive them;
        // PropertyChange covers the root's own properties.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        // Flushed at once so the mask is in effect before the test makes anything send messages.
        xcb_flush(m_connection);
    }
    ~RootObserver() { xcb_disconnect(m_connection); }
    RootObserver(const RootObserver &) = delete;
    RootObserver &operator=(const RootObserver &) = delete;

    bool isConnected() const { return !xcb_connection_has_error(m_connection); }

    xcb_atom_t atom(const char *name)
    {
        // A blocking round trip with only_if_exists set to 0, so the atom is created if missing; a
        // failed reply yields XCB_ATOM_NONE.
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, const char *name)
    {
        // Reads up to 1024 four-byte units of any type; a missing property or a failed request
        // gives an empty array.
        auto *reply = xcb_get_property_reply(m_connection,
                                             xcb_get_property(m_connection, 0, window, atom(name),
                                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                             nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    // Reads what has arrived: activation requests and startup notification messages.
    void collect()
    {
        const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
        const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
        const xcb_atom_t more = atom("_NET_STARTUP_INFO");
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            // The top bit marks events delivered through SendEvent, which is how these messages
            // arrive, so it is masked off before comparing.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == active)
                    activations << Activation{message->window, message->data.data32[1]};
                if (message->type == begin)
                    m_pending.clear();
                if (message->type == begin || message->type == more) {
                    // Each piece carries 20 bytes, and a message ends at its first zero byte. For
                    // example, a 25-character text plus its zero arrives as a 20-byte BEGIN piece
                    // with no zero, then a MORE piece whose zero at index 5 completes it.
                    const QByteArray piece(reinterpret_cast<const char *>(message->data.data8), 20);
                    const qsizetype end = piece.indexOf('\0');
                    m_pending += end < 0 ? piece : piece.left(end);
                    if (end >= 0)
                        startupMessages << m_pending;
                }
            }
            // xcb hands each event over in malloc'd memory that the caller must free.
            std::free(event);
        }
    }

    struct Activation
    {
        xcb_window_t window;
        quint32 time;
    };
    // Activations and startupMessages accumulate across collect() calls and are never cleared.
    QList<Activation> activations;
    QList<QByteArray> startupMessages;

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    // Holds the text gathered so far for a message whose terminating zero has not arrived yet.
    QByteArray m_pending;
};

} // namespace

class TestActivation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void startupTime_data();
    void startupTime();
    void removeMessage_data();
    void removeMessage();
    void tokenTravelsToTheRunningInstance();
    void secondLaunchHandsItsStartupIdToTheWindow_data();
    void secondLaunchHandsItsStartupIdToTheWindow();

private:
    QTemporaryDir m_dir;
};

void TestActivation::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Points the system bus at a path that does not exist, so no connection made during these
    // tests reaches the machine's real bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

void TestActivation::startupTime_data()
{
    QTest::addColumn<QByteArray>("startupId");
    QTest::addColumn<quint32>("time");
    QTest::newRow("launcher's id") << QByteArray("kwin-1234-5-host_TIME87654321") << 87654321u;
    // Digits after _TIME count only when they end the id, so a suffix after them yields 0.
    QTest::newRow("time in the middle") << QByteArray("a_TIME12_b") << 0u;
    QTest::newRow("no time") << QByteArray("gnome-shell-42") << 0u;
    QTest::newRow("largest time") << QByteArray("x_TIME4294967295") << 4294967295u;
    // One past the largest 32-bit value does not fit a quint32 and gives 0 rather than a wrapped
    // number.
    QTest::newRow("past 32 bits") << QByteArray("x_TIME4294967296") << 0u;
    QTest::newRow("empty") << QByteArray() << 0u;
}

void TestActivation::startupTime()
{
    QFETCH(QByteArray, startupId);
    QFETCH(quint32, time);
    QCOMPARE(Activation::startupTime(startupId), time);
}

void TestActivation::removeMessage_data()
{
    QTest::addColumn<QByteArray>("startupId");
    QTest::addColumn<QByteArray>("message");
    // Sent with the terminating zero.
    QTest::newRow("plain") << QByteArray("id_TIME1")
                           << QByteArray("remove: ID=\"id_TIME1\"") + '\0';
    // Quote and backslash each get a backslash in front, while the space is kept inside the
    // quotes.
    QTest::newRow("space, quote, backslash")
        << QByteArray("a b\"c\\d") << QByteArray("remove: ID=\"a b\\\"c\\\\d\"") + '\0';
}

void TestActivation::removeMessage()
{
    QFETCH(QByteArray, startupId);
    QFETCH(QByteArray, message);
    QCOMPARE(Activation::removeMessage(startupId), message);
}

void TestActivation::tokenTravelsToTheRunningInstance()
{
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    // The first claimant of the runtime folder becomes the running instance; the spy must exist
    // before the second claim so the emitted signal is caught.
    QCOMPARE(first.claim(), SingleInstance::Claim::Running);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    SingleInstance second(runtime.path());
    // The token given to the second claim must arrive unchanged as the first argument of
    // activationRequested.
    QCOMPARE(second.claim("launcher-17_TIME99"), SingleInstance::Claim::HandedOver);
    QVERIFY(activations.wait());
    QCOMPARE(activations.count(), 1);
    QCOMPARE(activations.first().first().toByteArray(), QByteArray("launcher-17_TIME99"));
}

void TestActivation::secondLaunchHandsItsStartupIdToTheWindow_data()
{
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QByteArray>("startupId");
    // Ends in _TIME4242, which the test later expects as the window's user time and the
    // activation's timestamp.
    const QByteArray launcher = "launcher-5-host-vantle-helper_TIME4242";
    QTest::newRow("window minimised") << false << launcher;
    QTest::newRow("window closed") << true << launcher;
    // As long as the running instance takes a launch's request to be.
    QTest::newRow("longest startup id")
        << false << QByteArray(4095 - launcher.size(), 'x') + launcher;
}

void TestActivation::secondLaunchHandsItsStartupIdToTheWindow()
{
    QFETCH(bool, closed);
    QFETCH(QByteArray, startupId);
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the second launch a machine of its own");
    RootObserver observer;
    QVERIFY(observer.isConnected());

    // The running helper: this process, wired as the program wires itself.
    QTemporaryDir runtime;
    VantleHelperApp shell(
        [this] { return std::make_unique<HelperModel>(TestSupport::configWithoutPython(m_dir)); });
    SingleInstance instance(runtime.path());
    QCOMPARE(instance.claim(), SingleInstance::Claim::Running);
    // Each handed-over activation reopens the window, in both the closed and the minimised rows.
    connect(&instance, &SingleInstance::activationRequested, &shell, &VantleHelperApp::showWindow);
    shell.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
    if (closed)
        shell.window()->close();
    else
        shell.window()->showMinimized();

    // The launcher starts the program again with a startup id.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_RUNTIME_DIR"_s, u"/run/user/%1"_s.arg(::geteuid()));
    // HOME points at the test's temporary folder so the second launch does not read the user's own
    // files.
    environment.insert(u"HOME"_s, m_dir.path());
    environment.insert(u"DESKTOP_STARTUP_ID"_s, QString::fromLatin1(startupId));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    QSignalSpy finished(&second, &QProcess::finished);
    // unshare runs the helper with the arguments TestSupport::ownMachine builds from the
    // executable and this runtime folder.
    second.start(u"unshare"_s,
                 TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE), runtime.path()));
    QVERIFY(finished.wait(15000));
    // An exit code of 0 is expected once the second launch has handed its request over.
    QCOMPARE(second.exitCode(), 0);

    // QTRY is needed because the request reaches this process through its event loop only after
    // the child has exited.
    QTRY_VERIFY(shell.window()->isVisible() && !shell.window()->isMinimized());
    const auto window = xcb_window_t(shell.window()->winId());
    QTRY_COMPARE(observer.property(window, "_NET_STARTUP_ID"), startupId);
    quint32 userTime = 0;
    // _NET_WM_USER_TIME is a 32-bit cardinal read in host byte order; it must equal the 4242 taken
    // from the id's _TIME suffix.
    std::memcpy(&userTime, observer.property(window, "_NET_WM_USER_TIME").constData(), 4);
    QCOMPARE(userTime, 4242u);

    // Asked to be active with the time of the user's launch, and the launch's busy
    // feedback ended.
    QTRY_VERIFY((observer.collect(), !observer.startupMessages.isEmpty()));
    // collect() strips the terminating zero, so no trailing zero is expected here; none of the
    // rows' ids contains a quote or backslash that would need escaping.
    QCOMPARE(observer.startupMessages.last(), "remove: ID=\"" + startupId + '"');
    // Other activation requests may appear on the root as well, so the search looks for one naming
    // this window with time 4242.
    const auto fromLaunch = std::find_if(observer.activations.cbegin(), observer.activations.cend(),
                                         [window](const RootObserver::Activation &a) {
                                             return a.window == window && a.time == 4242;
                                         });
    QVERIFY(fromLaunch != observer.activations.cend());
}

VANTLE_DESKTOP_TEST_MAIN(TestActivation, DesktopSession::Accessibility::Off)
#include "tst_activation.moc"
