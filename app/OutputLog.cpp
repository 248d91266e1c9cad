#include "OutputLog.h"

#include "TextRules.h"

#include <unicode/ucnv.h>

void OutputLog::CloseConverter::operator()(UConverter *converter) const
{
    ucnv_close(converter);
}

OutputLog::OutputLog()
{
    UErrorCode status = U_ZERO_ERROR;
    m_converter.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status))
        m_converter.reset();
}

OutputLog::~OutputLog() = default;

QString OutputLog::decode(QByteArrayView read)
{
    if (!m_converter)
        return QString::fromUtf8(read);
    // Each byte gives at most one UTF-16 unit, and up to three bytes held back from the
    // previous read may now turn into replacement characters.
    QString text(read.size() + 3, Qt::Uninitialized);
    const char *source = read.data();
    auto *const begin = reinterpret_cast<UChar *>(text.data());
    UChar *target = begin;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(m_converter.get(), &target, begin + text.size(), &source,
                   read.data() + read.size(), nullptr, false, &status);
    if (U_FAILURE(status))
        return {};
    text.truncate(target - begin);
    return text;
}

QString OutputLog::appended(const QString &log, QStringView text)
{
    // A text that was cut at a cluster boundary segments the same way as the whole
    // output did, so cutting again after each read equals cutting the whole once.
    QString joined;
    joined.reserve(log.size() + text.size());
    joined.append(log).append(text);
    QString kept = TextRules::lastClusters(joined, maxClusters);
    if (kept.size() <= maxUnits)
        return kept;
    qsizetype start = kept.size() - maxUnits;
    if (kept.at(start).isLowSurrogate())
        ++start;
    return kept.sliced(start);
}
