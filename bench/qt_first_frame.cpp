// What any Qt window costs to reach the screen, for the cold start row to be read against:
// a QApplication showing one label in a window of the helper's size, with the helper's
// style. Everything before its first frame is loading Qt and its libraries, the platform,
// fontconfig and a font.
//
//   qt_first_frame LAUNCHED   prints {"seconds"} from LAUNCHED (CLOCK_REALTIME in ns, taken
//                             just before exec) to the window's first frame, like
//                             vantle-bench-host coldstart

#include "FirstFrame.h"
#include "shell/VantleHelperApp.h"

#include <QApplication>
#include <QLabel>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qt_first_frame LAUNCHED\n");
        return 2;
    }
    const qint64 launchedNs = std::atoll(argv[1]);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    FirstFrame firstFrame;
    app.installEventFilter(&firstFrame);
    QLabel window(QStringLiteral("serving :7421"));
    window.resize(VantleHelperApp::minimumContentSize);
    window.show();
    app.exec();
    if (!firstFrame.paintedAt)
        return 1;
    std::printf("{\"seconds\":%.9f}\n", double(*firstFrame.paintedAt - launchedNs) / 1e9);
    return 0;
}
