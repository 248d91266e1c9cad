/*
 * Picks restart waits, returning the current wait before a quick end doubles the next, capped at
 * longest.
 */
#include "rules/RestartBackoff.h"

#include <algorithm>

RestartBackoff::Duration RestartBackoff::next(Duration runLength)
{
    if (runLength >= settled)
        m_delay = shortest;
    const Duration delay = m_delay;
    if (runLength < quickEnd)
        m_delay = std::min(m_delay * 2, longest);
    return delay;
}
