#include "rules/NoticeRules.h"

#include <cstddef>

std::optional<NoticeRules::Kind> NoticeRules::collectorEnded(bool asked, bool quiet, Time now)
{
    m_seenUp = false;
    m_failedInARow = 0;
    if (asked) {
        stopped();
        return std::nullopt;
    }
    return give(Kind::CollectorStopped, quiet, now);
}

std::optional<NoticeRules::Kind> NoticeRules::checkRead(bool up, bool collectorRuns, bool quiet,
                                                        Time now)
{
    // With no collector the feed is down for a reason already told, or the user's own.
    if (!collectorRuns) {
        m_seenUp = false;
        m_failedInARow = 0;
        return std::nullopt;
    }
    if (up) {
        m_seenUp = true;
        m_failedInARow = 0;
        if (!m_fallNoticed)
            return std::nullopt;
        // A return that cannot be told now is not told later either: by then it is stale.
        m_fallNoticed = false;
        return give(Kind::FeedUpAgain, quiet, now);
    }
    // A collector still coming up fails its first checks; only a fall from up counts.
    if (!m_seenUp || ++m_failedInARow != downChecks)
        return std::nullopt;
    return give(Kind::FeedDown, quiet, now);
}

void NoticeRules::stopped()
{
    m_seenUp = false;
    m_failedInARow = 0;
    m_fallNoticed = false;
}

std::optional<NoticeRules::Kind> NoticeRules::give(Kind kind, bool quiet, Time now)
{
    if (quiet)
        return std::nullopt;
    std::optional<Time> &last = m_lastGiven[std::size_t(kind)];
    if (last && now - *last < spacing)
        return std::nullopt;
    last = now;
    if (kind != Kind::FeedUpAgain)
        m_fallNoticed = true;
    return kind;
}
