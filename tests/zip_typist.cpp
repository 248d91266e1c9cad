// Types a ZIP code into the helper window the way a person does, one key at a time, into
// the data folder given as the first argument. Prints how long the longest keystroke kept
// the window busy, and how long after the last key the code was in weather.json.
#include "model/HelperModel.h"
#include "model/WeatherFile.h"
#include "window/HelperView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    HelperConfig config;
    config.dataDir = app.arguments().value(1);
    config.hostName = u"typist"_s;
    const QString code = app.arguments().value(2, u"02138"_s);
    HelperModel model(config);
    model.setRunning(true); // nothing to start when the window shows
    HelperView view(model);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return 2;
    auto *field = view.findChild<QLineEdit *>(u"zipField"_s);
    if (!field)
        return 2;
    field->setFocus();

    qint64 longest = 0;
    QElapsedTimer sinceLastKey;
    for (const QChar key : code) {
        QElapsedTimer keystroke;
        keystroke.start();
        QTest::keyClick(field, key.toLatin1());
        longest = qMax(longest, keystroke.elapsed());
        sinceLastKey.start();
        // A quick typist's pace.
        QTest::qWait(40);
    }
    const bool stored
        = QTest::qWaitFor([&] { return WeatherFile::read(model.weatherFile()) == code; }, 10000);
    const qint64 toDisk = sinceLastKey.elapsed();

    QFile out;
    out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    out.write(QByteArray("longest keystroke ms: ") + QByteArray::number(longest) + '\n');
    out.write(QByteArray("last key to disk ms: ")
              + (stored ? QByteArray::number(toDisk) : QByteArray("never")) + '\n');
    return 0;
}
