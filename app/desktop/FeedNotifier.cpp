/*
 * Turns the collector's ends and the health poller's readings into desktop notices. Each event
 * goes first to m_rules, with the time since construction and whether notices are quiet, and a
 * notice is sent through m_client only when the rules return one. The handle of the last fall
 * notice is kept, so the notice of the feed's return takes its place on the desktop.
 */
#include "desktop/FeedNotifier.h"

#include "model/CollectorProcess.h"
#include "model/HealthPoller.h"
#include "model/HelperModel.h"
#include "rules/TextRules.h"

using namespace Qt::StringLiterals;

namespace {

// The last line the collector wrote, without its line break.
QString lastLineOf(const QString &log)
{
    // Trailing line breaks are skipped first, so "a\nb\n\n" gives end 3, the search from index 2
    // finds the break at 1, and the result is "b".
    qsizetype end = log.size();
    while (end > 0 && (log[end - 1] == u'\n' || log[end - 1] == u'\r'))
        --end;
    const qsizetype start = log.lastIndexOf(u'\n', end - 1) + 1;
    return log.mid(start, end - start);
}

} // namespace

FeedNotifier::FeedNotifier(HelperModel &model, std::function<bool()> windowShown, QObject *parent)
    : QObject(parent)
    , m_model(&model)
    , m_windowShown(std::move(windowShown))
{
    // now() counts milliseconds from here.
    m_clock.start();
    connect(&model.collector(), &CollectorProcess::ended, this, &FeedNotifier::collectorEnded);
    connect(&model.healthPoller(), &HealthPoller::reportRead, this, &FeedNotifier::checkRead);
    connect(&model, &HelperModel::stopped, this, [this] { m_rules.stopped(); });
    connect(&m_client, &NotificationClient::activated, this, &FeedNotifier::showRequested);
}

FeedNotifier::~FeedNotifier() = default;

bool FeedNotifier::quiet() const
{
    return !m_enabled || m_windowShown();
}

NoticeRules::Time FeedNotifier::now() const
{
    return NoticeRules::Time(m_clock.elapsed());
}

void FeedNotifier::collectorEnded(int exitCode, bool asked)
{
    // The rules are told even while quiet, so what happens with the window open or notices off
    // still counts; false means no notice is due.
    if (!m_model || !m_rules.collectorEnded(asked, quiet(), now()))
        return;
    // The window's STATUS row as it reads now, and the collector's last words.
    QString body = TextRules::upperCased(u"stopped (%1)"_s.arg(exitCode));
    const QString lastLine = lastLineOf(m_model->collector().log());
    if (!lastLine.isEmpty())
        body += u'\n' + lastLine;
    give(NoticeRules::Kind::CollectorStopped, body);
}

void FeedNotifier::checkRead(const HealthReport::Reading &reading)
{
    if (!m_model)
        return;
    if (const std::optional<NoticeRules::Kind> kind
        = m_rules.checkRead(reading.up, m_model->running(), quiet(), now()))
        give(*kind);
}

void FeedNotifier::give(NoticeRules::Kind kind, const QString &body)
{
    const QString show = u"Show VantleHelper"_s;
    switch (kind) {
    case NoticeRules::Kind::CollectorStopped:
        // Kept so the later FeedUpAgain notice replaces this one.
        m_fallNotice = m_client.notify(u"Collector stopped"_s, body, show);
        return;
    case NoticeRules::Kind::FeedDown:
        m_fallNotice = m_client.notify(u"Feed down"_s, body, show);
        return;
    case NoticeRules::Kind::FeedUpAgain:
        m_client.notify(u"Feed up again"_s, body, show, m_fallNotice);
        // Cleared so that a second return does not replace the same notice again; 0 replaces
        // nothing, and notify() never returns it.
        m_fallNotice = 0;
        return;
    }
}
