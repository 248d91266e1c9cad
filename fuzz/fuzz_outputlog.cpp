#include "rules/OutputLog.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// The last count clusters by ICU's own backward walk, without any shortcut.
QString lastClustersByIcu(const QString &text, qsizetype count)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode(false, text.utf16(), int32_t(text.size()));
    iterator->setText(unicode);
    int32_t start = iterator->last();
    for (qsizetype walked = 0; walked < count && start > 0; ++walked)
        start = iterator->previous();
    return text.sliced(start);
}

QString inReads(OutputLog &output, QByteArrayView stream, const std::vector<qsizetype> &sizes)
{
    QString log;
    qsizetype at = 0;
    for (size_t turn = 0; at < stream.size(); ++turn) {
        const qsizetype length = std::min(sizes[turn % sizes.size()], stream.size() - at);
        if (std::optional<QString> next = output.append(log, stream.sliced(at, length)))
            log = *next;
        at += length;
    }
    return log;
}

} // namespace

// Any byte stream, cut into reads of any sizes, leaves the log that decoding the whole
// stream at once and keeping its last clusters leaves. Small logs and small first pieces
// make reads decoded in many pieces, and reads that need the log, easy to reach.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const auto kept = provider.ConsumeIntegralInRange<qsizetype>(1, 40);
    const auto firstPiece = provider.ConsumeIntegralInRange<qsizetype>(1, 200);
    std::vector<qsizetype> readSizes(provider.ConsumeIntegralInRange<size_t>(1, 16));
    for (qsizetype &readSize : readSizes)
        readSize = provider.ConsumeIntegralInRange<qsizetype>(1, 400);
    const std::string remaining = provider.ConsumeRemainingBytesAsString();
    const QByteArrayView stream(remaining.data(), qsizetype(remaining.size()));

    const QString whole = OutputLog::decode(stream.chopped(OutputLog::incompleteTail(stream)));
    // Valid UTF-8 comes through unchanged, a byte order mark included.
    if (stream.isValidUtf8() && whole.toUtf8() != stream)
        __builtin_trap();

    OutputLog small(kept, firstPiece);
    const QString log = inReads(small, stream, readSizes);
    if (log != lastClustersByIcu(whole, kept))
        __builtin_trap();
    // Once the stream ends, what was held back counts too, as in one read of it all.
    if (small.finish(log).value_or(log) != lastClustersByIcu(OutputLog::decode(stream), kept))
        __builtin_trap();
    OutputLog program;
    if (inReads(program, stream, readSizes) != lastClustersByIcu(whole, OutputLog::maxClusters))
        __builtin_trap();
    return 0;
}
