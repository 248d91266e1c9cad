/*
 * Tests HelperModel's defaults, its data folder handling, its change notifications, and the
 * HostName helpers that pick the name shown for the machine. Each model is built from
 * TestSupport::configIn on its own QTemporaryDir, so tests never share a data folder.
 * hostNameLookup runs this same test binary again inside a new UTS namespace with
 * VANTLE_TEST_MACHINE_INFO set. main sees that variable and prints HostName::localized for the
 * given machine-info file instead of running the tests. The parent test then compares that output
 * with the expected name.
 */
#include "TestSupport.h"
#include "model/CollectorProcess.h"
#include "model/HealthPoller.h"
#include "model/HelperModel.h"
#include "system/HostName.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using TestSupport::ScopedEnv;

class TestHelperModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructionDefaults();
    void dataFolder_data();
    void dataFolder();
    void defaultDataFolder_data();
    void defaultDataFolder();
    void everyAssignmentNotifiesFirst();
    void hostName_data();
    void hostName();
    void prettyNameFromMachineInfo_data();
    void prettyNameFromMachineInfo();
    void hostNameLookup_data();
    void hostNameLookup();
};

// A fresh model is not running, starts with down health and the placeholder usage line, and has no
// zip, so it asks for one. Its collector has no process, its announcement is stopped and its
// poller is idle, and its weather file sits directly in config.dataDir.
void TestHelperModel::constructionDefaults()
{
    QTemporaryDir dir;
    HelperConfig config = TestSupport::configIn(dir);
    config.port = 7421;
    const HelperModel model(config);

    QCOMPARE(model.running(), false);
    QCOMPARE(model.status(), u"starting"_s);
    QCOMPARE(model.hostName(), u"test host"_s);
    QCOMPARE(model.port(), 7421);
    QCOMPARE(model.portNumber(), 7421);
    QCOMPARE(model.log(), QString());
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.usageLine(), u"GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN"_s);
    QCOMPARE(model.zipCode(), QString());
    QVERIFY(model.needsZip());
    QVERIFY(!model.collector().hasProcess());
    QCOMPARE(model.announcement().state, Announcement::State::Stopped);
    QVERIFY(!model.healthPoller().isPolling());
    QCOMPARE(model.supportDir(), config.dataDir);
    QCOMPARE(model.weatherFile(), config.dataDir + u"/weather.json"_s);
}

void TestHelperModel::dataFolder_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("created");

    QTest::newRow("missing with missing parents") << u"missing"_s << true;
    QTest::newRow("already there") << u"existing"_s << true;
    // The data folder path passes through a regular file, so the folder can never be created.
    QTest::newRow("under a regular file") << u"blocked"_s << false;
}

void TestHelperModel::dataFolder()
{
    QFETCH(QString, layout);
    QFETCH(bool, created);

    QTemporaryDir dir;
    HelperConfig config = TestSupport::configIn(dir);
    // Writes a weather file with a zip beforehand, so the constructor has something to load.
    if (layout == u"existing"_s) {
        QVERIFY(QDir().mkpath(config.dataDir));
        QFile weather(config.dataDir + u"/weather.json"_s);
        QVERIFY(weather.open(QIODevice::WriteOnly));
        weather.write(R"({"zip": "02138"})");
    } else if (layout == u"blocked"_s) {
        QFile file(dir.filePath(u"plain-file"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        config.dataDir = dir.filePath(u"plain-file/Vantle"_s);
    }

    HelperModel model(config);
    QCOMPARE(model.supportDir(), config.dataDir);
    // The constructor creates the folder, including missing parents, whenever the path allows it.
    QCOMPARE(QFileInfo(config.dataDir).isDir(), created);
    // The zip is loaded from the weather file at construction, and is empty when there is none.
    QCOMPARE(model.zipCode(), layout == u"existing"_s ? u"02138"_s : QString());
    // A folder that could not be made is not reported through status.
    QCOMPARE(model.status(), u"starting"_s);

    // Saving into a folder that could not be made fails silently and keeps the field.
    model.setZipCode(u"9x8"_s);
    model.saveZip();
    QCOMPARE(model.zipCode(), u"98"_s);
    // Saving finishes asynchronously; QTRY_VERIFY runs the event loop until the save is done
    // before the file is checked.
    QTRY_VERIFY(!model.isSavingZip());
    QCOMPARE(QFile::exists(model.weatherFile()), created);
}

void TestHelperModel::defaultDataFolder_data()
{
    QTest::addColumn<QByteArray>("dataHome"); // null: unset
    QTest::addColumn<QString>("expected"); // under the temporary folder

    QTest::newRow("unset") << QByteArray() << u"home/.local/share/Vantle"_s;
    // %1 is replaced by the temporary folder's path in the test body.
    QTest::newRow("absolute") << "%1/xdg-data"_ba << u"xdg-data/Vantle"_s;
    // The XDG rules call a relative value invalid; taken as given, the collector's
    // working directory and its VANTLE_ROOT would disagree.
    QTest::newRow("relative") << "xdg-data"_ba << u"home/.local/share/Vantle"_s;
}

// The program's own data folder is absolute whatever the working directory.
void TestHelperModel::defaultDataFolder()
{
    QFETCH(QByteArray, dataHome);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.path());
    // ScopedEnv sets the variable for this scope and restores it afterwards, so other tests see
    // the real environment.
    const ScopedEnv home("HOME", path + "/home");
    const ScopedEnv xdg("XDG_DATA_HOME",
                        dataHome.isNull() ? QByteArray()
                                          : QByteArray(dataHome).replace("%1", path));
    const QString workingDir = QDir::currentPath();
    // The working directory is moved into the temporary folder so a relative XDG_DATA_HOME, if
    // wrongly used, would resolve there and fail the path comparison.
    QVERIFY(QDir::setCurrent(dir.path()));
    HelperConfig config = TestSupport::configIn(dir);
    // An empty dataDir makes the model choose its default folder from the environment.
    config.dataDir.clear();
    HelperModel model(config);
    // Restored before the checks so a failing comparison cannot leave the process in the temporary
    // folder.
    QDir::setCurrent(workingDir);

    QCOMPARE(model.supportDir(), dir.filePath(expected));
    // The default folder is also created on construction.
    QVERIFY(QFileInfo(model.supportDir()).isDir());
}

void TestHelperModel::everyAssignmentNotifiesFirst()
{
    QTemporaryDir dir;
    HelperModel model(TestSupport::configIn(dir));
    QStringList seenBeforeStore;
    // The handler runs before the store, so each entry is the status as it was before that
    // assignment.
    connect(&model, &HelperModel::aboutToChange, this, [&] { seenBeforeStore << model.status(); });
    QSignalSpy spy(&model, &HelperModel::aboutToChange);

    model.setStatus(u"starting"_s); // equal to the current value: still one notification
    QCOMPARE(spy.size(), 1);
    model.setStatus(u"serving :1"_s);
    QCOMPARE(spy.size(), 2);
    // Both entries read "starting": even the second call notifies while the old value is still in
    // place.
    QCOMPARE(seenBeforeStore, QStringList({u"starting"_s, u"starting"_s}));

    model.setRunning(false);
    model.setLog(QString());
    model.setHealth(u"down"_s);
    model.setUsageLine(model.usageLine());
    model.setZipCode(QString());
    // Each of the five setters notifies once even though none changes a value: 2 + 5 = 7.
    QCOMPARE(spy.size(), 7);
}

void TestHelperModel::hostName_data()
{
    QTest::addColumn<QString>("pretty");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("shown");

    // A pretty name that is not blank takes priority over the host name.
    QTest::newRow("pretty name wins") << u"Ada’s Laptop"_s << u"ada-laptop"_s << u"Ada’s Laptop"_s;
    QTest::newRow("host name") << QString() << u"ada-laptop"_s << u"ada-laptop"_s;
    // A pretty name of only whitespace counts as absent.
    QTest::newRow("blank pretty name") << u"  "_s << u"ada-laptop"_s << u"ada-laptop"_s;
    // With neither name, a fixed fallback label is shown.
    QTest::newRow("no name at all") << QString() << QString() << u"this Mac"_s;
}

void TestHelperModel::hostName()
{
    QFETCH(QString, pretty);
    QFETCH(QString, host);
    QFETCH(QString, shown);
    QCOMPARE(HostName::choose(pretty, host), shown);
}

void TestHelperModel::prettyNameFromMachineInfo_data()
{
    QTest::addColumn<QByteArray>("machineInfo");
    QTest::addColumn<QString>("pretty");

    // Other keys are skipped, and the surrounding double quotes are removed.
    QTest::newRow("quoted") << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n")
                            << u"Ada's Laptop"_s;
    QTest::newRow("plain") << QByteArray("PRETTY_HOSTNAME=Study\n") << u"Study"_s;
    QTest::newRow("escaped quote")
        << QByteArray(R"(PRETTY_HOSTNAME="The \"Den\"")") << u"The \"Den\""_s;
    // The value is decoded as UTF-8.
    QTest::newRow("utf-8") << QByteArray("PRETTY_HOSTNAME=\"K\xc3\xbc"
                                         "che\"")
                           << u"Küche"_s;
    QTest::newRow("absent") << QByteArray("CHASSIS=desktop\n") << QString();
    // What systemd writes and reads: shell-like quoting.
    QTest::newRow("double quotes escape only \" \\ ` $")
        << QByteArray(R"(PRETTY_HOSTNAME="C:\dir \"x\" \\ \$5 \`a\` \n")")
        << uR"(C:\dir "x" \ $5 `a` \n)"_s;
    QTest::newRow("single quotes are literal")
        << QByteArray(R"(PRETTY_HOSTNAME='back\slash "x"')") << uR"(back\slash "x")"_s;
    // Unquoted, a backslash keeps the following blank, while trailing blanks and tabs are trimmed.
    QTest::newRow("unquoted: escaped blank kept, trailing blanks dropped")
        << QByteArray("PRETTY_HOSTNAME=Study\\ Room  \t\n") << u"Study Room"_s;
    // A backslash before a newline joins the lines, even inside quotes.
    QTest::newRow("continued line")
        << QByteArray("PRETTY_HOSTNAME=\"Living\\\nroom\"\n") << u"Livingroom"_s;
    QTest::newRow("blanks around =")
        << QByteArray("  PRETTY_HOSTNAME = 'Spaced out' \n") << u"Spaced out"_s;
    // Lines starting with # or ; are comments, and a later assignment replaces an earlier one.
    QTest::newRow("comments; the last assignment wins")
        << QByteArray("PRETTY_HOSTNAME=First\n# PRETTY_HOSTNAME=Comment\n"
                      "; PRETTY_HOSTNAME=Other\nPRETTY_HOSTNAME=Second\n")
        << u"Second"_s;
    // The key must match whole, not as a suffix.
    QTest::newRow("another key ending in the name")
        << QByteArray("NOT_PRETTY_HOSTNAME=No\n") << QString();
}

void TestHelperModel::prettyNameFromMachineInfo()
{
    QFETCH(QByteArray, machineInfo);
    QFETCH(QString, pretty);
    QCOMPARE(HostName::prettyNameFromMachineInfo(machineInfo), pretty);
}

void TestHelperModel::hostNameLookup_data()
{
    QTest::addColumn<QByteArray>("machineInfo"); // null: no file
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QString>("shown");

    QTest::newRow("pretty name") << QByteArray(
        "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Ada\\\"s \\$Laptop\"\n")
                                 << u"ada-laptop"_s << u"Ada\"s $Laptop"_s;
    // An empty pretty name falls back to the host name.
    QTest::newRow("empty pretty name")
        << QByteArray("PRETTY_HOSTNAME=\n") << u"ada-laptop"_s << u"ada-laptop"_s;
    QTest::newRow("no pretty name") << QByteArray("CHASSIS=desktop\n") << u"den"_s << u"den"_s;
    // A null value writes no file, so the lookup is given a path that does not exist.
    QTest::newRow("no file") << QByteArray() << u"den"_s << u"den"_s;
    QTest::newRow("no name at all") << QByteArray() << QString() << u"this Mac"_s;
}

// The lookup itself, against a real file and the kernel's host name, in a UTS namespace
// of its own so that the machine's name stays as it is.
void TestHelperModel::hostNameLookup()
{
    QFETCH(QByteArray, machineInfo);
    QFETCH(QString, hostName);
    QFETCH(QString, shown);

    // Skips unless the process is root and unshare can create a UTS namespace.
    if (::geteuid() != 0 || QProcess::execute(u"unshare"_s, {u"-u"_s, u"true"_s}) != 0)
        QSKIP("needs root to give the lookup a host name of its own (a UTS namespace)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(u"machine-info"_s);
    if (!machineInfo.isNull()) {
        QFile info(file);
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(machineInfo);
    }

    QProcess lookup;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable passes the file path and also tells main to act as the lookup child.
    environment.insert(u"VANTLE_TEST_MACHINE_INFO"_s, file);
    lookup.setProcessEnvironment(environment);
    // The child's errors reach the test log, while its stdout is captured for the comparison.
    lookup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Inside the new namespace, python sets the kernel host name to the row's value and then execs
    // this test binary, with sys.argv[2] serving as both the program and its argv[0].
    lookup.start(u"unshare"_s,
                 {u"-u"_s, u"python3"_s, u"-c"_s,
                  u"import os, socket, sys; socket.sethostname(sys.argv[1]); "
                  "os.execv(sys.argv[2], sys.argv[2:])"_s,
                  hostName, QCoreApplication::applicationFilePath()});
    QVERIFY(lookup.waitForFinished(15000));
    QCOMPARE(lookup.exitCode(), 0);
    // The output must be exactly the chosen name, with no newline.
    QCOMPARE(QString::fromUtf8(lookup.readAllStandardOutput()), shown);
}

int main(int argc, char **argv)
{
    // The body of the lookup that hostNameLookup runs in a namespace.
    if (qEnvironmentVariableIsSet("VANTLE_TEST_MACHINE_INFO")) {
        // Resolves the name from the machine-info path given in the variable and the host name set
        // in this namespace.
        const QByteArray name
            = HostName::localized(qEnvironmentVariable("VANTLE_TEST_MACHINE_INFO")).toUtf8();
        // Writes the raw UTF-8 bytes with no newline, so the parent can compare them exactly.
        std::fwrite(name.constData(), 1, size_t(name.size()), stdout);
        return 0;
    }
    // A normal run; the hand-written main is what makes the child branch above possible.
    QCoreApplication app(argc, argv);
    TestHelperModel test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_helpermodel.moc"
