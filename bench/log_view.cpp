// The window's log beside the stock way to show it, each alone in a window of the helper's
// size (offscreen), in the helper's scroll area, font and colour:
//
//   logtext  the helper's LogText: edits only the two ends of its document, lays out and
//            draws at most once per frame, draws only the lines that changed
//   plain    a read-only QPlainTextEdit that nothing can be selected in, given the same
//            last 2000 clusters by setPlainText() at every change, its scroll position kept
//
//   log_view burst WIDGET READS BURSTS   BURSTS times: READS reads of collector lines, one
//                                        per turn of the event loop, then until the last is
//                                        drawn; prints {"cpuSeconds", "wakeUps", "reads",
//                                        "bursts"}
//   log_view idle WIDGET SECONDS         the real model serving the stand-in collector and
//                                        checking it every 4 s, its log shown; prints
//                                        {"cpuSeconds", "wakeUps", "seconds"}
#include "ProcessUsage.h"
#include "model/HelperModel.h"
#include "rules/OutputLog.h"
#include "rules/TextRules.h"
#include "window/LogText.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString projectRoot = QStringLiteral(VANTLE_PROJECT_ROOT);
// The helper's window, its log's height and the column's padding.
constexpr QSize windowSize{440, 460};
constexpr int logHeight = 90;
constexpr int padding = 20;

QFont logFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    return font;
}

void setLogColour(QWidget *widget)
{
    QPalette palette = widget->palette();
    const QColor green = QColor::fromRgbF(0.72f, 1.0f, 0.69f, 0.75f);
    palette.setColor(QPalette::WindowText, green);
    palette.setColor(QPalette::Text, green);
    palette.setColor(QPalette::Base, Qt::black);
    widget->setPalette(palette);
}

// One of the two ways to show the log.
class LogView
{
public:
    virtual ~LogView() = default;
    virtual QWidget *widget() = 0;
    virtual void setLog(const QString &log) = 0;
    // Whether what is drawn is the last text given.
    virtual bool drawn(const QString &log) const = 0;
};

class HelperLog : public LogView
{
public:
    explicit HelperLog(QWidget *parent)
        : m_area(new QScrollArea(parent))
        , m_text(new LogText)
    {
        m_area->setFixedHeight(logHeight);
        m_area->setFrameShape(QFrame::NoFrame);
        m_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_area->setWidgetResizable(true);
        m_text->setAccessibleName(u"Collector output"_s);
        m_text->setFont(logFont());
        setLogColour(m_text);
        m_area->setWidget(m_text);
    }

    QWidget *widget() override { return m_area; }
    void setLog(const QString &log) override { m_text->setText(log); }
    bool drawn(const QString &log) const override
    {
        return !m_text->layoutPending() && m_text->drawnText() == shown(log);
    }

    static QString shown(const QString &log)
    {
        QTextDocument document;
        document.setPlainText(TextRules::shownClusters(log));
        return document.toPlainText();
    }

private:
    QScrollArea *m_area;
    LogText *m_text;
};

class PlainLog : public LogView
{
public:
    explicit PlainLog(QWidget *parent)
        : m_edit(new QPlainTextEdit(parent))
    {
        m_edit->setFixedHeight(logHeight);
        m_edit->setFrameShape(QFrame::NoFrame);
        m_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_edit->setReadOnly(true);
        m_edit->setTextInteractionFlags(Qt::NoTextInteraction);
        m_edit->setUndoRedoEnabled(false);
        m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        m_edit->document()->setDocumentMargin(0);
        m_edit->setAccessibleName(u"Collector output"_s);
        m_edit->setFont(logFont());
        setLogColour(m_edit);
    }

    QWidget *widget() override { return m_edit; }
    void setLog(const QString &log) override
    {
        // The window never moves the log's scroll position; setPlainText() would.
        const int position = m_edit->verticalScrollBar()->value();
        m_edit->setPlainText(TextRules::shownClusters(log));
        m_edit->verticalScrollBar()->setValue(position);
    }
    bool drawn(const QString &log) const override
    {
        return m_edit->toPlainText() == HelperLog::shown(log);
    }

private:
    QPlainTextEdit *m_edit;
};

struct Window
{
    explicit Window(const QString &kind)
    {
        window.resize(windowSize);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(padding, padding, padding, padding);
        column->addStretch(1);
        if (kind == u"plain"_s)
            log = std::make_unique<PlainLog>(&window);
        else
            log = std::make_unique<HelperLog>(&window);
        column->addWidget(log->widget());
        window.show();
    }

    QWidget window;
    std::unique_ptr<LogView> log;
};

void runFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// A collector's log lines, read one at a time into the log as the model reads them.
class CollectorLines
{
public:
    const QString &log() const { return m_log; }

    void read()
    {
        const QByteArray bytes
            = "127.0.0.1 - - [13/Dec/2026 19:50:" + QByteArray::number(m_line % 60)
            + "] \"GET /health HTTP/1.1\" 200 - feed=" + QByteArray::number(m_line) + "\n";
        ++m_line;
        if (std::optional<QString> text = m_output.append(m_log, bytes))
            m_log = *text;
    }

    // The log full, as a collector that has run for a while leaves it.
    void fill()
    {
        for (int line = 0; line < 200; ++line)
            read();
    }

private:
    OutputLog m_output;
    QString m_log;
    int m_line = 0;
};

int burst(const QString &kind, int reads, int bursts)
{
    Window window(kind);
    CollectorLines lines;
    const QString &log = lines.log();
    const auto read = [&] { lines.read(); };
    lines.fill();
    window.log->setLog(log);
    runFor(500ms);

    const ProcessUsage before = processUsage();
    countInstructionsFromHere();
    for (int burst = 0; burst < bursts; ++burst) {
        for (int i = 0; i < reads; ++i) {
            read();
            window.log->setLog(log);
            // Each read of the pipe is a turn of the event loop of its own.
            QCoreApplication::processEvents();
        }
        // Until the last read is drawn, looking once a frame, and a moment of quiet.
        while (!window.log->drawn(log))
            runFor(16ms);
        runFor(100ms);
    }
    dumpInstructionsCounted();
    const ProcessUsage spent = processUsage() - before;
    std::printf("{\"cpuSeconds\":%.6f,\"wakeUps\":%ld,\"reads\":%d,\"bursts\":%d}\n",
                spent.cpuSeconds, spent.wakeUps, reads, bursts);
    return 0;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int idle(const QString &kind, int seconds)
{
    QTemporaryDir dir;
    HelperConfig config;
    config.dataDir = dir.filePath(u"data"_s);
    config.hostName = u"bench"_s;
    config.port = freePort();
    config.resourceDir = dir.filePath(u"resources"_s);
    QDir().mkpath(config.resourceDir);
    QFile::copy(projectRoot + u"/collector/collect.py"_s,
                QDir(config.resourceDir).filePath(u"collect.py"_s));
    HelperModel model(config);
    // The collector's lines are added to a full log, as after the helper has run a while:
    // the cost of showing a log grows with it.
    CollectorLines lines;
    lines.fill();
    model.setLog(lines.log());
    Window window(kind);
    window.log->setLog(model.log());
    // As the window refreshes: once the change is stored, at most once per turn.
    QObject::connect(&model, &HelperModel::changed, &window.window,
                     [&] { window.log->setLog(model.log()); });
    model.start();
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (model.health() == u"up"_s)
            loop.quit();
    });
    look.start(50);
    QTimer expiry;
    expiry.setSingleShot(true);
    QObject::connect(&expiry, &QTimer::timeout, &loop, &QEventLoop::quit);
    expiry.start(15s);
    loop.exec();
    look.stop();
    expiry.stop();
    if (model.health() != u"up"_s)
        return 1;
    runFor(1s);
    const ProcessUsage before = processUsage();
    countInstructionsFromHere();
    runFor(std::chrono::seconds(seconds));
    dumpInstructionsCounted();
    const ProcessUsage spent = processUsage() - before;
    model.stop();
    std::printf("{\"cpuSeconds\":%.6f,\"wakeUps\":%ld,\"seconds\":%d}\n", spent.cpuSeconds,
                spent.wakeUps, seconds);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 5 && args[1] == u"burst"_s)
        return burst(args[2], args[3].toInt(), args[4].toInt());
    if (args.size() >= 4 && args[1] == u"idle"_s)
        return idle(args[2], args[3].toInt());
    std::fprintf(stderr,
                 "usage: log_view burst logtext|plain READS BURSTS | "
                 "idle logtext|plain SECONDS\n");
    return 2;
}
