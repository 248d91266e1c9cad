#include "TestSupport.h"
#include "ViewSupport.h"
#include "model/HelperModel.h"
#include "model/WeatherFile.h"
#include "rules/TextRules.h"
#include "rules/ZipCode.h"
#include "window/HelperView.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;

class TestZipCode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saveCleansAndWrites_data();
    void saveCleansAndWrites();
    void readAtStart_data();
    void readAtStart();
    void startingNeverWrites();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void saveReplacesLinks_data();
    void saveReplacesLinks();
    void unusualFilesAtStart_data();
    void unusualFilesAtStart();
    void hostileFilesAreHarmless_data();
    void hostileFilesAreHarmless();
    void savesPerKeystroke_data();
    void savesPerKeystroke();
    void typingNeverWaitsForTheDisk();
    void leftoversClearedAtStart_data();
    void leftoversClearedAtStart();

private:
    static QByteArray readFile(const QString &path);
};

QByteArray TestZipCode::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestZipCode::saveCleansAndWrites_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("cleaned");
    QTest::addColumn<bool>("needsZip");

    QTest::newRow("letter between digits") << u"12a34"_s << u"1234"_s << true;
    QTest::newRow("sixth digit is lost") << u"123456"_s << u"12345"_s << false;
    QTest::newRow("zip+4 with hyphen") << u"02138-1234"_s << u"02138"_s << false;
    QTest::newRow("cleared field") << QString() << QString() << true;
    QTest::newRow("full-width kept as typed") << u"０２１３８"_s << u"０２１３８"_s << false;
    QTest::newRow("arabic-indic kept as typed") << u"٠٢١٣٨٩"_s << u"٠٢١٣٨"_s << false;
    QTest::newRow("cjk numerals") << u"一二三四"_s << u"一二三四"_s << true;
    QTest::newRow("spaces and signs") << u" 9 8-7 "_s << u"987"_s << true;
}

void TestZipCode::saveCleansAndWrites()
{
    QFETCH(QString, typed);
    QFETCH(QString, cleaned);
    QFETCH(bool, needsZip);

    QTemporaryDir dir;
    HelperModel model(TestSupport::configIn(dir));
    model.setZipCode(typed);
    // needsZip counts every numeric character typed, not only the first five.
    QCOMPARE(model.needsZip(), TextRules::countNumericClusters(typed) < 5);
    model.saveZip();
    // The field is clean at once; the file follows in the background.
    QCOMPARE(model.zipCode(), cleaned);
    QCOMPARE(model.needsZip(), needsZip);
    QTRY_VERIFY(!model.isSavingZip());
    const QByteArray written = readFile(model.weatherFile());
    QVERIFY2(written.contains('\n'), "the file is pretty-printed");
    QCOMPARE(QJsonDocument::fromJson(written).object(), QJsonObject({{u"zip"_s, cleaned}}));

    // Saving the cleaned text again changes nothing and writes the same content.
    model.saveZip();
    QCOMPARE(model.zipCode(), cleaned);
    QTRY_VERIFY(!model.isSavingZip());
    QCOMPARE(readFile(model.weatherFile()), written);
}

void TestZipCode::readAtStart_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file at all
    QTest::addColumn<QString>("zipCode");
    QTest::addColumn<bool>("needsZip");

    QTest::newRow("no file") << QByteArray() << QString() << true;
    QTest::newRow("saved code") << QByteArray("{\n    \"zip\": \"02138\"\n}\n") << u"02138"_s
                                << false;
    QTest::newRow("number 2138") << QByteArray(R"({"zip": 2138})") << u"2138"_s << true;
    QTest::newRow("number with exponent") << QByteArray(R"({"zip": 2.5e3})") << u"2500"_s << true;
    QTest::newRow("more than five digits")
        << QByteArray(R"({"zip": "1234567"})") << u"12345"_s << false;
    QTest::newRow("full-width string")
        << QByteArray(R"({"zip": "０２１３８"})") << u"０２１３８"_s << false;
    QTest::newRow("no zip member") << QByteArray(R"({"city": "Boston"})") << QString() << true;
    QTest::newRow("null") << QByteArray(R"({"zip": null})") << QString() << true;
    QTest::newRow("boolean") << QByteArray(R"({"zip": true})") << QString() << true;
    // Other values count by their compact JSON text: only its digits survive.
    QTest::newRow("array value") << QByteArray(R"({"zip": [2, 1, 3]})") << u"213"_s << true;
    QTest::newRow("top-level array") << QByteArray(R"(["02138"])") << QString() << true;
    QTest::newRow("not json") << QByteArray("zip=02138") << QString() << true;
    QTest::newRow("empty file") << QByteArray(" ") << QString() << true;
}

void TestZipCode::readAtStart()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, zipCode);
    QFETCH(bool, needsZip);

    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    const QString path = QDir(config.dataDir).filePath(u"weather.json"_s);
    if (!file.isEmpty())
        QVERIFY(TestSupport::writeFile(path, file));

    QCOMPARE(HelperModel::readZip(path), zipCode);
    HelperModel model(config);
    QCOMPARE(model.zipCode(), zipCode);
    QCOMPARE(model.needsZip(), needsZip);
}

void TestZipCode::startingNeverWrites()
{
    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    const QString path = QDir(config.dataDir).filePath(u"weather.json"_s);
    const QByteArray original(R"({"zip": 2138})");
    QVERIFY(TestSupport::writeFile(path, original));
    const QDateTime modified = QFileInfo(path).lastModified();

    HelperModel model(config);
    QCOMPARE(model.zipCode(), u"2138"_s);
    QCOMPARE(readFile(path), original);
    QCOMPARE(QFileInfo(path).lastModified(), modified);

    QTemporaryDir empty;
    HelperModel fresh(TestSupport::configIn(empty));
    QVERIFY(!QFile::exists(fresh.weatherFile()));
}

void TestZipCode::failedSaveKeepsOldFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("read-only folder") << u"read-only"_s;
    QTest::newRow("full file system") << u"full"_s;
}

void TestZipCode::failedSaveKeepsOldFile()
{
    QFETCH(QString, fault);

    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    // As root, the folder is a small file system of its own: the saves run on a thread
    // that keeps root's power over file modes, so read-only means a read-only mount.
    std::optional<TestSupport::SmallFileSystem> disk;
    if (::geteuid() == 0) {
        disk.emplace(config.dataDir);
        QVERIFY2(disk->problem().isEmpty(), qPrintable(disk->problem()));
    }
    const bool mounted = disk.has_value();
    if (fault == u"full" && !mounted)
        QSKIP("mounting a small tmpfs needs root");

    HelperModel model(config);
    QSignalSpy saved(&model, &HelperModel::zipSaved);
    model.setZipCode(u"11111"_s);
    model.saveZip();
    QVERIFY(saved.wait());
    QCOMPARE(saved.takeFirst().at(0).toBool(), true);
    const QByteArray before = readFile(model.weatherFile());
    QVERIFY(!before.isEmpty());
    QStringList files{u"weather.json"_s};

    if (fault == u"full") {
        // Fill the file system to the brim: the next save has no block left.
        QVERIFY(disk->fill());
        files.prepend(u"filler"_s);
    }
    if (fault == u"read-only" && mounted)
        QVERIFY(disk->makeReadOnly());
    if (fault == u"read-only" && !mounted)
        QFile::setPermissions(model.supportDir(), QFile::ReadOwner | QFile::ExeOwner);
    model.setZipCode(u"2222x2"_s);
    model.saveZip();
    QVERIFY(saved.wait());
    const bool written = WeatherFile::write(model.weatherFile(), u"33333"_s);
    QFile::setPermissions(model.supportDir(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The store reports the failure, to the model's listeners and to a direct caller.
    QCOMPARE(saved.takeFirst().at(0).toBool(), false);
    QVERIFY(!written);
    QCOMPARE(model.zipCode(), u"22222"_s);
    QCOMPARE(readFile(model.weatherFile()), before);
    QCOMPARE(QDir(model.supportDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
}

// weather.json as a link that someone planted: the save replaces the link itself and
// never writes to, or creates, what it points to.
void TestZipCode::saveReplacesLinks_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

void TestZipCode::saveReplacesLinks()
{
    QFETCH(bool, targetExists);

    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    const QString target = dir.filePath(u"precious"_s);
    const QByteArray precious("not the weather\n");
    if (targetExists)
        QVERIFY(TestSupport::writeFile(target, precious));
    QVERIFY(QFile::link(target, QDir(config.dataDir).filePath(u"weather.json"_s)));

    HelperModel model(config);
    model.setZipCode(u"02138"_s);
    model.saveZip();
    QTRY_VERIFY(!model.isSavingZip());

    const QFileInfo weather(model.weatherFile());
    QVERIFY(!weather.isSymLink());
    QVERIFY(weather.isFile());
    QCOMPARE(WeatherFile::read(model.weatherFile()), u"02138"_s);
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists)
        QCOMPARE(readFile(target), precious);
}

// Only a regular file is read, and only up to 64 KiB of it (a FIFO and a device are
// tst_faults' matter). A link is followed for reading: a user may keep the file
// elsewhere on purpose, and what is read goes no further than the ZIP field.
void TestZipCode::unusualFilesAtStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("zipCode");

    QTest::newRow("folder") << u"folder"_s << QString();
    QTest::newRow("64 KiB file") << u"64k"_s << u"54321"_s;
    QTest::newRow("one byte over 64 KiB") << u"64k+1"_s << QString();
    QTest::newRow("link to a file") << u"link"_s << u"02138"_s;
}

void TestZipCode::unusualFilesAtStart()
{
    QFETCH(QString, kind);
    QFETCH(QString, zipCode);

    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    const QString path = QDir(config.dataDir).filePath(u"weather.json"_s);
    // A file of exactly size bytes that holds the code 54321.
    const auto padded = [](qsizetype size) {
        QByteArray json = R"({"zip": "54321", "pad": ")";
        json += QByteArray(size - json.size() - 2, 'x');
        return json + "\"}";
    };
    if (kind == u"folder")
        QVERIFY(QDir().mkpath(path));
    else if (kind == u"64k")
        QVERIFY(TestSupport::writeFile(path, padded(64 * 1024)));
    else if (kind == u"64k+1")
        QVERIFY(TestSupport::writeFile(path, padded(64 * 1024 + 1)));
    else if (kind == u"link") {
        QVERIFY(
            TestSupport::writeFile(dir.filePath(u"kept-elsewhere.json"_s), R"({"zip": "02138"})"));
        QVERIFY(QFile::link(dir.filePath(u"kept-elsewhere.json"_s), path));
    }

    QCOMPARE(WeatherFile::read(path), zipCode);
    HelperModel model(config);
    QCOMPARE(model.zipCode(), zipCode);
}
void TestZipCode::hostileFilesAreHarmless_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("zipCode");

    QByteArray large = R"({"pad": ")";
    large += QByteArray(10 * 1024 * 1024, 'x');
    large += R"(", "zip": "54321"})";
    QTest::newRow("10 MB") << large << u"54321"_s;
    QTest::newRow("invalid utf-8") << QByteArray("{\"zip\": \"12\xff\xfe"
                                                 "34\"}")
                                   << QString();
    QTest::newRow("deeply nested") << QByteArray(100000, '[') << QString();
    QTest::newRow("nested objects")
        << QByteArray("{\"zip\":").append(QByteArray(5000, '{')) << QString();
    QTest::newRow("nul bytes") << QByteArray("{\"zip\": \"1\0002\"}", 15) << QString();
}

void TestZipCode::hostileFilesAreHarmless()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, zipCode);
    QCOMPARE(ZipCode::fromWeatherJson(file), zipCode);
}

// The field saves each edit, and the model's rewrite of the field is an edit of its own
// that saves again. Each save replaces weather.json by a rename into the folder, which
// inotify counts.
void TestZipCode::savesPerKeystroke_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("saves");

    QTest::newRow("digit") << u"12"_s << u"3"_s << 1;
    QTest::newRow("letter") << u"12"_s << u"a"_s << 2;
    QTest::newRow("sixth digit") << u"12345"_s << u"6"_s << 2;
}

void TestZipCode::savesPerKeystroke()
{
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(int, saves);

    QTemporaryDir dir;
    HelperModel model(TestSupport::configWithoutPython(dir));
    model.setRunning(true); // nothing to start when the window shows
    HelperView view(model);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *field = view.findChild<QLineEdit *>(u"zipField"_s);
    QVERIFY(field);
    field->setFocus();
    QTest::keyClicks(field, before);
    // The saves of what was there before are over before the count begins.
    QVERIFY(TestSupport::waitForRefresh(view));
    QTRY_VERIFY(!model.isSavingZip());

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(model.supportDir()).constData(),
                              IN_MOVED_TO | IN_CLOSE_WRITE)
            >= 0);
    int counted = 0;
    // Saves of weather.json since the last call: renames onto it, or closes after a
    // write in place.
    const auto countSaves = [watch, &counted] {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                const bool weather = event->len > 0 && qstrcmp(event->name, "weather.json") == 0;
                if (weather && (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
                    ++counted;
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return counted;
    };

    QTest::keyClicks(field, typed);
    QTRY_COMPARE(countSaves(), saves);
    // ... and no more once the window has settled.
    QTest::qWait(200);
    QCOMPARE(countSaves(), saves);
    QCOMPARE(field->text(), ZipCode::normalized(before + typed));
}

// A disk on which every flush takes 200 ms, made by strace delaying each fsync of the
// typing program. The keystrokes must not wait for the flushes, the file on disk is
// whole at every moment and follows the typing in order, and the last code is there
// within a second of the last key.
void TestZipCode::typingNeverWaitsForTheDisk()
{
    const QString strace = QStandardPaths::findExecutable(u"strace"_s);
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    const QString dataDir = dir.filePath(u"Vantle"_s);
    const QString weather = dataDir + u"/weather.json"_s;
    const QString trace = dir.filePath(u"strace.log"_s);
    const QString code = u"02138"_s;

    QProcess typist;
    typist.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // LeakSanitizer cannot work in a traced process; the other tests check for leaks.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asanOptions = environment.value(u"ASAN_OPTIONS"_s);
    environment.insert(u"ASAN_OPTIONS"_s,
                       asanOptions + (asanOptions.isEmpty() ? u""_s : u":"_s)
                           + u"detect_leaks=0"_s);
    typist.setProcessEnvironment(environment);
    typist.start(strace,
                 {u"--seccomp-bpf"_s, u"-f"_s, u"-qq"_s, u"-o"_s, trace, u"-e"_s,
                  u"trace=fsync,fdatasync"_s, u"-e"_s,
                  u"inject=fsync,fdatasync:delay_enter=200000"_s, QStringLiteral(VANTLE_ZIP_TYPIST),
                  dataDir, code});
    QVERIFY(typist.waitForStarted());
    const auto stopTypist = qScopeGuard([&typist] {
        typist.kill();
        typist.waitForFinished();
    });

    // Read the file over and over while the typing goes on.
    QString lastSeen;
    bool appeared = false;
    QElapsedTimer bound;
    bound.start();
    while (!typist.waitForFinished(2)) {
        QVERIFY2(bound.elapsed() < 60000, "the typist never finished");
        QFile file(weather);
        if (!file.open(QIODevice::ReadOnly)) {
            QVERIFY2(!appeared, "weather.json was gone for a moment");
            continue;
        }
        appeared = true;
        const QByteArray bytes = file.readAll();
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(bytes, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, bytes.constData());
        QCOMPARE(object.keys(), QStringList{u"zip"_s});
        const QString seen = object.value(u"zip"_s).toString();
        // Saves land in the order they were typed: each is a longer prefix of the code.
        QVERIFY2(code.startsWith(seen) && seen.size() >= lastSeen.size(), qPrintable(seen));
        lastSeen = seen;
    }
    QCOMPARE(typist.exitStatus(), QProcess::NormalExit);
    QCOMPARE(typist.exitCode(), 0);
    QCOMPARE(WeatherFile::read(weather), code);

    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY2(log.readAll().contains("(DELAYED)"), "strace delayed no fsync");

    const QByteArray report = typist.readAllStandardOutput();
    qInfo("%s", report.trimmed().constData());
    const auto figure = [&report](const QByteArray &name) {
        for (const QByteArray &line : report.split('\n'))
            if (line.startsWith(name + ": "))
                return line.mid(name.size() + 2).toInt();
        return -1;
    };
    const int longestKeystroke = figure("longest keystroke ms");
    const int lastKeyToDisk = figure("last key to disk ms");
    QVERIFY2(longestKeystroke >= 0 && longestKeystroke <= 50, report.constData());
    QVERIFY2(lastKeyToDisk >= 0 && lastKeyToDisk <= 1000, report.constData());
}

// Temporary files beside weather.json at start: those of saves that were killed go, the
// one of a save under way in another process stays, and so does anything not ours.
void TestZipCode::leftoversClearedAtStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("heldOpen"); // locked by a live writer, as a save holds its file
    QTest::addColumn<bool>("kept");

    QTest::newRow("killed save") << u".weather.json.0k3x9v2mq81za"_s << false << false;
    QTest::newRow("save under way") << u".weather.json.0k3x9v2mq81za"_s << true << true;
    QTest::newRow("editor's swap file") << u".weather.json.swp"_s << false << true;
    QTest::newRow("another file's") << u".settings.json.0k3x9v2mq81za"_s << false << true;
}

void TestZipCode::leftoversClearedAtStart()
{
    QFETCH(QString, name);
    QFETCH(bool, heldOpen);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    const HelperConfig config = TestSupport::configIn(dir);
    QVERIFY(QDir().mkpath(config.dataDir));
    const QString leftover = QDir(config.dataDir).filePath(name);
    QVERIFY(TestSupport::writeFile(leftover, "{\n    \"zip\": \"1"));

    QProcess writer;
    if (heldOpen) {
        writer.start(u"/usr/bin/python3"_s,
                     {u"-c"_s,
                      u"import fcntl, sys, time\n"
                      "f = open(sys.argv[1], 'a')\n"
                      "fcntl.flock(f, fcntl.LOCK_EX)\n"
                      "print('locked', flush=True)\n"
                      "time.sleep(60)\n"_s,
                      leftover});
        QVERIFY(writer.waitForReadyRead(10000));
    }
    const auto stopWriter = qScopeGuard([&writer] {
        writer.kill();
        writer.waitForFinished();
    });

    HelperModel model(config);
    QCOMPARE(QFile::exists(leftover), kept);
}

QTEST_MAIN(TestZipCode)
#include "tst_zipcode.moc"
