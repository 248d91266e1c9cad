#include "dnssd/AvahiServiceName.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace AvahiServiceName {
namespace {

struct UTextCloser
{
    void operator()(UText *text) const { utext_close(text); }
};

// The longest prefix of name that ends on a cluster boundary and fits in maxBytes, in
// UTF-16 code units; or -1 when ICU cannot walk the text.
qsizetype clusterCut(const QString &name)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::unique_ptr<UText, UTextCloser> text(
        utext_openUChars(nullptr, QStringView(name).utf16(), name.size(), &status));
    if (U_FAILURE(status))
        return -1;
    clusters->setText(text.get(), status);
    if (U_FAILURE(status))
        return -1;

    qsizetype cut = 0;
    qsizetype bytes = 0;
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; end = clusters->next()) {
        bytes += QStringView(name).sliced(cut, end - cut).toUtf8().size();
        if (bytes > maxBytes)
            break;
        cut = end;
    }
    return cut;
}

} // namespace

QByteArray fitted(const QString &name)
{
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= maxBytes)
        return utf8;
    const qsizetype cut = clusterCut(name);
    if (cut > 0)
        return name.left(cut).toUtf8();
    // Without ICU, or when the first cluster alone is too long, cut between code points.
    qsizetype end = maxBytes;
    while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80)
        --end;
    utf8.truncate(end);
    return utf8;
}

} // namespace AvahiServiceName
