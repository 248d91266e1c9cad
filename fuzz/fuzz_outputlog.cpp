#include "OutputLog.h"

#include "TextRules.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Any byte stream, cut into reads of any sizes, leaves the log that decoding the whole
// stream at once and keeping its last clusters leaves.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    std::vector<qsizetype> readSizes(provider.ConsumeIntegralInRange<size_t>(1, 16));
    for (qsizetype &readSize : readSizes)
        readSize = provider.ConsumeIntegralInRange<qsizetype>(1, 300);
    const std::string remaining = provider.ConsumeRemainingBytesAsString();
    const QByteArrayView stream(remaining.data(), qsizetype(remaining.size()));

    OutputLog inReads;
    QString log;
    qsizetype at = 0;
    for (size_t turn = 0; at < stream.size(); ++turn) {
        const qsizetype length = std::min(readSizes[turn % readSizes.size()], stream.size() - at);
        log = OutputLog::appended(log, inReads.decode(stream.sliced(at, length)));
        at += length;
    }

    OutputLog atOnce;
    const QString whole = atOnce.decode(stream);
    if (log != TextRules::lastClusters(whole, OutputLog::maxClusters))
        __builtin_trap();
    // Valid UTF-8 comes through unchanged.
    if (stream.isValidUtf8() && whole != QString::fromUtf8(stream))
        __builtin_trap();
    if (TextRules::lastClusters(log, OutputLog::maxClusters) != log)
        __builtin_trap();
    return 0;
}
