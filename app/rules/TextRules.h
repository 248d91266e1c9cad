#pragma once

#include <QString>
#include <QStringView>

// Unicode rules the helper shows text by, from ICU's character data:
// user-perceived characters are extended grapheme clusters (UAX #29).
namespace TextRules {

// A cluster is numeric when its first scalar has Numeric_Type Decimal, Digit or Numeric
// (so "٣", "３", "½", "Ⅻ" and the CJK numeral "一" all count).
bool startsWithNumeric(QStringView cluster);

// The numeric clusters of text, in order, at most maxCount of them, each kept as typed.
QString numericClusters(QStringView text, qsizetype maxCount);

// How many numeric clusters text holds.
qsizetype countNumericClusters(QStringView text);

// The last maxCount clusters of text (CR LF is one cluster). Walks backwards from
// the end, so the cost depends on maxCount, not on the length of text.
QString lastClusters(const QString &text, qsizetype maxCount);

// Where the last maxCount clusters of text begin. found, if given, receives how many
// clusters begin there: maxCount, or fewer when text holds fewer.
qsizetype lastClustersStart(QStringView text, qsizetype maxCount, qsizetype *found = nullptr);

// Whether text has a cluster boundary at position at that no text before it could move.
// True only where the code points on either side decide it alone: after a control or a
// line break (but CR LF), before one, and between two code points of the class Other
// (letters, digits, most symbols and pictographs). Text cut there segments after the
// cut exactly as the whole does.
bool isFixedBoundary(QStringView text, qsizetype at);

// Code points of one cluster that are ever drawn. Unicode's stream-safe text format
// (UAX #15) never needs more than 30 combining marks after a base; a cluster beyond that
// is made to stall text layout or to stack marks over the lines around it.
inline constexpr qsizetype shownClusterPoints = 31;

// text for display: each cluster cut to its first shownClusterPoints code points, and
// only the first maxClusters clusters (all of them when maxClusters is negative). dropped,
// if given, tells whether clusters past maxClusters were left out.
QString shownClusters(QStringView text, qsizetype maxClusters = -1, bool *dropped = nullptr);

// text for a single line of display: every control character and line or paragraph
// separator is a space, and clusters are cut as shownClusters() cuts them.
QString oneLine(QStringView text, qsizetype maxClusters, bool *dropped = nullptr);

// text between a first-strong isolate and its closing mark (UAX #9), so that the
// direction controls it holds end with it: what follows is laid out as if text were a
// single neutral character. Isolates text leaves open are closed inside, and a closing
// mark it holds for an isolate it never opened is dropped, as it would close this one.
QString isolated(QStringView text);

// text with each part between separators isolated as isolated() does, the separators
// left between them.
QString isolatedParts(QStringView text, QStringView separator);

// text followed by a closing mark for each isolate it leaves open: the start of an
// isolated text, cut, with nothing after it taken into its isolates.
QString withIsolatesClosed(QStringView text);

// Where the longest run of whole clusters at the start of text whose UTF-8 form fits in
// maxBytes ends, in UTF-16 units; -1 when ICU cannot walk the text.
qsizetype clustersWithinUtf8(QStringView text, qsizetype maxBytes);

// Unicode default full upper-casing, the same in every locale ("ß" gives "SS").
QString upperCased(const QString &text);

} // namespace TextRules
