#include "ProcessCensus.h"
#include "TestSupport.h"
#include "model/HelperModel.h"
#include "model/WeatherFile.h"
#include "shell/SingleInstance.h"
#include "shell/VantleHelperApp.h"
#include "window/HelperView.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLocalSocket>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>

#include <QScopeGuard>

#include <algorithm>
#include <csignal>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

HelperView *viewOf(const QWidget *window)
{
    return window ? window->findChild<HelperView *>() : nullptr;
}

// The helper on a machine of its own (TestSupport::ownMachine), whose runtime folder is
// the test's runtime.
void startIsolatedHelper(QProcess &helper, const QTemporaryDir &dir)
{
    helper.setProcessEnvironment(TestSupport::helperEnvironment(dir));
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(u"unshare"_s,
                 TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                         dir.filePath(u"runtime"_s)));
}

// A folder of the given path owned by nobody and open to all, as another user would leave it.
bool plantForeignFolder(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && QDir().mkpath(path)
        && ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0
        && ::chmod(QFile::encodeName(path).constData(), 0777) == 0;
}

// The sockets this process has open.
int openSockets()
{
    int count = 0;
    for (QDirIterator it(u"/proc/self/fd"_s, QDir::System); it.hasNext();) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(it.next());
        count += ::readlink(path.constData(), target, sizeof target - 1) > 0
            && std::string_view(target).starts_with("socket:");
    }
    return count;
}

void killIfRunning(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
}

// The environment a launch brings from where it was started, on a machine whose user's
// home is home: a session on the desktop, a login shell (su -, ssh -X), nearly nothing
// (cron), or XDG variables that are wrong in the ways they are found wrong.
QProcessEnvironment launchEnvironment(const QString &kind, const QTemporaryDir &dir,
                                      const QString &home)
{
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    // What the test run itself needs (the sanitizers' settings), and a display.
    for (const QString &name :
         {u"PATH"_s, u"ASAN_OPTIONS"_s, u"LSAN_OPTIONS"_s, u"UBSAN_OPTIONS"_s})
        if (outer.contains(name))
            environment.insert(name, outer.value(name));
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, u"unix:path=/nonexistent/vantle-test-bus"_s);
    // With no usable runtime folder Qt falls back to $TMPDIR/runtime-<user>, which anyone
    // can make first (the test plants it).
    environment.insert(u"TMPDIR"_s, dir.filePath(u"tmp"_s));
    if (kind == u"bare")
        return environment;
    environment.insert(u"HOME"_s, home);
    if (kind == u"desktop") {
        environment.insert(u"XDG_RUNTIME_DIR"_s, u"/run/user/%1"_s.arg(::geteuid()));
    } else if (kind == u"relative") {
        environment.insert(u"XDG_RUNTIME_DIR"_s, u"runtime"_s);
        environment.insert(u"XDG_DATA_HOME"_s, u"data"_s);
        environment.insert(u"XDG_CACHE_HOME"_s, u"cache"_s);
    } else if (kind == u"foreign") {
        environment.insert(u"XDG_RUNTIME_DIR"_s, dir.filePath(u"others"_s));
        environment.insert(u"XDG_CACHE_HOME"_s, dir.filePath(u"cache"_s));
    }
    return environment;
}

} // namespace

class TestShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void modelBuiltOnceForEveryWindow();
    void minimumSizeHolds();
    void darkUnderALightDesktop();
    void reshownWindowStartsNothingWhileRunning();
    void matchesReference();
    void ctrlQAsksToQuit();
    void singleInstanceHandsOver();
    void secondLaunchHandsOverAndExits();
    void handOverRequestsOfAnySize_data();
    void handOverRequestsOfAnySize();
    void oversizedRequestIsRefused();
    void idleCrowdIsCutOff_data();
    void idleCrowdIsCutOff();
    void oneInstanceWhateverTheLaunch_data();
    void oneInstanceWhateverTheLaunch();
    void runsUnguardedWithoutAPrivateFolder();
    void quitLeavesCollectorRunning_data();
    void quitLeavesCollectorRunning();
    void launchAfterQuitDuringAHungSaveRuns();
    void crowdOnTheSocket_data();
    void crowdOnTheSocket();
    void noDisplayIsOneLine();
    void runWrapperRunsAsInvokingUser_data();
    void runWrapperRunsAsInvokingUser();

private:
    QTemporaryDir m_dir;
};

void TestShell::initTestCase()
{
    QVERIFY(m_dir.isValid());
    VantleHelperApp::applyDarkAppearance(*qApp);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

void TestShell::modelBuiltOnceForEveryWindow()
{
    QTemporaryDir dir;
    int built = 0;
    VantleHelperApp shell([&] {
        ++built;
        return std::make_unique<HelperModel>(TestSupport::configWithoutPython(dir));
    });
    QCOMPARE(built, 0); // the shell alone builds nothing

    shell.showWindow();
    QCOMPARE(built, 1);
    HelperModel *first = &shell.model();
    QCOMPARE(viewOf(shell.window())->model(), first);

    for (int round = 0; round < 5; ++round) {
        const QPointer<QWidget> previous = shell.window();
        previous->close();
        shell.showWindow();
        QVERIFY(shell.window()->isVisible());
        QCOMPARE(viewOf(shell.window())->model(), first);
    }
    QCOMPARE(built, 1);
    QCOMPARE(&shell.model(), first);
}

void TestShell::minimumSizeHolds()
{
    QTemporaryDir dir;
    VantleHelperApp shell(
        [&] { return std::make_unique<HelperModel>(TestSupport::configWithoutPython(dir)); });
    shell.showWindow();
    QWidget *window = shell.window();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QVERIFY(window->minimumWidth() >= 440);
    QVERIFY(window->minimumHeight() >= 460);
    QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    window->resize(200, 200);
    QTRY_VERIFY(window->width() >= 440 && window->height() >= 460);

    // At the narrowest the wrapped lines get every line they need.
    window->resize(window->minimumSize());
    QTRY_COMPARE(window->size(), window->minimumSize());
    for (const QString &name : {u"description"_s, u"instruction"_s}) {
        const auto *label = window->findChild<QLabel *>(name);
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
    }

    // A usage report that takes more lines makes the window taller, never the rows thinner.
    shell.model().setUsageLine(u"GROK 40% left "_s.repeated(40));
    const auto *usage = window->findChild<QLabel *>(u"usageLine"_s);
    QTRY_VERIFY(usage->height() > usage->fontMetrics().lineSpacing() * 3);
    QTRY_COMPARE(viewOf(window)->height(), viewOf(window)->heightForWidth(window->width()));
    QVERIFY(window->minimumHeight() >= viewOf(window)->height());

    // Larger is fine; the column then stands in the middle, as tall as its content.
    window->resize(900, 900);
    QTRY_COMPARE(window->size(), QSize(900, 900));
    const HelperView *view = viewOf(window);
    QCOMPARE(view->width(), 900);
    QCOMPARE(view->height(), view->heightForWidth(900));
    QVERIFY(qAbs(view->y() - (900 - view->y() - view->height())) <= 1);
}

void TestShell::reshownWindowStartsNothingWhileRunning()
{
    QTemporaryDir dir;
    VantleHelperApp shell(
        [&] { return std::make_unique<HelperModel>(TestSupport::configWithoutPython(dir)); });
    shell.showWindow();
    HelperModel &model = shell.model();
    // Shown while stopped: start() ran after the first frame and found no interpreter.
    QTRY_COMPARE(model.status(), u"no python3"_s);

    model.setRunning(true);
    model.setStatus(u"serving :7421"_s);
    shell.window()->close();
    QCOMPARE(model.status(), u"serving :7421"_s);
    shell.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
    QCOMPARE(model.status(), u"serving :7421"_s);
    QVERIFY(model.running());
}

namespace {

// The window as the reference image shows it: a running collector, a known host and
// reports, no ZIP code yet, at the window's minimum size.
std::unique_ptr<VantleHelperApp> shellForReference(const QTemporaryDir &dir)
{
    HelperConfig config = TestSupport::configWithoutPython(dir);
    config.port = 7421; // shown only: the model is running, so nothing touches the port
    config.hostName = u"Living-room Mac mini"_s;
    auto shell = std::make_unique<VantleHelperApp>(
        [config] { return std::make_unique<HelperModel>(config); });
    HelperModel &model = shell->model();
    model.setRunning(true);
    model.setHealth(u"up"_s);
    model.setStatus(u"serving :7421  12 sess"_s);
    model.setUsageLine(u"GROK 82%  CLAUDE 64%  CHATGPT 91%"_s);
    model.setLog(u"serving on 0.0.0.0:7421\n"
                 "GET /health 200\nGET /feed 200\nweather: zip not set\nGET /health 200\n"_s);
    shell->showWindow();
    QWidget *window = shell->window();
    window->resize(window->minimumSize());
    return shell;
}

QString referenceImage()
{
    return QStringLiteral(VANTLE_REFERENCE_DIR) + u"/helper-window.png"_s;
}

// Antialiasing and glyph rasterisation may shift an edge by a shade; a wrong colour, a
// moved row, another size or weight of type or a missing glow changes far more.
constexpr int channelTolerance = 8;

// Where image differs from reference within area: the differing pixels, and a map of
// them (red) over a dimmed copy of the image.
qsizetype differingPixels(const QImage &image, const QImage &reference, const QRect &area,
                          QImage *map = nullptr)
{
    if (map) {
        *map = image.copy();
        QPainter dim(map);
        dim.fillRect(map->rect(), QColor(0, 0, 0, 160));
    }
    qsizetype differing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = reference.pixel(x, y);
            if (qAbs(qRed(a) - qRed(b)) > channelTolerance
                || qAbs(qGreen(a) - qGreen(b)) > channelTolerance
                || qAbs(qBlue(a) - qBlue(b)) > channelTolerance) {
                ++differing;
                if (map)
                    map->setPixel(x, y, qRgb(255, 0, 0));
            }
        }
    }
    return differing;
}

} // namespace

void TestShell::matchesReference()
{
    QTemporaryDir dir;
    const std::unique_ptr<VantleHelperApp> shell = shellForReference(dir);
    QWidget *window = shell->window();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The log lays its text out on the next frame.
    QTest::qWait(100);
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);

    const QString folder = QStringLiteral(VANTLE_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(image.save(folder + u"/helper-window.png"_s));
    if (qEnvironmentVariableIsSet("VANTLE_UPDATE_REFERENCE")) {
        QVERIFY(image.save(referenceImage()));
        QSKIP("reference image rewritten; look at it before committing it");
    }

    const QImage reference = QImage(referenceImage()).convertToFormat(QImage::Format_RGB32);
    QVERIFY2(!reference.isNull(), qPrintable(referenceImage()));
    QCOMPARE(image.size(), reference.size());
    QImage map;
    const qsizetype differing = differingPixels(image, reference, image.rect(), &map);
    // A few glyph edges at most.
    const qsizetype allowed = image.width() * image.height() / 2000;
    if (differing > allowed)
        map.save(folder + u"/helper-window-differences.png"_s);
    QVERIFY2(differing <= allowed,
             qPrintable(u"%1 pixels differ from %2 (at most %3 may); see %4"_s.arg(differing)
                            .arg(referenceImage())
                            .arg(allowed)
                            .arg(folder + u"/helper-window-differences.png"_s)));
}

// The program itself, on a desktop whose palette is light (the palette Qt's platforms
// give when no theme says otherwise: light grey buttons, white fields), shows its dark
// one. The program is seen as a person would see it: on the screen of Qt's VNC platform.
void TestShell::darkUnderALightDesktop()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QTemporaryDir dir;
    const QString frame = dir.filePath(u"frame.ppm"_s);
    QProcessEnvironment environment = TestSupport::helperEnvironment(dir);
    // The port is in the helper's own namespace.
    environment.insert(u"QT_QPA_PLATFORM"_s, u"vnc:size=440x520:port=5900"_s);
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Seen once the window has come on screen and started the collector.
    helper.start(
        u"unshare"_s,
        TestSupport::ownMachine(u"sh"_s, dir.filePath(u"runtime"_s), {},
                                {u"-c"_s,
                                 u"\"$0\" & helper=$!; /usr/bin/python3 \"$1\" 5900 \"$2\" 2;"
                                 " seen=$?; kill $helper; wait $helper; exit $seen"_s,
                                 QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                 TestSupport::fixture(u"vnc_frame.py"_s), frame}));
    QVERIFY(helper.waitForFinished(40000));
    const qint64 collector = ProcessCensus::collectorFor(dir.filePath(u"data/Vantle"_s));
    if (collector > 0)
        ::kill(pid_t(collector), SIGTERM);
    QCOMPARE(helper.exitCode(), 0);

    const QImage screen = QImage(frame).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!screen.isNull());
    qsizetype title = 0;
    qsizetype light = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            const QRgb pixel = screen.pixel(x, y);
            const int low = qMin(qRed(pixel), qMin(qGreen(pixel), qBlue(pixel)));
            const int high = qMax(qRed(pixel), qMax(qGreen(pixel), qBlue(pixel)));
            // The title's bright green, (0.49, 1.0, 0.42).
            title += qAbs(qRed(pixel) - 125) < 8 && qGreen(pixel) > 247
                && qAbs(qBlue(pixel) - 107) < 8;
            // The face of a button or a field in the light palette; on the dark one
            // only the edges of the button's light title are this light.
            light += low > 200 && high - low < 16;
        }
    }
    QVERIFY2(title > 0, "the window was not on the screen");
    QVERIFY2(light < 1000, qPrintable(u"%1 light grey pixels on the screen"_s.arg(light)));
}

void TestShell::ctrlQAsksToQuit()
{
    QTemporaryDir dir;
    VantleHelperApp shell(
        [&] { return std::make_unique<HelperModel>(TestSupport::configWithoutPython(dir)); });
    shell.showWindow();
    QVERIFY(QTest::qWaitForWindowActive(shell.window()));
    QSignalSpy quit(&shell, &VantleHelperApp::quitRequested);

    // Also while the ZIP field has the keyboard.
    QWidget *field = shell.window()->findChild<QWidget *>(u"zipField"_s);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quit.count(), 1);
    // Closing the window is not quitting.
    shell.window()->close();
    QCOMPARE(quit.count(), 1);
}

void TestShell::singleInstanceHandsOver()
{
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Running);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    SingleInstance second(runtime.path());
    QCOMPARE(second.claim(), SingleInstance::Claim::HandedOver);
    QVERIFY(activations.wait());
    QCOMPARE(activations.count(), 1);
}

void TestShell::handOverRequestsOfAnySize_data()
{
    QTest::addColumn<int>("tokenSize");
    QTest::addColumn<bool>("tokenArrives"); // else the window is asked for without it
    QTest::newRow("no token") << 0 << true;
    QTest::newRow("launcher's token") << 60 << true;
    QTest::newRow("one byte short of the limit") << 4094 << true;
    QTest::newRow("request as long as the limit") << 4095 << true;
    QTest::newRow("far past the limit") << 100000 << false;
}

// A later launch always gets the window shown, and the running instance keeps no
// connection of it, whatever the size of the launch's token.
void TestShell::handOverRequestsOfAnySize()
{
    QFETCH(int, tokenSize);
    QFETCH(bool, tokenArrives);
    QByteArray token(tokenSize, 'x');
    for (int i = 0; i < tokenSize; i += 97)
        token[i] = char('a' + i % 26);

    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Running);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    const int sockets = openSockets();

    SingleInstance second(runtime.path());
    QCOMPARE(second.claim(token), SingleInstance::Claim::HandedOver);
    QVERIFY(activations.wait());
    QCOMPARE(activations.count(), 1);
    QCOMPARE(activations.first().first().toByteArray(), tokenArrives ? token : QByteArray());
    QTRY_COMPARE(openSockets(), sockets);
}

// A peer that talks on and on is cut off, and nothing of it is kept.
void TestShell::oversizedRequestIsRefused()
{
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Running);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    const int sockets = openSockets();
    {
        QLocalSocket peer;
        QSignalSpy cutOff(&peer, &QLocalSocket::disconnected);
        peer.connectToServer(first.socketPath());
        QVERIFY(peer.waitForConnected());
        peer.write("s" + QByteArray(1 << 20, 'x'));
        QVERIFY(cutOff.wait());
    }
    QTRY_COMPARE(openSockets(), sockets);
    QCOMPARE(activations.count(), 0);
}

void TestShell::idleCrowdIsCutOff_data()
{
    QTest::addColumn<int>("spareDescriptors"); // while the crowd comes; 0: as many as allowed
    QTest::newRow("descriptors to spare") << 0;
    QTest::newRow("no descriptors to spare") << 3;
}

// Peers that connect and never send anything are let go, however few descriptors are
// left to take them with, and a later launch still gets the window shown.
void TestShell::idleCrowdIsCutOff()
{
    QFETCH(int, spareDescriptors);
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Running);
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    const int sockets = openSockets();

    QProcess crowd;
    crowd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    crowd.start(u"/usr/bin/python3"_s,
                {TestSupport::fixture(u"socket_crowd.py"_s), first.socketPath(), u"300"_s});
    QVERIFY(crowd.waitForStarted());
    const auto endCrowd = qScopeGuard([&crowd] {
        crowd.kill();
        crowd.waitForFinished();
    });
    rlimit usual = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &usual), 0);
    const auto restoreLimit = qScopeGuard([&usual] { ::setrlimit(RLIMIT_NOFILE, &usual); });
    if (spareDescriptors > 0) {
        const ProcessCensus::Descriptors open = ProcessCensus::openDescriptors();
        // The limit bounds the descriptors' numbers and a new one takes the lowest free
        // number: a few above the count of those open leaves about that few.
        rlimit scarce = usual;
        scarce.rlim_cur = rlim_t(open.sockets + open.others + spareDescriptors);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    }
    QSignalSpy reported(&crowd, &QProcess::readyReadStandardOutput);
    QVERIFY(reported.wait(60000));
    qInfo("%s", crowd.readAllStandardOutput().trimmed().constData());
    ::setrlimit(RLIMIT_NOFILE, &usual);

    // The crowd still holds its ends.
    QTRY_COMPARE_WITH_TIMEOUT(openSockets(), sockets, 10000);
    QCOMPARE(activations.count(), 0);
    SingleInstance second(runtime.path());
    QCOMPARE(second.claim(), SingleInstance::Claim::HandedOver);
    QVERIFY(activations.wait());
    QCOMPARE(activations.count(), 1);
}

void TestShell::secondLaunchHandsOverAndExits()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QTemporaryDir dir;
    QProcess first;
    startIsolatedHelper(first, dir);
    QVERIFY(first.waitForStarted());
    const QString socket = dir.filePath(u"runtime/vantle-helper.socket"_s);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);

    QProcess second;
    second.setProcessEnvironment(TestSupport::helperEnvironment(dir));
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(
        u"nsenter"_s,
        TestSupport::sameMachineAs(first.processId(), QStringLiteral(VANTLE_HELPER_EXECUTABLE)));
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    // The first helper's collector outlives it; it is ended here.
    qint64 collector = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (collector = ProcessCensus::collectorFor(dir.filePath(u"data/Vantle"_s))) > 0, 15000);
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
    ::kill(pid_t(collector), SIGTERM);
}

void TestShell::oneInstanceWhateverTheLaunch_data()
{
    QTest::addColumn<bool>("runtime"); // whether the user has a runtime folder
    QTest::addColumn<int>("homeLength"); // of the account's home; 0: the test's own
    QTest::addColumn<QString>("first"); // launchEnvironment() of each launch
    QTest::addColumn<QString>("second");

    QTest::newRow("desktop, then su -") << true << 0 << u"desktop"_s << u"su -"_s;
    QTest::newRow("su -, then desktop") << true << 0 << u"su -"_s << u"desktop"_s;
    QTest::newRow("desktop, then a bare environment") << true << 0 << u"desktop"_s << u"bare"_s;
    QTest::newRow("relative XDG folders, then desktop")
        << true << 0 << u"relative"_s << u"desktop"_s;
    QTest::newRow("another user's runtime folder, then desktop")
        << true << 0 << u"foreign"_s << u"desktop"_s;
    QTest::newRow("no runtime folder, a cache folder elsewhere, then su -")
        << false << 0 << u"foreign"_s << u"su -"_s;
    // The socket's path in the cache folder is longer than a socket address holds.
    QTest::newRow("no runtime folder, long home") << false << 80 << u"su -"_s << u"bare"_s;
}

// Two launches on one machine, from different working directories and with the
// environments of different ways of starting a program: the second hands over to the
// first, whose collector keeps serving from its absolute data folder.
void TestShell::oneInstanceWhateverTheLaunch()
{
    QFETCH(bool, runtime);
    QFETCH(int, homeLength);
    QFETCH(QString, first);
    QFETCH(QString, second);
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helpers a machine of their own (they open port 7421) and "
              "to plant another user's folder");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString home = dir.filePath(u"home"_s);
    if (homeLength > 0)
        home = dir.filePath(QString(homeLength - dir.path().size() - 1, u'h'));
    QCOMPARE_GE(home.size(), homeLength);
    QVERIFY(QDir().mkpath(home));
    const passwd *self = ::getpwuid(::geteuid());
    QVERIFY(self);
    QVERIFY(plantForeignFolder(
        dir.filePath(u"tmp/runtime-"_s + QString::fromLocal8Bit(self->pw_name))));
    QVERIFY(plantForeignFolder(dir.filePath(u"others"_s)));
    QVERIFY(QDir().mkpath(dir.filePath(u"runtime"_s)));
    QVERIFY(QFile::setPermissions(dir.filePath(u"runtime"_s),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString account = TestSupport::accountWithHome(dir, home);
    QVERIFY(!account.isEmpty());
    for (const QString &name : {u"a"_s, u"b"_s})
        QVERIFY(QDir().mkpath(dir.filePath(name)));

    QProcess firstLaunch;
    firstLaunch.setProcessEnvironment(launchEnvironment(first, dir, home));
    firstLaunch.setWorkingDirectory(dir.filePath(u"a"_s));
    firstLaunch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    firstLaunch.start(u"unshare"_s,
                      TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                              runtime ? dir.filePath(u"runtime"_s) : QString(),
                                              account));
    QVERIFY(firstLaunch.waitForStarted());
    qint64 collector = 0;
    QProcess secondLaunch;
    const auto endAll = qScopeGuard([&] {
        killIfRunning(secondLaunch.processId());
        killIfRunning(firstLaunch.processId());
        secondLaunch.waitForFinished();
        firstLaunch.waitForFinished();
        killIfRunning(collector);
    });
    const QString rootPath = home + u"/.local/share/Vantle"_s;
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(rootPath)) > 0, 15000);
    QCOMPARE(QFile::symLinkTarget(u"/proc/%1/cwd"_s.arg(collector)), rootPath);

    secondLaunch.setProcessEnvironment(launchEnvironment(second, dir, home));
    secondLaunch.setWorkingDirectory(dir.filePath(u"b"_s));
    secondLaunch.setProcessChannelMode(QProcess::ForwardedChannels);
    secondLaunch.start(u"nsenter"_s,
                       TestSupport::sameMachineAs(firstLaunch.processId(),
                                                  QStringLiteral(VANTLE_HELPER_EXECUTABLE)));
    QVERIFY(secondLaunch.waitForFinished(15000));
    QCOMPARE(secondLaunch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(secondLaunch.exitCode(), 0);
    QCOMPARE(firstLaunch.state(), QProcess::Running);
    QVERIFY2(ProcessCensus::isAlive(collector),
             "the second launch ended the first one's collector");
    QCOMPARE(ProcessCensus::collectorFor(rootPath), collector);
}

// Where the user has no runtime folder and the cache folder sits on a file system that
// ignores chmod (vfat, some network shares), nothing can keep other users out of the
// meeting place: the helper runs all the same, without the guard, and says so once.
void TestShell::runsUnguardedWithoutAPrivateFolder()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a machine of its own (it opens port 7421) and "
              "to mount a file system there");
    QVERIFY2(!QStandardPaths::findExecutable(u"bindfs"_s).isEmpty(),
             "bindfs is missing (scripts/install-deps installs it)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString home = dir.filePath(u"home"_s);
    for (const QString &folder : {u"/.cache"_s, u"/disk"_s})
        QVERIFY(QDir().mkpath(home + folder));
    const QString bindfsPid = dir.filePath(u"bindfs.pid"_s);
    const QString account = TestSupport::accountWithHome(dir, home);
    QVERIFY(!account.isEmpty());
    const QString setup = account
        + u" && { bindfs -f --perms=a+rX --chmod-ignore '%1/disk' '%1/.cache' & echo $! > '%2'; }"
          " && until mountpoint -q '%1/.cache'; do sleep 0.05; done"_s.arg(home, bindfsPid);

    QProcess helper;
    helper.setProcessEnvironment(launchEnvironment(u"su -"_s, dir, home));
    helper.start(
        u"unshare"_s,
        TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE), QString(), setup));
    qint64 collector = 0;
    const auto endAll = qScopeGuard([&] {
        killIfRunning(helper.processId());
        helper.waitForFinished();
        killIfRunning(collector);
        QFile pid(bindfsPid);
        if (pid.open(QIODevice::ReadOnly))
            killIfRunning(pid.readAll().trimmed().toLongLong());
    });
    QVERIFY(helper.waitForStarted());
    const QString root = home + u"/.local/share/Vantle"_s;
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(root)) > 0
                                 || helper.state() == QProcess::NotRunning,
                             15000);
    QVERIFY2(helper.state() == QProcess::Running, "the helper ended without a private folder");
    QVERIFY(collector > 0);
    // As the helper sees it, its folder there is open to all, whatever it did.
    const QFileInfo folder(
        u"/proc/%1/root%2/.cache/vantle-helper"_s.arg(helper.processId()).arg(home));
    QVERIFY(folder.isDir());
    QVERIFY(folder.permissions() & QFile::ReadOther);

    helper.terminate();
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitCode(), 0);
    QByteArrayList said = helper.readAllStandardError().split('\n');
    said.removeIf([](const QByteArray &line) { return !line.startsWith("vantle-helper:"); });
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().contains("single instance"), said.first().constData());
}

void TestShell::quitLeavesCollectorRunning_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestShell::quitLeavesCollectorRunning()
{
    QFETCH(int, signalNumber);
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QTemporaryDir dir;
    QProcess helper;
    startIsolatedHelper(helper, dir);
    QVERIFY(helper.waitForStarted());

    // The window came on screen and started the real collector.
    const QString root = dir.filePath(u"data/Vantle"_s);
    qint64 collector = 0;
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(root)) > 0, 15000);

    ::kill(pid_t(helper.processId()), signalNumber);
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);

    const bool survived = ProcessCensus::isAlive(collector);
    ::kill(pid_t(collector), SIGTERM);
    QVERIFY2(survived, "quitting the helper ended its collector");
}

namespace {

// The keyboard at the screen of a helper on the vnc platform: vnc_keys.py, run on the
// helper's machine, connected for as long as this lives.
class ScreenKeyboard
{
public:
    ScreenKeyboard() = default;
    ~ScreenKeyboard()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    ScreenKeyboard(const ScreenKeyboard &) = delete;
    ScreenKeyboard &operator=(const ScreenKeyboard &) = delete;

    bool connectTo(qint64 pid)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(u"nsenter"_s,
                        TestSupport::sameMachineAs(pid, u"/usr/bin/python3"_s)
                            + QStringList{TestSupport::fixture(u"vnc_keys.py"_s), u"5900"_s});
        return answered("ready");
    }

    bool type(const QStringList &keys)
    {
        m_process.write(keys.join(u' ').toLatin1() + '\n');
        return answered("typed");
    }

private:
    bool answered(const QByteArray &word)
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(30000))
                return false;
        return m_process.readLine().trimmed() == word;
    }

    QProcess m_process;
};

// The holder of the lock file in folder, as the lock names it.
qint64 lockHolder(const QString &folder)
{
    QFile lock(QDir(folder).filePath(u"vantle-helper.lock"_s));
    return lock.open(QIODevice::ReadOnly) ? lock.readLine().trimmed().toLongLong() : 0;
}

} // namespace

// A disk that never finishes a flush (strace holds every fsync of the helper for ten
// minutes, as a hung network home does): the user types a digit, presses Ctrl+Q, and
// launches again at once. The helper lets the next launch in before it waits for its
// last save, waits for it only a little, and the file it was replacing stays whole.
void TestShell::launchAfterQuitDuringAHungSaveRuns()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    const QString strace = QStandardPaths::findExecutable(u"strace"_s);
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    const QString root = dir.filePath(u"data/Vantle"_s);
    const QString weather = root + u"/weather.json"_s;
    QVERIFY(QDir().mkpath(root));
    QVERIFY(TestSupport::writeFile(weather, "{\n    \"zip\": \"9\"\n}\n"));

    QProcessEnvironment environment = TestSupport::helperEnvironment(dir);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"vnc:size=440x520:port=5900"_s);
    // LeakSanitizer cannot work in a traced process.
    environment.insert(u"ASAN_OPTIONS"_s,
                       environment.value(u"ASAN_OPTIONS"_s) + u":detect_leaks=0"_s);
    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(u"unshare"_s, TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                                      dir.filePath(u"runtime"_s)));
    QVERIFY(first.waitForStarted());
    const qint64 pid = first.processId();
    QProcess hang;
    QProcess second;
    const auto endAll = qScopeGuard([&] {
        killIfRunning(second.processId());
        first.kill();
        hang.kill();
        second.waitForFinished();
        first.waitForFinished();
        hang.waitForFinished();
        killIfRunning(ProcessCensus::collectorFor(root));
    });
    QTRY_VERIFY_WITH_TIMEOUT(ProcessCensus::collectorFor(root) > 0, 15000);

    // Attached only now, so that the collector already running is not traced.
    hang.start(strace, {u"-f"_s, u"-p"_s, QString::number(pid), u"-o"_s, u"/dev/null"_s,
                        u"-e"_s, u"trace=fsync,fdatasync"_s, u"-e"_s,
                        u"inject=fsync,fdatasync:delay_enter=600s"_s});
    hang.setReadChannel(QProcess::StandardError);
    QVERIFY(hang.waitForReadyRead(10000)); // "Process N attached"

    // Into the ZIP field (the window opens on its button), one digit.
    ScreenKeyboard keyboard;
    QVERIFY(keyboard.connectTo(pid));
    QVERIFY(keyboard.type({u"shift+Tab"_s, u"1"_s}));
    const auto saving = [pid] {
        const QList<qint64> threads = ProcessCensus::threadsOf(pid);
        return std::any_of(threads.begin(), threads.end(), [pid](qint64 tid) {
            return ProcessCensus::isInSystemCall(pid, tid, SYS_fsync);
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(saving(), 10000);

    QVERIFY(keyboard.type({u"ctrl+q"_s}));
    // Quitting has reached the wait for the save: the main thread waits for the writer.
    QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning
                                 || ProcessCensus::isInSystemCall(pid, pid, SYS_futex),
                             10000);

    second.setProcessEnvironment(TestSupport::helperEnvironment(dir));
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(u"nsenter"_s,
                 TestSupport::sameMachineAs(pid, QStringLiteral(VANTLE_HELPER_EXECUTABLE)));
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(lockHolder(dir.filePath(u"runtime"_s)) == second.processId()
                                 || second.state() == QProcess::NotRunning,
                             15000);
    QVERIFY2(second.state() == QProcess::Running,
             "the launch after Quit handed over to the helper that was quitting");

    // The save that never ends is given up and the helper ends, all but its writer, which
    // the tracer holds inside the flush until the tracer itself ends.
    QTRY_VERIFY2_WITH_TIMEOUT(!ProcessCensus::isAlive(pid),
                              "the helper waits for the hung save without end", 20000);
    hang.kill();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(WeatherFile::read(weather), u"9"_s);
}

void TestShell::crowdOnTheSocket_data()
{
    QTest::addColumn<QString>("limit"); // of open descriptors, soft:hard, at launch
    QTest::newRow("room to raise the limit") << u"1024:4096"_s;
    QTest::newRow("no room to raise the limit") << u"1024:1024"_s;
}

// Another program of the user's opens more connections to the helper's socket than the
// usual limit of open descriptors allows, and never sends anything on them. Stop and Start still launch a collector, and a later
// launch still reaches the helper.
void TestShell::crowdOnTheSocket()
{
    QFETCH(QString, limit);
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QTemporaryDir dir;
    const QString root = dir.filePath(u"data/Vantle"_s);
    QProcessEnvironment environment = TestSupport::helperEnvironment(dir);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"vnc:size=440x520:port=5900"_s);
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(u"prlimit"_s,
                 QStringList{u"--nofile="_s + limit, u"unshare"_s}
                     + TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                               dir.filePath(u"runtime"_s)));
    QVERIFY(helper.waitForStarted());
    const qint64 pid = helper.processId();
    QProcess crowd;
    QProcess second;
    qint64 collector = 0;
    const auto endAll = qScopeGuard([&] {
        crowd.kill();
        killIfRunning(second.processId());
        killIfRunning(helper.processId());
        crowd.waitForFinished();
        second.waitForFinished();
        helper.waitForFinished();
        killIfRunning(ProcessCensus::collectorFor(root));
    });
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(root)) > 0, 15000);
    // The helper raised its own limit; the collector gets the one the helper was given.
    QFile limits(u"/proc/%1/limits"_s.arg(collector));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QByteArray openFiles;
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            openFiles = line.simplified();
    }
    QCOMPARE(openFiles.split(' ').value(3), limit.section(u':', 0, 0).toLatin1());
    // Connected before the crowd comes, as a desktop's keyboard is.
    ScreenKeyboard keyboard;
    QVERIFY(keyboard.connectTo(pid));

    crowd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    crowd.start(u"/usr/bin/python3"_s,
                {TestSupport::fixture(u"socket_crowd.py"_s),
                 dir.filePath(u"runtime/vantle-helper.socket"_s), u"1100"_s});
    QVERIFY(crowd.waitForReadyRead(60000));
    qInfo("%s", crowd.readLine().trimmed().constData());

    // Return presses the window's button: Stop, then Start.
    QVERIFY(keyboard.type({u"Return"_s}));
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessCensus::isAlive(collector), 10000);
    QVERIFY(keyboard.type({u"Return"_s}));
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(root)) > 0
                                 || helper.state() == QProcess::NotRunning,
                             15000);
    QVERIFY2(collector > 0, "Start launched no collector");

    second.setProcessEnvironment(TestSupport::helperEnvironment(dir));
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(u"nsenter"_s,
                 TestSupport::sameMachineAs(pid, QStringLiteral(VANTLE_HELPER_EXECUTABLE)));
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(helper.state(), QProcess::Running);
}

void TestShell::noDisplayIsOneLine()
{
    QTemporaryDir dir;
    QProcess helper;
    QProcessEnvironment environment = TestSupport::helperEnvironment(dir);
    environment.remove(u"QT_QPA_PLATFORM"_s);
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(VANTLE_HELPER_EXECUTABLE), {});
    QVERIFY(helper.waitForFinished(15000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 1);
    const QByteArray errors = helper.readAllStandardError();
    QCOMPARE(errors.count('\n'), 1);
    QVERIFY2(errors.startsWith("vantle-helper: cannot open a display"), errors.constData());
    // Nothing was started: no data folder, no collector.
    QVERIFY(!QDir(dir.filePath(u"data/Vantle"_s)).exists());
}

// make run installs packages as root, often through sudo; the helper itself then runs as
// the user who asked for it, with that user's home, never as root.
void TestShell::runWrapperRunsAsInvokingUser_data()
{
    QTest::addColumn<QByteArray>("sudoUser"); // null: not started through sudo
    QTest::addColumn<QByteArray>("expected"); // uid and HOME as the helper sees them

    QTest::newRow("root, without sudo") << QByteArray() << "0 /root"_ba;
    QTest::newRow("through sudo") << "nobody"_ba
                                  << "65534 /nonexistent"_ba;
    QTest::newRow("root through sudo") << "root"_ba
                                       << "0 /root"_ba;
}

void TestShell::runWrapperRunsAsInvokingUser()
{
    QFETCH(QByteArray, sudoUser);
    QFETCH(QByteArray, expected);
    if (geteuid() != 0)
        QSKIP("the wrapper changes users only when it runs as root");

    QProcess wrapper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DISPLAY"_s, u":99"_s);
    environment.insert(u"HOME"_s, u"/root"_s);
    environment.remove(u"SUDO_USER"_s);
    if (!sudoUser.isNull())
        environment.insert(u"SUDO_USER"_s, QString::fromUtf8(sudoUser));
    wrapper.setProcessEnvironment(environment);
    // Started from a folder every user may enter, as a user's own checkout is.
    wrapper.setWorkingDirectory(u"/"_s);
    wrapper.start(QStringLiteral(VANTLE_PROJECT_ROOT "/scripts/run-helper"),
                  {u"/bin/sh"_s, u"-c"_s, u"echo $(id -u) $HOME"_s});
    QVERIFY(wrapper.waitForFinished(15000));
    QCOMPARE(wrapper.readAllStandardError(), QByteArray());
    QCOMPARE(wrapper.readAllStandardOutput().trimmed(), expected);
}

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
