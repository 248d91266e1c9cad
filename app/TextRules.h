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

// Unicode default full upper-casing, the same in every locale ("ß" gives "SS").
QString upperCased(const QString &text);

} // namespace TextRules
