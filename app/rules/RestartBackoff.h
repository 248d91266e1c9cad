#pragma once

#include <chrono>

// How long to wait before starting again a collector that ended by itself: the back-off of
// the usual service supervisors. A collector that keeps failing at once is not hammered,
// and one that served a good while and then fell is back at once. No event loop here.
class RestartBackoff
{
public:
    using Duration = std::chrono::milliseconds;

    static constexpr Duration shortest{std::chrono::seconds(1)};
    static constexpr Duration longest{std::chrono::seconds(60)};
    // A run that ends sooner than this after its start counts as a failure to start.
    static constexpr Duration quickEnd{std::chrono::seconds(10)};
    // A run that served this long proves the collector sound again.
    static constexpr Duration settled{std::chrono::seconds(60)};

    // The wait before the next start, for a run that lasted runLength. Each quick end
    // doubles the wait that follows it, up to the longest; a settled run starts over from
    // the shortest; a run in between keeps the wait as it is.
    Duration next(Duration runLength);

    // The wait the next end of a settled run would get; for a fresh start by the user.
    void reset() { m_delay = shortest; }

private:
    Duration m_delay = shortest;
};
