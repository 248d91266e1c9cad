// Clears the port given as the first argument the way the helper does before each launch,
// with the data folder given as the second, and prints the status that start() leaves:
// there is no interpreter, so nothing is launched.
#include "model/HelperModel.h"

#include <QCoreApplication>
#include <QTextStream>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    HelperConfig config;
    config.port = app.arguments().value(1).toInt();
    config.dataDir = app.arguments().value(2);
    config.hostName = u"cleaner"_s;
    config.interpreterCandidates = {};
    HelperModel model(config);
    model.start();
    QTextStream(stdout) << model.status() << Qt::endl;
    return 0;
}
