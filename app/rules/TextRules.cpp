#include "rules/TextRules.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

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

qsizetype clustersWithinUtf8(QStringView text, qsizetype maxBytes)
{
    qsizetype end = 0;
    qsizetype bytes = 0;
    bool walked = false;
    forEachCluster(text, [&](QStringView cluster) {
        walked = true;
        bytes += cluster.toUtf8().size();
        if (bytes > maxBytes)
            return false;
        end += cluster.size();
        return true;
    });
    return walked || text.isEmpty() ? end : -1;
}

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

namespace {

// Grapheme_Cluster_Break of every code point of the first two planes (all scripts in use,
// the pictographs and the flags' letters), looked up once: the backward walk asks for it
// at every step.
UGraphemeClusterBreak clusterBreak(char32_t scalar)
{
    static const auto known = [] {
        std::array<uint8_t, 0x20000> table{};
        for (char32_t c = 0; c < table.size(); ++c)
            table[c] = uint8_t(u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK));
        return table;
    }();
    if (scalar < known.size())
        return UGraphemeClusterBreak(known[scalar]);
    return UGraphemeClusterBreak(
        u_getIntPropertyValue(UChar32(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK));
}

// What one UTF-16 unit says about the boundaries beside it, for the common cases.
enum class UnitClass : uint8_t {
    Plain, // a BMP code point of the class Other
    CR,
    Control,
    LF,
    Low, // a low surrogate, ending a code point of another plane
    Other, // anything else: high surrogates, marks, joiners, Hangul, prepended signs
};

// The class of every UTF-16 unit, built once. Asked of ICU directly, not through
// clusterBreak(), whose table of two planes costs twice as much to build: it waits until
// some text needs the full rules.
const UnitClass *unitClasses()
{
    static const auto table = [] {
        std::array<UnitClass, 0x10000> classes{};
        for (char32_t c = 0; c < classes.size(); ++c) {
            if (QChar::isSurrogate(c)) {
                classes[c] = QChar::isLowSurrogate(c) ? UnitClass::Low : UnitClass::Other;
                continue;
            }
            switch (u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
            case U_GCB_OTHER:
                classes[c] = UnitClass::Plain;
                break;
            case U_GCB_CR:
                classes[c] = UnitClass::CR;
                break;
            case U_GCB_LF:
                classes[c] = UnitClass::LF;
                break;
            case U_GCB_CONTROL:
                classes[c] = UnitClass::Control;
                break;
            default:
                classes[c] = UnitClass::Other;
            }
        }
        return classes;
    }();
    return table.data();
}

// Whether there is a cluster boundary between before and after whatever precedes them.
// Most text decides it by these two code points alone: nothing is kept together with a
// control or a line break (but CR LF), and two code points of the class Other are always
// apart. Every other pair (marks, joiners, Hangul, flags) is left to the full rules,
// which may look further back.
bool boundaryBetween(char32_t before, char32_t after)
{
    // ASCII holds only Other, Control, CR and LF: every pair but CR LF is apart.
    if (before < 0x80 && after < 0x80)
        return before != u'\r' || after != u'\n';
    if (before == u'\r')
        return after != u'\n';
    const UGraphemeClusterBreak first = clusterBreak(before);
    const UGraphemeClusterBreak second = clusterBreak(after);
    if (first == U_GCB_LF || first == U_GCB_CONTROL || second == U_GCB_CR || second == U_GCB_LF
        || second == U_GCB_CONTROL)
        return true;
    return first == U_GCB_OTHER && second == U_GCB_OTHER;
}

// The code point that ends just before end, and how many units it takes; an unpaired
// surrogate stands for itself.
std::pair<char32_t, qsizetype> scalarBefore(QStringView text, qsizetype end)
{
    const QChar last = text[end - 1];
    if (last.isLowSurrogate() && end >= 2 && text[end - 2].isHighSurrogate())
        return {QChar::surrogateToUcs4(text[end - 2], last), 2};
    return {last.unicode(), 1};
}

// How many units the cluster that ends at end takes when it is a code point of the class
// Other, a control or a line break (CR LF together); 0 for anything else. Any two of these
// are apart (but CR LF), whatever comes before them.
qsizetype simpleClusterBefore(const char16_t *units, qsizetype end, const UnitClass *classes)
{
    const char16_t last = units[end - 1];
    const UnitClass unitClass = classes[last];
    if (unitClass <= UnitClass::Control)
        return 1;
    if (unitClass == UnitClass::LF)
        return end >= 2 && units[end - 2] == u'\r' ? 2 : 1;
    if (unitClass == UnitClass::Low && end >= 2 && QChar::isHighSurrogate(units[end - 2])
        && clusterBreak(QChar::surrogateToUcs4(units[end - 2], last)) == U_GCB_OTHER)
        return 2;
    return 0;
}

} // namespace

bool isFixedBoundary(QStringView text, qsizetype at)
{
    if (at <= 0 || at >= text.size())
        return false;
    const QChar next = text[at];
    if (next.isLowSurrogate() || (next.isHighSurrogate() && at + 1 == text.size()))
        return false;
    const char32_t after = next.isHighSurrogate() ? QChar::surrogateToUcs4(next, text[at + 1])
                                                  : char32_t(next.unicode());
    const char32_t before = scalarBefore(text, at).first;
    if (QChar::isSurrogate(before) || QChar::isSurrogate(after))
        return false;
    return boundaryBetween(before, after);
}

qsizetype lastClustersStart(QStringView text, qsizetype maxCount, qsizetype *found)
{
    const char16_t *const units = text.utf16();
    const UnitClass *const classes = unitClasses();
    qsizetype count = 0;
    qsizetype start = text.size();
    icu::BreakIterator *iterator = nullptr;
    UTextPtr attached;
    // start is always a boundary: each turn finds one or more before it.
    while (count < maxCount && start > 0) {
        // Most text is code points of the class Other, controls and line breaks: a run of
        // them is a cluster each (CR LF one), passed over in one go, no further than the
        // clusters still wanted. Most of them take a unit alone, which a tight loop passes.
        qsizetype run = start;
        qsizetype left = maxCount - count;
        qsizetype first = 0; // units of the run's first cluster
        while (true) {
            const qsizetype end = run;
            const qsizetype stop = std::max<qsizetype>(run - left, 0);
            while (run > stop && classes[units[run - 1]] <= UnitClass::Control)
                --run;
            if (run < end) {
                left -= end - run;
                first = 1;
            }
            if (left == 0 || run == 0)
                break;
            const qsizetype width = simpleClusterBefore(units, run, classes);
            if (width == 0)
                break;
            run -= width;
            first = width;
            --left;
        }
        const qsizetype taken = maxCount - count - left;
        // Its first cluster begins where it seems to unless what comes before joins it (a
        // prepended sign, a joiner before a pictograph): then that one is left to the rules.
        if (taken > 0 && (run == 0 || simpleClusterBefore(units, run, classes) > 0)) {
            count += taken;
            start = run;
            continue;
        }
        if (taken > 1) {
            count += taken - 1;
            start = run + first;
            continue;
        }
        ++count;
        const auto [last, lastUnits] = scalarBefore(text, start);
        if (start == lastUnits) {
            start = 0;
            continue;
        }
        const auto [previous, previousUnits] = scalarBefore(text, start - lastUnits);
        // Surrogates that pair with nothing are left to ICU, as are all undecided pairs.
        const bool unpaired = QChar::isSurrogate(last) || QChar::isSurrogate(previous);
        if (!unpaired && boundaryBetween(previous, last)) {
            start -= lastUnits;
            continue;
        }
        if (previous == u'\r' && last == u'\n') {
            // Nothing joins a CR to what comes before it.
            start -= 2;
            continue;
        }
        if (!iterator) {
            iterator = clusterIterator();
            attached = attach(iterator, text);
        }
        if (attached) {
            start = iterator->preceding(int32_t(start));
            if (start == icu::BreakIterator::DONE)
                start = 0;
        } else {
            // Without ICU, code points stand for clusters.
            start -= lastUnits;
        }
    }
    if (found)
        *found = count;
    return start;
}

QString lastClusters(const QString &text, qsizetype maxCount)
{
    if (maxCount <= 0)
        return {};
    // Every cluster holds at least one code unit, so a short text needs no walk.
    if (text.size() <= maxCount)
        return text;
    return text.sliced(lastClustersStart(text, maxCount));
}

namespace {

// A run of code points of the class Other, controls and line breaks is a cluster each (CR
// LF one), none ever cut: most text of any script is copied as it is.
qsizetype simplePrefixSize(QStringView text)
{
    const UnitClass *classes = unitClasses();
    return std::find_if(text.begin(), text.end(),
                        [classes](QChar unit) { return classes[unit.unicode()] > UnitClass::LF; })
        - text.begin();
}

// Appends text to shown with each cluster cut to shownClusterPoints, and at most
// maxClusters of them (all when negative). Uncut runs are appended whole. Returns whether
// clusters past maxClusters were left out.
bool appendShownClusters(QString &shown, QStringView text, qsizetype maxClusters)
{
    qsizetype count = 0;
    qsizetype kept = 0;
    qsizetype end = 0;
    forEachCluster(text, [&](QStringView cluster) {
        const qsizetype start = cluster.data() - text.data();
        qsizetype length = 0;
        for (qsizetype points = 0; length < cluster.size() && points < shownClusterPoints; ++points)
            length += cluster[length].isHighSurrogate() && length + 1 < cluster.size() ? 2 : 1;
        if (length < cluster.size()) {
            shown += text.sliced(kept, start + length - kept);
            kept = start + cluster.size();
        }
        end = start + cluster.size();
        return maxClusters < 0 || ++count < maxClusters;
    });
    shown += text.sliced(kept, std::max(end - kept, qsizetype(0)));
    return end < text.size();
}

} // namespace

QString shownClusters(QStringView text, qsizetype maxClusters, bool *dropped)
{
    QString shown;
    if (dropped)
        *dropped = false;
    if (maxClusters == 0) {
        if (dropped)
            *dropped = !text.isEmpty();
        return shown;
    }
    // A text no longer than a cluster may be has no cluster to cut, and no more clusters
    // than units: short labels and the log's placeholder need no walk and no table.
    if (text.size() <= shownClusterPoints && (maxClusters < 0 || text.size() <= maxClusters))
        return text.toString();
    shown.reserve(text.size());
    if (maxClusters < 0) {
        // The log is mostly such text, and is shown again at every line the collector
        // writes: only from the cluster of its first other unit on is it walked. That
        // cluster begins at most one unit earlier, with the code point a mark joins.
        const qsizetype simple = simplePrefixSize(text);
        if (simple == text.size())
            return text.toString();
        const qsizetype walkFrom = std::max(simple - 1, qsizetype(0));
        shown += text.first(walkFrom);
        text = text.sliced(walkFrom);
    }
    const bool left = appendShownClusters(shown, text, maxClusters);
    if (dropped)
        *dropped = left;
    return shown;
}

QString oneLine(QStringView text, qsizetype maxClusters, bool *dropped)
{
    QString line = text.toString();
    for (QChar &unit : line) {
        const QChar::Category category = unit.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            unit = u' ';
    }
    return shownClusters(line, maxClusters, dropped);
}

namespace {

constexpr char16_t firstStrongIsolate = u'\u2068';
constexpr char16_t popDirectionalIsolate = u'\u2069';

bool opensIsolate(QChar unit)
{
    return unit == u'\u2066' || unit == u'\u2067' || unit == firstStrongIsolate;
}

} // namespace

QString isolated(QStringView text)
{
    QString result;
    result.reserve(text.size() + 2);
    result += firstStrongIsolate;
    qsizetype open = 0;
    for (const QChar unit : text) {
        if (unit == popDirectionalIsolate) {
            if (open == 0)
                continue;
            --open;
        } else if (opensIsolate(unit)) {
            ++open;
        }
        result += unit;
    }
    // The closing mark of an isolate also ends the embeddings and overrides opened in it.
    result += QString(open + 1, popDirectionalIsolate);
    return result;
}

QString isolatedParts(QStringView text, QStringView separator)
{
    if (separator.isEmpty())
        return isolated(text);
    QString result;
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(separator); at >= 0;
         from = at + separator.size(), at = text.indexOf(separator, from)) {
        result += isolated(text.sliced(from, at - from));
        result += separator;
    }
    result += isolated(text.sliced(from));
    return result;
}

QString withIsolatesClosed(QStringView text)
{
    qsizetype open = 0;
    for (const QChar unit : text) {
        if (unit == popDirectionalIsolate)
            open = std::max<qsizetype>(open - 1, 0);
        else if (opensIsolate(unit))
            ++open;
    }
    return text.toString() + QString(open, popDirectionalIsolate);
}

QString upperCased(const QString &text)
{
    icu::UnicodeString unicode(false, text.utf16(), int32_t(text.size()));
    unicode.toUpper(icu::Locale::getRoot());
    return QString(reinterpret_cast<const QChar *>(unicode.getBuffer()), unicode.length());
}

} // namespace TextRules
