#include "HelperModel.h"
#include "TestSupport.h"
#include "ZipCode.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

class TestFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void zipFileSurvivesSigkill();
};

void TestFaults::zipFileSurvivesSigkill()
{
    QTemporaryDir dir;
    const QString weather = dir.filePath(u"weather.json"_s);
    auto *random = QRandomGenerator::global();
    int killedMidStream = 0;
    for (int round = 0; round < 20; ++round) {
        QProcess saver;
        saver.start(QStringLiteral(VANTLE_ZIP_SAVER), {dir.path(), u"1000"_s});
        QVERIFY(saver.waitForReadyRead(10000));
        QTest::qWait(int(random->bounded(1, 30)));
        // processId() is 0 once the saver has ended, and kill(0) would hit the whole group.
        if (const qint64 pid = saver.processId(); pid > 0) {
            ++killedMidStream;
            ::kill(pid_t(pid), SIGKILL);
        }
        QVERIFY(saver.waitForFinished(10000));

        QFile file(weather);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, bytes.constData());
        const QString code = document.object().value(u"zip"_s).toString();
        QCOMPARE(document.object().keys(), QStringList{u"zip"_s});
        QCOMPARE(ZipCode::normalized(code), code);
        QVERIFY(!code.isEmpty());
    }
    QVERIFY2(killedMidStream > 0, "no round killed the saver while it was saving");
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
