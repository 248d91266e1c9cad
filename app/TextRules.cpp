#include "TextRules.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <memory>

namespace TextRules {
namespace {

// A character break iterator is costly to build and not thread-safe; each thread keeps one.
icu::BreakIterator *clusterIterator()
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

struct UTextCloser
{
    void operator()(UText *text) const { utext_close(text); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Points the shared iterator at text without copying it. Returns the UText that must
// outlive the walk, or null when ICU is unusable.
UTextPtr attach(icu::BreakIterator *iterator, QStringView text)
{
    if (!iterator)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UTextPtr utext(utext_openUChars(nullptr, text.utf16(), text.size(), &status));
    if (U_FAILURE(status))
        return nullptr;
    iterator->setText(utext.get(), status);
    if (U_FAILURE(status))
        return nullptr;
    return utext;
}

bool isNumericScalar(char32_t scalar)
{
    return u_getIntPropertyValue(UChar32(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls visit(cluster) for each cluster of text in order until it returns false.
template<typename Visit>
void forEachCluster(QStringView text, Visit visit)
{
    icu::BreakIterator *iterator = clusterIterator();
    const UTextPtr attached = attach(iterator, text);
    if (!attached)
        return;
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next()) {
        if (!visit(text.sliced(start, end - start)))
            return;
    }
}

} // namespace

bool startsWithNumeric(QStringView cluster)
{
    if (cluster.isEmpty())
        return false;
    int32_t offset = 0;
    UChar32 first = 0;
    U16_NEXT(cluster.utf16(), offset, int32_t(cluster.size()), first);
    return isNumericScalar(char32_t(first));
}

QString numericClusters(QStringView text, qsizetype maxCount)
{
    QString kept;
    qsizetype count = 0;
    if (maxCount <= 0)
        return kept;
    forEachCluster(text, [&](QStringView cluster) {
        if (startsWithNumeric(cluster)) {
            kept += cluster;
            ++count;
        }
        return count < maxCount;
    });
    return kept;
}

qsizetype countNumericClusters(QStringView text)
{
    qsizetype count = 0;
    forEachCluster(text, [&](QStringView cluster) {
        if (startsWithNumeric(cluster))
            ++count;
        return true;
    });
    return count;
}

QString lastClusters(const QString &text, qsizetype maxCount)
{
    if (maxCount <= 0)
        return {};
    // Every cluster holds at least one code unit, so a short text needs no walk.
    if (text.size() <= maxCount)
        return text;
    icu::BreakIterator *iterator = clusterIterator();
    const UTextPtr attached = attach(iterator, text);
    if (!attached)
        return text.right(maxCount);
    int32_t start = iterator->last();
    for (qsizetype walked = 0; walked < maxCount; ++walked) {
        const int32_t previous = iterator->previous();
        if (previous == icu::BreakIterator::DONE)
            return text;
        start = previous;
    }
    return text.sliced(start);
}

QString upperCased(const QString &text)
{
    icu::UnicodeString unicode(false, text.utf16(), int32_t(text.size()));
    unicode.toUpper(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar *>(unicode.getBuffer()), unicode.length());
}

} // namespace TextRules
