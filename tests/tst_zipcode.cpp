#include "HelperModel.h"
#include "TestSupport.h"
#include "TextRules.h"
#include "ZipCode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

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
    void failedSaveKeepsOldFile();
    void hostileFilesAreHarmless_data();
    void hostileFilesAreHarmless();

private:
    static void writeFile(const QString &path, const QByteArray &bytes);
    static QByteArray readFile(const QString &path);
};

void TestZipCode::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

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

    QCOMPARE(model.zipCode(), cleaned);
    QCOMPARE(model.needsZip(), needsZip);
    const QByteArray written = readFile(model.weatherFile());
    QVERIFY2(written.contains('\n'), "the file is pretty-printed");
    QCOMPARE(QJsonDocument::fromJson(written).object(), QJsonObject({{u"zip"_s, cleaned}}));

    // Saving the cleaned text again changes nothing and writes the same content.
    model.saveZip();
    QCOMPARE(model.zipCode(), cleaned);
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
        writeFile(path, file);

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
    writeFile(path, original);
    const QDateTime modified = QFileInfo(path).lastModified();

    HelperModel model(config);
    QCOMPARE(model.zipCode(), u"2138"_s);
    QCOMPARE(readFile(path), original);
    QCOMPARE(QFileInfo(path).lastModified(), modified);

    QTemporaryDir empty;
    HelperModel fresh(TestSupport::configIn(empty));
    QVERIFY(!QFile::exists(fresh.weatherFile()));
}

void TestZipCode::failedSaveKeepsOldFile()
{
    QTemporaryDir dir;
    HelperModel model(TestSupport::configIn(dir));
    model.setZipCode(u"11111"_s);
    model.saveZip();
    const QByteArray before = readFile(model.weatherFile());
    QVERIFY(!before.isEmpty());

    QFile::setPermissions(model.supportDir(), QFile::ReadOwner | QFile::ExeOwner);
    {
        TestSupport::PermissionsEnforced enforced;
        model.setZipCode(u"2222x2"_s);
        model.saveZip();
    }
    QFile::setPermissions(model.supportDir(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(model.zipCode(), u"22222"_s);
    QCOMPARE(readFile(model.weatherFile()), before);
    QCOMPARE(QDir(model.supportDir()).entryList(QDir::Files | QDir::Hidden),
             QStringList{u"weather.json"_s});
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

QTEST_GUILESS_MAIN(TestZipCode)
#include "tst_zipcode.moc"
