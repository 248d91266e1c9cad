#include "ProcessCensus.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

// The installed program on a Wayland desktop: the real helper, a native Wayland client, under
// a headless weston that the test starts on a runtime folder of its own.

namespace {

const QString socketName = u"wayland-vantle-test"_s;

// The helper's smallest content; its window, with the decoration Qt draws, is larger.
constexpr QSize minimumContent(440, 460);

// Where the helper's window is on a screenshot: the dark area on the white desktop, if it
// has the helper's green text in it.
QRect drawnWindow(const QImage &shot)
{
    if (shot.isNull() || shot.pixel(0, 0) != qRgb(255, 255, 255))
        return {};
    QRect dark;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) < 50)
                dark |= QRect(x, y, 1, 1);
    int green = 0;
    for (int y = dark.top(); y <= dark.bottom(); ++y)
        for (int x = dark.left(); x <= dark.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            green += qGreen(pixel) > 150 && qRed(pixel) < qGreen(pixel) && qBlue(pixel) < 150;
        }
    return green > 500 ? dark : QRect();
}

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void drawsItsWindow();
    void secondLaunchHandsOver();
    void cleanupTestCase();

private:
    QProcessEnvironment clientEnvironment() const;
    void startHelper(QProcess &helper, bool traceProtocol) const;
    QImage screenshot() const;

    QTemporaryDir m_dir;
    QString m_runtime;
    QProcess m_weston;
    QProcess m_helper;
};

void TestWayland::initTestCase()
{
    // The helper opens port 7421 and clears it first; in a namespace of its own it meets
    // nothing of the machine's.
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QVERIFY(m_dir.isValid());
    m_runtime = m_dir.filePath(u"runtime"_s);
    QVERIFY(QDir().mkpath(m_runtime));
    QVERIFY(
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // A plain white desktop without a panel, so that everything dark on it is the helper.
    QFile config(m_dir.filePath(u"weston.ini"_s));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("[shell]\nbackground-color=0xffffffff\npanel-position=none\n");
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_RUNTIME_DIR"_s, m_runtime);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.remove(u"DISPLAY"_s);
    m_weston.setProcessEnvironment(environment);
    m_weston.setProcessChannelMode(QProcess::MergedChannels);
    // --debug lets a client other than weston's own take screenshots.
    m_weston.start(u"weston"_s,
                   {u"--backend=headless-backend.so"_s, u"--use-pixman"_s, u"--width=800"_s,
                    u"--height=700"_s, u"--socket="_s + socketName, u"--idle-time=0"_s,
                    u"--debug"_s, u"--config="_s + config.fileName()});
    QVERIFY2(m_weston.waitForStarted(), qPrintable(m_weston.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(QDir(m_runtime).filePath(socketName)),
                              m_weston.readAll().constData(), 10000);

    startHelper(m_helper, true);
    QVERIFY(m_helper.waitForStarted());
}

QProcessEnvironment TestWayland::clientEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_RUNTIME_DIR"_s, m_runtime);
    environment.insert(u"WAYLAND_DISPLAY"_s, socketName);
    environment.remove(u"DISPLAY"_s);
    return environment;
}

// The helper as a Wayland client, with its own home and folders, and no way to reach a
// DNS-SD daemon.
void TestWayland::startHelper(QProcess &helper, bool traceProtocol) const
{
    QProcessEnvironment environment = clientEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
    if (traceProtocol)
        environment.insert(u"WAYLAND_DEBUG"_s, u"1"_s);
    environment.insert(u"HOME"_s, m_dir.filePath(u"home"_s));
    environment.insert(u"XDG_DATA_HOME"_s, m_dir.filePath(u"data"_s));
    environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, u"unix:path=/nonexistent/vantle-test-bus"_s);
    helper.setProcessEnvironment(environment);
    helper.start(u"unshare"_s,
                 TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE), m_runtime));
}

QImage TestWayland::screenshot() const
{
    QTemporaryDir folder;
    QProcess shooter;
    shooter.setProcessEnvironment(clientEnvironment());
    shooter.setWorkingDirectory(folder.path());
    shooter.start(u"weston-screenshooter"_s, {});
    if (!shooter.waitForFinished(10000) || shooter.exitCode() != 0)
        return {};
    const QStringList shots = QDir(folder.path()).entryList({u"*.png"_s}, QDir::Files);
    return shots.isEmpty() ? QImage() : QImage(folder.filePath(shots.first()));
}

void TestWayland::drawsItsWindow()
{
    // Timed by the clock: taking and reading a screenshot is no short step.
    QRect window;
    QVERIFY(
        QTest::qWaitFor([&] { return !(window = drawnWindow(screenshot())).isEmpty(); }, 20000));
    QVERIFY2(window.width() >= minimumContent.width() && window.height() >= minimumContent.height(),
             qPrintable(u"%1x%2"_s.arg(window.width()).arg(window.height())));

    // It speaks Wayland itself (no X11 in between), under the name of its desktop entry,
    // which is how the desktop finds the window's icon and menu entry.
    const QByteArray protocol = m_helper.readAllStandardError();
    QVERIFY(protocol.contains(".set_app_id(\"vantle-helper\")"));
}

void TestWayland::secondLaunchHandsOver()
{
    QCOMPARE(m_helper.state(), QProcess::Running);
    QProcess second;
    startHelper(second, false);
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY2(second.exitCode() == 0, second.readAllStandardError().right(4000).constData());

    QCOMPARE(m_helper.state(), QProcess::Running);
    const QByteArray home = "HOME=" + QFile::encodeName(m_dir.filePath(u"home"_s));
    QCOMPARE(ProcessCensus::withEnvironmentEntry(home, QStringLiteral(VANTLE_HELPER_EXECUTABLE)),
             QList<qint64>{m_helper.processId()});
}

void TestWayland::cleanupTestCase()
{
    // The collector outlives the helper by design; it is ended here, once it is found.
    const QString root = m_dir.filePath(u"data/Vantle"_s);
    qint64 collector = 0;
    const bool found = m_helper.state() != QProcess::NotRunning
        && QTest::qWaitFor([&] { return (collector = ProcessCensus::collectorFor(root)) > 0; },
                           15000);
    m_helper.terminate();
    m_helper.waitForFinished(10000);
    if (found)
        ::kill(pid_t(collector), SIGTERM);
    m_weston.terminate();
    m_weston.waitForFinished(10000);
}

QTEST_GUILESS_MAIN(TestWayland)
#include "tst_wayland.moc"
