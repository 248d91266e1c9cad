#include "model/OutputLog.h"

#include "model/TextRules.h"

#include <QStringDecoder>

#include <unicode/ucnv.h>

#include <memory>

namespace {

bool isContinuation(char byte)
{
    return (uchar(byte) & 0xC0) == 0x80;
}

// Bytes a sequence takes by its first byte; bytes that no valid sequence begins with
// count by their bit pattern, which only ever holds back more than needed.
qsizetype sequenceLength(char lead)
{
    const uchar byte = uchar(lead);
    if (byte >= 0xF0)
        return 4;
    if (byte >= 0xE0)
        return 3;
    return byte >= 0xC0 ? 2 : 1;
}

} // namespace

OutputLog::OutputLog(qsizetype keptClusters, qsizetype tailBytes)
    : m_keptClusters(keptClusters)
    , m_tailBytes(tailBytes)
{
}

qsizetype OutputLog::incompleteTail(QByteArrayView bytes)
{
    // Holding back the start of a sequence is always safe: it is decoded together with
    // what follows, as one read of the whole stream would decode it.
    for (qsizetype back = 1; back <= std::min<qsizetype>(4, bytes.size()); ++back) {
        const char byte = bytes[bytes.size() - back];
        if (isContinuation(byte))
            continue;
        return sequenceLength(byte) > back ? back : 0;
    }
    return 0;
}

QString OutputLog::decode(QByteArrayView bytes)
{
    // Stateless: the split between reads is ours to handle. Qt 6.4's stateful decoder
    // loses the valid character after an invalid sequence cut between two reads.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (!decoder.hasError())
        return text;
    // Invalid input is rare; ICU replaces each maximal invalid subpart with one U+FFFD, as
    // Unicode recommends, where Qt gives one per byte.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open("UTF-8", &status),
                                                                      &ucnv_close);
    if (U_FAILURE(status))
        return text;
    // Each byte gives at most one UTF-16 unit.
    text.resize(bytes.size());
    const char *source = bytes.data();
    auto *const begin = reinterpret_cast<UChar *>(text.data());
    UChar *target = begin;
    ucnv_toUnicode(converter.get(), &target, begin + text.size(), &source,
                   bytes.data() + bytes.size(), nullptr, true, &status);
    text.truncate(U_SUCCESS(status) ? target - begin : 0);
    return text;
}

std::optional<QString> OutputLog::append(const QString &log, QByteArrayView read)
{
    QByteArray joined;
    QByteArrayView bytes = read;
    if (!m_pending.isEmpty()) {
        joined = m_pending;
        joined.append(read);
        bytes = joined;
    }
    const qsizetype held = incompleteTail(bytes);
    m_pending = bytes.last(held).toByteArray();
    bytes.chop(held);
    if (bytes.isEmpty())
        return std::nullopt;

    // Of a large read only the end can reach the log: decode its end, from the start of a
    // character. Four bytes a cluster cover any script; only runs of combining marks need
    // more, up to tailBytes, and past that the whole read.
    const qsizetype tails[] = {std::min(4 * m_keptClusters, m_tailBytes), m_tailBytes};
    for (qsizetype stage = 0; stage < 2; ++stage) {
        const qsizetype tail = tails[stage];
        if (bytes.size() <= tail || (stage > 0 && tail == tails[0]))
            break;
        qsizetype from = bytes.size() - tail;
        while (from < bytes.size() && isContinuation(bytes[from]))
            ++from;
        QString text = decode(bytes.sliced(from));
        if (keepTail(text))
            return text;
    }
    QString text = decode(bytes);
    if (keepTail(text))
        return text;
    return kept(log + text);
}

std::optional<QString> OutputLog::finish(const QString &log)
{
    if (m_pending.isEmpty())
        return std::nullopt;
    const QString text = decode(m_pending);
    m_pending.clear();
    return kept(log + text);
}

// When the new text alone holds all the clusters the log keeps, the log is what follows
// the text's first boundary that nothing before it can move; the old log plays no part.
// Then text becomes the log, losing its start in place; otherwise it stays as it was.
bool OutputLog::keepTail(QString &text) const
{
    qsizetype cut = 1;
    while (cut < text.size() && !TextRules::isFixedBoundary(text, cut))
        ++cut;
    if (cut >= text.size())
        return false;
    qsizetype found = 0;
    const qsizetype start
        = TextRules::lastClustersStart(QStringView(text).sliced(cut), m_keptClusters, &found);
    if (found < m_keptClusters)
        return false;
    text.remove(0, cut + start);
    text = capped(std::move(text));
    return true;
}

QString OutputLog::kept(const QString &text) const
{
    return capped(TextRules::lastClusters(text, m_keptClusters));
}

QString OutputLog::capped(QString text)
{
    if (text.size() <= maxUnits)
        return text;
    qsizetype start = text.size() - maxUnits;
    if (text.at(start).isLowSurrogate())
        ++start;
    return text.sliced(start);
}
