// Saves ZIP codes into the data folder given as the first argument as fast as it can,
// the way the window does on every keystroke, until it has saved the given count.
// Prints "ready" once the first save is on the disk, so a test can kill it mid-stream.
#include "model/HelperModel.h"

#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    HelperConfig config;
    config.dataDir = app.arguments().value(1);
    config.hostName = u"saver"_s;
    const int count = app.arguments().value(2).toInt();
    HelperModel model(config);
    QFile out;
    // The descriptor, not the stdio stream: stdout into a pipe is block-buffered, and
    // "ready" would only leave at exit, after the last save.
    out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered);
    // Each save starts once the one before is on the disk, so that every one is written.
    int saved = 0;
    const auto saveNext = [&] {
        // Alternate long and short codes, with junk the save must clean away.
        model.setZipCode(saved % 2 ? u"%1-x"_s.arg(10000 + saved % 90000)
                                   : u"a%1"_s.arg(saved % 1000));
        model.saveZip();
    };
    QObject::connect(&model, &HelperModel::zipSaved, &app, [&] {
        if (++saved == 1)
            out.write("ready\n");
        if (saved == count)
            app.quit();
        else
            saveNext();
    });
    saveNext();
    return app.exec();
}
