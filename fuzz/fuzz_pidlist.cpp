#include "model/Housekeeping.h"

#include <cstddef>
#include <cstdint>

// Any bytes as lsof's output: only ids above 0 that are not our own come out, each one
// a number the parser reads back unchanged, and the list survives a round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr qint64 ownPid = 4242;
    const QByteArray output(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QList<qint32>> pids = Housekeeping::pidsToSignal(output, ownPid);
    if (!pids)
        return 0;
    QByteArray written;
    for (const qint32 pid : *pids) {
        if (pid <= 0 || pid == ownPid)
            __builtin_trap();
        if (Housekeeping::parsePid(QString::number(pid)) != pid)
            __builtin_trap();
        written += QByteArray::number(pid) + '\n';
    }
    if (Housekeeping::pidsToSignal(written, ownPid) != pids)
        __builtin_trap();
    return 0;
}
