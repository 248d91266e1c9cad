#pragma once

#include <array>
#include <chrono>
#include <optional>

// Which desktop notice, if any, an event of the collector or of its feed calls for. The
// notices tell someone who closed the window that the TV's feed fell and came back; they
// must neither repeat what the window already shows nor flood the desktop when a
// collector flaps. No event loop here: the caller passes the time of each event.
class NoticeRules
{
public:
    // Time on a monotonic clock, from any fixed start.
    using Time = std::chrono::milliseconds;

    enum class Kind { CollectorStopped, FeedDown, FeedUpAgain };

    // The least time between two notices of one kind.
    static constexpr Time spacing{std::chrono::minutes(1)};
    // Failed checks in a row, after a good one, that make the feed count as fallen.
    static constexpr int downChecks = 2;

    // quiet: no notice may show now (the window is shown, or notices are turned off);
    // what happened still counts for what follows.

    // The collector's process ended; asked: through the user's own Stop.
    std::optional<Kind> collectorEnded(bool asked, bool quiet, Time now);
    // A health check ended; collectorRuns: the collector was serving when it did.
    std::optional<Kind> checkRead(bool up, bool collectorRuns, bool quiet, Time now);
    // The user stopped the collector: whatever fell before is the user's business now.
    void stopped();

private:
    std::optional<Kind> give(Kind kind, bool quiet, Time now);

    // The feed was seen up since the collector last started or fell.
    bool m_seenUp = false;
    int m_failedInARow = 0;
    // A notice of a fall was given and no notice of the feed's return yet.
    bool m_fallNoticed = false;
    std::array<std::optional<Time>, 3> m_lastGiven;
};
