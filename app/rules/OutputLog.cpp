#include "rules/OutputLog.h"

#include "rules/TextRules.h"

#include <QStringDecoder>

#include <unicode/ucnv.h>

#include <algorithm>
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

OutputLog::OutputLog(qsizetype keptClusters, qsizetype firstPiece)
    : m_keptClusters(keptClusters)
    , m_firstPiece(std::max<qsizetype>(firstPiece, 1))
{ }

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
                           QStringDecoder::Flag::Stateless
                               | QStringDecoder::Flag::ConvertInitialBom);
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

    // Only the end of a read can reach the log: it is decoded from its end, a piece at a
    // time, each twice as long as the one before, until the text decoded holds the clusters
    // the log keeps after a boundary that nothing before it can move. A piece begins at the
    // start of a character, where decoding the pieces apart gives what decoding them
    // together gives. Clusters are counted back once: text from end on holds found of them,
    // and end is such a boundary (or the end of the read).
    QString text;
    qsizetype from = bytes.size();
    qsizetype end = 0;
    qsizetype found = 0;
    for (qsizetype piece = m_firstPiece; from > 0; piece *= 2) {
        qsizetype next = std::max<qsizetype>(from - piece, 0);
        while (next > 0 && isContinuation(bytes[next]))
            --next;
        QString head = decode(bytes.sliced(next, from - next));
        const qsizetype headSize = head.size();
        if (text.isEmpty())
            text = std::move(head);
        else
            text.prepend(head);
        end += headSize;
        from = next;
        // Past where the new piece meets the text before, earlier turns searched.
        const qsizetype searched = std::min(end, headSize + 1);
        qsizetype cut = 1;
        while (cut < searched && !TextRules::isFixedBoundary(text, cut))
            ++cut;
        if (cut >= searched)
            continue;
        qsizetype more = 0;
        const qsizetype start = TextRules::lastClustersStart(
            QStringView(text).sliced(cut, end - cut), m_keptClusters - found, &more);
        found += more;
        if (found >= m_keptClusters) {
            // Dropping the start of a string moves where it begins, without a copy.
            text.remove(0, cut + start);
            return capped(std::move(text));
        }
        end = cut;
    }
    // The read holds fewer clusters than the log keeps: the rest are the log's last ones.
    // Every cluster takes a unit at least, so a log that short is kept whole, unwalked.
    QString withLog = log + text;
    const QStringView rest = QStringView(withLog).first(log.size() + end);
    if (rest.size() > m_keptClusters - found)
        withLog.remove(0, TextRules::lastClustersStart(rest, m_keptClusters - found));
    return capped(std::move(withLog));
}

std::optional<QString> OutputLog::finish(const QString &log)
{
    if (m_pending.isEmpty())
        return std::nullopt;
    const QString text = decode(m_pending);
    m_pending.clear();
    return kept(log + text);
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
