#include "rules/HealthReport.h"

#include <cstddef>
#include <cstdint>

// Any bytes as the body of a 200 reply. An accepted report always stays within what the
// window can show: no usage line without an entry, none for a rejected reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const HealthReport::Reading reading = HealthReport::read(body, 200);
    if (!reading.up && (reading.feedItems || reading.usageLine))
        __builtin_trap();
    if (reading.usageLine && reading.usageLine->isEmpty())
        __builtin_trap();
    if (reading.feedItems)
        (void)HealthReport::servingText(7421, *reading.feedItems);

    // The same bytes under any other status, or with no status, never count.
    const HealthReport::Reading other = HealthReport::read(body, size % 2 ? 204 : 0);
    if (other.up || other.feedItems || other.usageLine)
        __builtin_trap();
    return 0;
}
