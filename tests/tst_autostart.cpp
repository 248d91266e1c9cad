/*
 * Tests Autostart, which writes and removes the desktop's autostart entry and reports whether it
 * is enabled. The Exec value must round-trip through quoting and escaping. GLib, run through
 * python3 with Gio.DesktopAppInfo, has to start exactly the written program. isEnabled is expected
 * to agree with whether GLib accepts the entry. Further cases cover an unwritable folder, relative
 * XDG_CONFIG_HOME and HOME, and an entry path that is a symbolic link. init gives every test row a
 * fresh temporary home and points XDG_CONFIG_HOME at its config subfolder, so entryPath() lies
 * inside it unless a test overrides the variables.
 */
#include "TestSupport.h"
#include "desktop/Autostart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

class TestAutostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void execValue_data();
    void execValue();
    void entryStartsTheProgram_data();
    void entryStartsTheProgram();
    void enabledFollowsTheEntry_data();
    void enabledFollowsTheEntry();
    void unwritableFolderLeavesItOff();
    void entryPathIsAbsolute_data();
    void entryPathIsAbsolute();
    void tickedOnlyWhenTheDesktopRunsIt_data();
    void tickedOnlyWhenTheDesktopRunsIt();
    void linkIsReplaced_data();
    void linkIsReplaced();

private:
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestAutostart::init()
{
    // Replacing the pointer destroys the previous row's folder, so no entry survives from one row
    // into the next.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->filePath(u"config"_s)));
}

void TestAutostart::execValue_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << u"/usr/bin/vantle-helper"_s << u"/usr/bin/vantle-helper"_s;
    // A path with a space is wrapped in double quotes as a single argument.
    QTest::newRow("space") << u"/opt/Vantle Helper/vantle-helper"_s
                           << u"\"/opt/Vantle Helper/vantle-helper\""_s;
    // A percent sign is doubled so it is not read as a field code.
    QTest::newRow("field code") << u"/opt/100%/vantle-helper"_s << u"/opt/100%%/vantle-helper"_s;
    // Escaped for the argument, then each backslash again for the string value.
    QTest::newRow("quote, dollar, backtick, backslash")
        << u"/opt/a\"b$c`d\\e/vantle-helper"_s
        << u"\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/vantle-helper\""_s;
    // Non-ASCII characters need neither quoting nor escaping and are kept as they are.
    QTest::newRow("non-ASCII") << u"/home/j\u00fcrg/bin/vantle-helper"_s
                               << u"/home/j\u00fcrg/bin/vantle-helper"_s;
}

void TestAutostart::execValue()
{
    QFETCH(QString, program);
    QFETCH(QString, value);
    QCOMPARE(Autostart::execValue(program), value);
}

void TestAutostart::entryStartsTheProgram_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::newRow("plain") << u"bin"_s;
    QTest::newRow("space") << u"Vantle Helper"_s;
    // Each of these characters must reach the program's path unchanged after the entry is parsed
    // and launched.
    QTest::newRow("reserved characters") << u"a\"b$c`d\\e'f&g;h(i)*?#~<>|"_s;
    // No row with "%": GLib looks the program up before it expands "%%", and finds none.
}

// GLib's desktop-entry reader is the one GNOME's session uses to run autostart entries:
// it must start exactly the program the entry was written for.
void TestAutostart::entryStartsTheProgram()
{
    QFETCH(QString, folderName);
    const QString folder = m_home->filePath(folderName);
    QVERIFY(QDir().mkpath(folder));
    const QString program = folder + u"/vantle-helper"_s;
    const QString marker = m_home->filePath(u"started"_s);
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script records $0, the path it was started as, into the file named by VANTLE_MARKER.
    script.write("#!/bin/sh\nprintf '%s' \"$0\" > \"$VANTLE_MARKER\"\n");
    script.close();
    // The script is made executable by its owner so GLib can find and run it.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QVERIFY(Autostart::setEnabled(true, program));
    QVERIFY(Autostart::isEnabled());

    QProcess launcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VANTLE_MARKER"_s, marker);
    launcher.setProcessEnvironment(environment);
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    // python3 loads the entry at argv[1] through Gio.DesktopAppInfo and launches it, as the
    // session would at login.
    launcher.start(u"/usr/bin/python3"_s,
                   {u"-c"_s,
                    u"import sys, gi\n"
                    "gi.require_version('Gio', '2.0')\n"
                    "from gi.repository import Gio\n"
                    "entry = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                    "entry.launch([], None)\n"_s,
                    Autostart::entryPath()});
    QVERIFY(launcher.waitForFinished(15000));
    QCOMPARE(launcher.exitCode(), 0);
    const auto startedAs = [&marker] {
        QFile started(marker);
        return started.open(QIODevice::ReadOnly) ? QString::fromUtf8(started.readAll()) : QString();
    };
    // The launched script may still be running after python3 exits, so the marker is polled until
    // it holds the program's full path.
    QTRY_COMPARE(startedAs(), program);
}

void TestAutostart::enabledFollowsTheEntry_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("entry") << QByteArray("[Desktop Entry]\nType=Application\nExec=sh\n") << true;
    // Spaces around the equals sign are accepted, so this row counts as hidden and disabled.
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nExec=sh\nHidden = true\n") << false;
    QTest::newRow("hidden=false") << QByteArray("[Desktop Entry]\nExec=sh\nHidden=false\n") << true;
    // Hidden only counts inside the Desktop Entry group; one in an action group is ignored.
    QTest::newRow("Hidden of another group")
        << QByteArray("[Desktop Entry]\nExec=sh\n[Desktop Action a]\nHidden=true\n") << true;
    // GNOME's session skips an entry that says it is off.
    QTest::newRow("autostart disabled")
        << QByteArray("[Desktop Entry]\nExec=sh\nX-GNOME-Autostart-enabled=false\n") << false;
    QTest::newRow("autostart enabled")
        << QByteArray("[Desktop Entry]\nExec=sh\nX-GNOME-Autostart-enabled=true\n") << true;
    // A program that is not there: the desktop drops the whole entry.
    QTest::newRow("program gone") << QByteArray(
        "[Desktop Entry]\nExec=/nonexistent/vantle-helper\n")
                                  << false;
}

void TestAutostart::enabledFollowsTheEntry()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, enabled);
    // The home folder is fresh from init, so no entry exists before this row writes one.
    QVERIFY(!Autostart::isEnabled());
    QVERIFY(QDir().mkpath(QFileInfo(Autostart::entryPath()).path()));
    QFile file(Autostart::entryPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(entry);
    file.close();
    QCOMPARE(Autostart::isEnabled(), enabled);

    // Disabling needs no program path and deletes the file whatever it contained.
    QVERIFY(Autostart::setEnabled(false, {}));
    QVERIFY(!QFile::exists(Autostart::entryPath()));
    QVERIFY(!Autostart::isEnabled());
}

void TestAutostart::unwritableFolderLeavesItOff()
{
    TestSupport::PermissionsEnforced enforced;
    const QString config = m_home->filePath(u"config"_s);
    QVERIFY(QDir().mkpath(config));
    // The config folder is left without write permission, so the autostart subfolder cannot be
    // created inside it.
    QVERIFY(QFile::setPermissions(config, QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(!Autostart::setEnabled(true, u"/usr/bin/vantle-helper"_s));
    QVERIFY(!Autostart::isEnabled());
    // Write permission is restored so the temporary home can be removed when init replaces it.
    QFile::setPermissions(config, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The entry lies in the user's configuration folder, never under the working folder: a
// relative XDG_CONFIG_HOME or HOME is no folder.
void TestAutostart::entryPathIsAbsolute_data()
{
    QTest::addColumn<QByteArray>("configHome"); // null: unset
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected"); // "~" is the account's home

    QTest::newRow("absolute XDG_CONFIG_HOME") << "/tmp/xdg-config"_ba
                                              << "/tmp/home"_ba << u"/tmp/xdg-config"_s;
    // A relative XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
    QTest::newRow("relative XDG_CONFIG_HOME") << "config"_ba
                                              << "/tmp/home"_ba << u"/tmp/home/.config"_s;
    // With XDG_CONFIG_HOME unset and a relative HOME, the home folder comes from the account's
    // password entry.
    QTest::newRow("relative HOME") << QByteArray() << "home"_ba << u"~/.config"_s;
}

void TestAutostart::entryPathIsAbsolute()
{
    QFETCH(QByteArray, configHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);

    TestSupport::ScopedEnv configEnv("XDG_CONFIG_HOME", configHome);
    TestSupport::ScopedEnv homeEnv("HOME", home);
    if (expected.startsWith(u'~'))
        expected.replace(0, 1, QFile::decodeName(::getpwuid(::geteuid())->pw_dir));
    QCOMPARE(Autostart::entryPath(), expected + u"/autostart/vantle-helper.desktop"_s);
}

// The mark in the menu says what the desktop will do: GLib, which GNOME's session runs
// autostart entries with, takes the entry only when it finds the program it names.
void TestAutostart::tickedOnlyWhenTheDesktopRunsIt_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<bool>("removeProgram");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("plain") << u"bin"_s << false << true;
    QTest::newRow("space") << u"Vantle Helper"_s << false << true;
    // GLib looks the program up before it expands "%%", and finds none.
    QTest::newRow("percent sign") << u"100%"_s << false << false;
    QTest::newRow("program removed since") << u"bin"_s << true << false;
}

void TestAutostart::tickedOnlyWhenTheDesktopRunsIt()
{
    QFETCH(QString, folderName);
    QFETCH(bool, removeProgram);
    QFETCH(bool, enabled);

    const QString folder = m_home->filePath(folderName);
    QVERIFY(QDir().mkpath(folder));
    const QString program = folder + u"/vantle-helper"_s;
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The result is not checked, because each row judges the outcome by what GLib and isEnabled
    // report.
    Autostart::setEnabled(true, program);
    if (removeProgram)
        QVERIFY(QFile::remove(program));

    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script prints "taken" when GLib accepts the entry; both a None result and a TypeError
    // from the constructor count as "dropped".
    reader.start(u"/usr/bin/python3"_s,
                 {u"-c"_s,
                  u"import sys, gi\n"
                  "gi.require_version('Gio', '2.0')\n"
                  "from gi.repository import Gio\n"
                  "try:\n"
                  "    taken = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) is not None\n"
                  "except TypeError:\n"
                  "    taken = False\n"
                  "print('taken' if taken else 'dropped')\n"_s,
                  Autostart::entryPath()});
    QVERIFY(reader.waitForFinished(15000));
    QCOMPARE(reader.exitCode(), 0);
    const bool glibRunsIt = reader.readAllStandardOutput().trimmed() == "taken";
    QCOMPARE(glibRunsIt, enabled);
    // isEnabled must match GLib's verdict, so the menu tick never shows an entry the session would
    // skip.
    QCOMPARE(Autostart::isEnabled(), enabled);
}

// An entry that is a link to another file: ticking replaces the link and never writes
// to, or creates, what it points to.
void TestAutostart::linkIsReplaced_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

void TestAutostart::linkIsReplaced()
{
    QFETCH(bool, targetExists);

    const QString target = m_home->filePath(u"precious"_s);
    const QByteArray precious("not an entry\n");
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(precious);
    }
    QVERIFY(QDir().mkpath(QFileInfo(Autostart::entryPath()).path()));
    // Makes the entry path a symbolic link to target; in the dangling row, target does not exist.
    QVERIFY(QFile::link(target, Autostart::entryPath()));

    QVERIFY(Autostart::setEnabled(true, u"/bin/sh"_s));
    const QFileInfo entry(Autostart::entryPath());
    // The link itself is replaced by a regular file rather than followed.
    QVERIFY(!entry.isSymLink());
    QVERIFY(entry.isFile());
    QVERIFY(Autostart::isEnabled());
    // A missing target stays missing, and an existing one keeps its original bytes.
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), precious);
    }
}

// The tests need no GUI application object; GLib runs in the child processes.
QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
