// Saves ZIP codes into the data folder given as the first argument as fast as it can,
// the way the window does on every keystroke, until it has saved the given count.
// Prints "ready" once the first save is done, so a test can kill it mid-stream.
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
    for (int i = 0; i < count; ++i) {
        // Alternate long and short codes, with junk the save must clean away.
        model.setZipCode(i % 2 ? u"%1-x"_s.arg(10000 + i % 90000) : u"a%1"_s.arg(i % 1000));
        model.saveZip();
        if (i == 0)
            out.write("ready\n");
    }
    return 0;
}
