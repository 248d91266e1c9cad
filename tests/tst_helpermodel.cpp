#include "HelperModel.h"
#include "HostName.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

class TestHelperModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructionDefaults();
    void dataFolder_data();
    void dataFolder();
    void everyAssignmentNotifiesFirst();
    void hostName_data();
    void hostName();
    void prettyNameFromMachineInfo_data();
    void prettyNameFromMachineInfo();
};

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
    QCOMPARE(model.usageLine().size(), 45);
    QCOMPARE(model.zipCode(), QString());
    QVERIFY(model.needsZip());
    QVERIFY(!model.hasProcess());
    QVERIFY(!model.hasAdvertiser());
    QVERIFY(!model.hasHealthTimer());
    QCOMPARE(model.supportDir(), config.dataDir);
    QCOMPARE(model.weatherFile(), config.dataDir + u"/weather.json"_s);

    // The program's own configuration: the fixed port and the user's data folder.
    const HelperConfig fixed;
    QCOMPARE(fixed.port, 7421);
    QCOMPARE(fixed.healthPeriod.count(), 4000);
    QCOMPARE(fixed.healthTimeout.count(), 2000);
    QCOMPARE(fixed.portPause.count(), 300);
}

void TestHelperModel::dataFolder_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("created");

    QTest::newRow("missing with missing parents") << u"missing"_s << true;
    QTest::newRow("already there") << u"existing"_s << true;
    QTest::newRow("under a regular file") << u"blocked"_s << false;
}

void TestHelperModel::dataFolder()
{
    QFETCH(QString, layout);
    QFETCH(bool, created);

    QTemporaryDir dir;
    HelperConfig config = TestSupport::configIn(dir);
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
    QCOMPARE(QFileInfo(config.dataDir).isDir(), created);
    QCOMPARE(model.zipCode(), layout == u"existing"_s ? u"02138"_s : QString());
    QCOMPARE(model.status(), u"starting"_s);

    // Saving into a folder that could not be made fails silently and keeps the field.
    model.setZipCode(u"9x8"_s);
    model.saveZip();
    QCOMPARE(model.zipCode(), u"98"_s);
    QCOMPARE(QFile::exists(model.weatherFile()), created);
}

void TestHelperModel::everyAssignmentNotifiesFirst()
{
    QTemporaryDir dir;
    HelperModel model(TestSupport::configIn(dir));
    QStringList seenBeforeStore;
    connect(&model, &HelperModel::aboutToChange, this, [&] { seenBeforeStore << model.status(); });
    QSignalSpy spy(&model, &HelperModel::aboutToChange);

    model.setStatus(u"starting"_s); // equal to the current value: still one notification
    QCOMPARE(spy.size(), 1);
    model.setStatus(u"serving :1"_s);
    QCOMPARE(spy.size(), 2);
    QCOMPARE(seenBeforeStore, QStringList({u"starting"_s, u"starting"_s}));

    model.setRunning(false);
    model.setLog(QString());
    model.setHealth(u"down"_s);
    model.setUsageLine(model.usageLine());
    model.setZipCode(QString());
    QCOMPARE(spy.size(), 7);
}

void TestHelperModel::hostName_data()
{
    QTest::addColumn<QString>("pretty");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("shown");

    QTest::newRow("pretty name wins") << u"Ada’s Laptop"_s << u"ada-laptop"_s << u"Ada’s Laptop"_s;
    QTest::newRow("host name") << QString() << u"ada-laptop"_s << u"ada-laptop"_s;
    QTest::newRow("blank pretty name") << u"  "_s << u"ada-laptop"_s << u"ada-laptop"_s;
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

    QTest::newRow("quoted") << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n")
                            << u"Ada's Laptop"_s;
    QTest::newRow("plain") << QByteArray("PRETTY_HOSTNAME=Study\n") << u"Study"_s;
    QTest::newRow("escaped quote")
        << QByteArray(R"(PRETTY_HOSTNAME="The \"Den\"")") << u"The \"Den\""_s;
    QTest::newRow("utf-8") << QByteArray("PRETTY_HOSTNAME=\"K\xc3\xbc"
                                         "che\"")
                           << u"Küche"_s;
    QTest::newRow("absent") << QByteArray("CHASSIS=desktop\n") << QString();
}

void TestHelperModel::prettyNameFromMachineInfo()
{
    QFETCH(QByteArray, machineInfo);
    QFETCH(QString, pretty);
    QCOMPARE(HostName::prettyNameFromMachineInfo(machineInfo), pretty);
}

QTEST_GUILESS_MAIN(TestHelperModel)
#include "tst_helpermodel.moc"
