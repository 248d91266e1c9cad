/*
 * Table-driven tests of TextRules, whose functions count and cut text by grapheme clusters
 * (user-perceived characters) rather than by UTF-16 code units. The rows cover picking numeric
 * clusters, taking the last N clusters, root-locale upper-casing, and flattening text to one line
 * with a cluster limit. They also cover capping any single cluster at 31 code points and wrapping
 * parts in bidi isolates. Each pair of slots feeds a data table into one TextRules call and
 * compares its result.
 */
#include "rules/TextRules.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestTextRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void numericClusters_data();
    void numericClusters();
    void lastClusters_data();
    void lastClusters();
    void lastClustersOfLongText();
    void upperCased_data();
    void upperCased();
    void oneLine_data();
    void oneLine();
    void shownClusters_data();
    void shownClusters();
    void isolatedParts_data();
    void isolatedParts();
    void withIsolatesClosed_data();
    void withIsolatesClosed();
};

void TestTextRules::numericClusters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("firstFive");
    QTest::addColumn<qsizetype>("count");

    // Worked: "12a34" skips the letter, so its first five numeric clusters are "1234" and the
    // count is 4.
    QTest::newRow("ascii") << u"12a34"_s << u"1234"_s << qsizetype(4);
    QTest::newRow("arabic-indic") << u"١٢٣٤٥٦"_s << u"١٢٣٤٥"_s << qsizetype(6);
    QTest::newRow("full-width") << u"０２１３８"_s << u"０２１３８"_s << qsizetype(5);
    QTest::newRow("cjk numerals") << u"一二x三"_s << u"一二三"_s << qsizetype(3);
    // Numeric here is wider than decimal digits: vulgar fractions, roman numerals, circled and
    // superscript digits all count.
    QTest::newRow("fractions, roman, circled, superscript")
        << u"½Ⅻ①²"_s << u"½Ⅻ①²"_s << qsizetype(4);
    // A digit with a combining mark is one character and stays whole.
    QTest::newRow("digit with combining mark") << u"1\u0301-2"_s << u"1\u03012"_s << qsizetype(2);
    // A cluster counts by its first scalar: a mark before nothing is not a digit.
    QTest::newRow("letters only") << u"abc"_s << QString() << qsizetype(0);
    QTest::newRow("empty") << QString() << QString() << qsizetype(0);
}

void TestTextRules::numericClusters()
{
    QFETCH(QString, text);
    QFETCH(QString, firstFive);
    QFETCH(qsizetype, count);
    QCOMPARE(TextRules::numericClusters(text, 5), firstFive);
    QCOMPARE(TextRules::countNumericClusters(text), count);
}

void TestTextRules::lastClusters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<QString>("tail");

    QTest::newRow("shorter than count") << u"abc"_s << qsizetype(5) << u"abc"_s;
    QTest::newRow("plain") << u"abcdef"_s << qsizetype(2) << u"ef"_s;
    // CR LF forms a single cluster, so the last two clusters of "ab\r\n" are "b" and "\r\n".
    QTest::newRow("CR LF is one") << u"ab\r\n"_s << qsizetype(2) << u"b\r\n"_s;
    QTest::newRow("combining marks") << u"xe\u0301e\u0301"_s << qsizetype(2) << u"e\u0301e\u0301"_s;
    QTest::newRow("emoji sequence")
        << u"a👩‍👩‍👧b"_s << qsizetype(2) << u"👩‍👩‍👧b"_s;
    // A count of zero gives an empty string, even for non-empty text.
    QTest::newRow("zero") << u"abc"_s << qsizetype(0) << QString();
    // Runs of printable ASCII, and what may join their start.
    QTest::newRow("ASCII runs") << u"x\r\n0123456789abcdefghij"_s << qsizetype(20)
                                << u"0123456789abcdefghij"_s;
    QTest::newRow("prepended sign before a run")
        << u"x\u0600abcdefgh"_s << qsizetype(8) << u"\u0600abcdefgh"_s;
    QTest::newRow("run at the very start") << u"abcdefgh"_s << qsizetype(9) << u"abcdefgh"_s;
    // The emoji is one cluster, so nine clusters give back the whole text.
    QTest::newRow("run after an emoji") << u"😀abcdefgh"_s << qsizetype(9) << u"😀abcdefgh"_s;
    // Runs of code points of the class Other, controls and line breaks, and what they
    // must leave to the full rules.
    QTest::newRow("CR before CR LF") << u"a\r\r\n"_s << qsizetype(2) << u"\r\r\n"_s;
    QTest::newRow("CR LF first") << u"\r\nab"_s << qsizetype(3) << u"\r\nab"_s;
    QTest::newRow("control after a mark") << u"ae\u0301\tx"_s << qsizetype(3) << u"e\u0301\tx"_s;
    QTest::newRow("pictographs of another plane") << u"x😀日😀"_s << qsizetype(3) << u"😀日😀"_s;
    QTest::newRow("ideographs beyond the first two planes")
        << u"a\U00030000\U00030001"_s << qsizetype(2) << u"\U00030000\U00030001"_s;
    // Regional indicators pair from the start: the first two make one flag, and the lone third is
    // a cluster of its own, so two clusters take all three.
    QTest::newRow("flags pair up") << u"a🇩🇪🇫"_s << qsizetype(2) << u"🇩🇪🇫"_s;
    QTest::newRow("skin tone joins its pictograph")
        << u"a👍🏽b"_s << qsizetype(2) << u"👍🏽b"_s;
}

void TestTextRules::lastClusters()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, count);
    QFETCH(QString, tail);
    QCOMPARE(TextRules::lastClusters(text, count), tail);
}

void TestTextRules::lastClustersOfLongText()
{
    // 3000 clusters of two code units each: the tail is the last 2000 of them.
    QString text;
    for (int i = 0; i < 3000; ++i)
        text += QChar(u'a' + i % 26) + u"\u0301"_s;
    const QString tail = TextRules::lastClusters(text, 2000);
    QCOMPARE(tail.size(), 4000);
    QCOMPARE(tail, text.right(4000));
}

void TestTextRules::upperCased_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("upper");

    QTest::newRow("ascii") << u"serving :7421"_s << u"SERVING :7421"_s;
    // ß upper-cases to two letters, so the result is longer than its input.
    QTest::newRow("sharp s grows") << u"straße"_s << u"STRASSE"_s;
    // Root locale: no Turkish dotted capital I.
    QTest::newRow("i stays I") << u"ideal"_s << u"IDEAL"_s;
    // The fi ligature expands to two capitals.
    QTest::newRow("ligature") << u"ﬁle"_s << u"FILE"_s;
}

void TestTextRules::upperCased()
{
    QFETCH(QString, text);
    QFETCH(QString, upper);
    QCOMPARE(TextRules::upperCased(text), upper);
}

void TestTextRules::oneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("maxClusters");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("dropped"); // clusters past maxClusters were left out

    const QString marks30(30, QChar(0x0301));
    QTest::newRow("plain") << u"GROK 82%"_s << qsizetype(10) << u"GROK 82%"_s << false;
    // The CR LF pair becomes two spaces in the expected line. LF, tab, BEL, NEL, line separator
    // and paragraph separator each become one.
    QTest::newRow("breaks and controls are spaces")
        << u"a\nb\r\nc\td\u0007e\u0085f\u2028g\u2029h"_s << qsizetype(100) << u"a b  c d e f g h"_s
        << false;
    // The base letter and its first 30 marks are kept, and the 5000 marks after them are dropped.
    // dropped stays false, because the flag only reports clusters left out past maxClusters.
    QTest::newRow("a cluster keeps 31 code points")
        << u"e"_s + marks30 + QString(5000, QChar(0x0301)) + u"x"_s << qsizetype(100)
        << u"e"_s + marks30 + u"x"_s << false;
    // Forty women joined by ZWJ form a single cluster. Its 31 kept code points are 16 women and 15
    // joiners, so the cut ends on a whole surrogate pair.
    QTest::newRow("surrogates stay paired")
        << u"\U0001F469\u200D"_s.repeated(40) << qsizetype(100)
        << u"\U0001F469\u200D"_s.repeated(15) + u"\U0001F469"_s << false;
    QTest::newRow("at most maxClusters")
        << u"e\u0301"_s.repeated(5) << qsizetype(3) << u"e\u0301"_s.repeated(3) << true;
    QTest::newRow("exactly maxClusters")
        << u"e\u0301"_s.repeated(3) << qsizetype(3) << u"e\u0301"_s.repeated(3) << false;
    QTest::newRow("long plain text past maxClusters")
        << QString(2000, u'W') << qsizetype(1024) << QString(1024, u'W') << true;
    QTest::newRow("family stays whole")
        << u"👩‍👩‍👧b"_s << qsizetype(100) << u"👩‍👩‍👧b"_s << false;
}

void TestTextRules::oneLine()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, maxClusters);
    QFETCH(QString, line);
    QFETCH(bool, dropped);
    // left starts as the opposite of the expected value, so the check fails if oneLine never
    // writes the flag.
    bool left = !dropped;
    QCOMPARE(TextRules::oneLine(text, maxClusters, &left), line);
    QCOMPARE(left, dropped);
}

void TestTextRules::shownClusters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const QString marks30(30, QChar(0x0301));
    const QString marks500(500, QChar(0x0301));
    // Apart from the 31-code-point cap, text is kept as it stands; CR LF, tab and no-break space
    // are not turned into spaces as oneLine does.
    QTest::newRow("plain text whole") << u"GET /health 200\r\nnext\tcafé\u00a0Ωμέγα"_s
                                      << u"GET /health 200\r\nnext\tcafé\u00a0Ωμέγα"_s;
    QTest::newRow("other scripts whole")
        << u"日本語 👩‍👩‍👧 한국어 🇩🇪 e\u0301"_s
        << u"日本語 👩‍👩‍👧 한국어 🇩🇪 e\u0301"_s;
    QTest::newRow("long cluster after plain text")
        << u"abc\r\ne"_s + marks500 + u"x"_s << u"abc\r\ne"_s + marks30 + u"x"_s;
    QTest::newRow("long cluster after other scripts")
        << u"Ωμέγα 日本語 e"_s + marks500 << u"Ωμέγα 日本語 e"_s + marks30;
    QTest::newRow("cluster of 31 code points whole") << u"e"_s + marks30 << u"e"_s + marks30;
    // Thirty-two code points, a base letter and 31 marks, are cut back to 31.
    QTest::newRow("cluster of 32 code points cut")
        << u"e"_s + marks30 + QChar(0x0301) << u"e"_s + marks30;
    QTest::newRow("long cluster first") << u"e"_s + marks500 + u"x"_s << u"e"_s + marks30 + u"x"_s;
    // Marks with no base before them still form one cluster, which is cut to its first 31 marks.
    QTest::newRow("marks with no base first")
        << marks500 + u"x"_s << QString(31, QChar(0x0301)) + u"x"_s;
    // Marks cannot join across the line break, so they start a new cluster after it, capped at 31.
    QTest::newRow("marks after a line break")
        << u"a\r\n"_s + marks500 << u"a\r\n"_s + QString(31, QChar(0x0301));
    QTest::newRow("plain text between long clusters") << u"e"_s + marks500 + u" plain "_s + u"o"_s
            + marks500 + u"."_s << u"e"_s + marks30 + u" plain "_s + u"o"_s + marks30 + u"."_s;
}

void TestTextRules::shownClusters()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(TextRules::shownClusters(text), shown);
}

// FSI opens each part, PDI closes it; LRI, RLI and RLO are what a text may hold.
void TestTextRules::isolatedParts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("isolated");

    // With an empty separator the whole text is one part, wrapped in FSI U+2068 and PDI U+2069.
    QTest::newRow("one text") << u"GROK 82%"_s << QString() << u"\u2068GROK 82%\u2069"_s;
    QTest::newRow("empty") << QString() << QString() << u"\u2068\u2069"_s;
    // The separator stays between the wrapped parts and is itself left outside any isolate.
    QTest::newRow("each part")
        << u"GROK 82%   CLAUDE 64%"_s << u"   "_s << u"\u2068GROK 82%\u2069   \u2068CLAUDE 64%\u2069"_s;
    // The PDI closing the part also ends the RLO inside it, so no PDF is added.
    QTest::newRow("an override ends with its part")
        << u"GROK \u202E82%   CLAUDE"_s << u"   "_s
        << u"\u2068GROK \u202E82%\u2069   \u2068CLAUDE\u2069"_s;
    // RLI and LRI are left open inside the part, so a PDI is added for each before the part's own
    // PDI, three in all.
    QTest::newRow("an open isolate is closed inside")
        << u"GROK \u2067x\u2066y"_s << QString() << u"\u2068GROK \u2067x\u2066y\u2069\u2069\u2069"_s;
    // The first PDI closes nothing and is removed, while the next PDI matches the RLI and stays.
    QTest::newRow("a close of nothing opened is dropped")
        << u"GROK \u2069\u202Ex\u2067y\u2069\u2069"_s << QString()
        << u"\u2068GROK \u202Ex\u2067y\u2069\u2069"_s;
    // A separator at either end leaves an empty part there, which still gets its FSI and PDI.
    QTest::newRow("separator at the ends")
        << u"   a   "_s << u"   "_s << u"\u2068\u2069   \u2068a\u2069   \u2068\u2069"_s;
}

void TestTextRules::isolatedParts()
{
    QFETCH(QString, text);
    QFETCH(QString, separator);
    QFETCH(QString, isolated);
    QCOMPARE(TextRules::isolatedParts(text, separator), isolated);
}

void TestTextRules::withIsolatesClosed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("closed");

    QTest::newRow("none open") << u"\u2068a\u2069 b"_s << u"\u2068a\u2069 b"_s;
    // The text stops inside FSI and RLI, so two PDIs are appended.
    QTest::newRow("cut inside two")
        << u"\u2068a\u2067b"_s << u"\u2068a\u2067b\u2069\u2069"_s;
    // Unlike in isolatedParts, the unmatched PDI is kept here. It does not cancel the FSI after
    // it, which still gets its own PDI.
    QTest::newRow("a close of nothing opened closes nothing later")
        << u"\u2069\u2068a"_s << u"\u2069\u2068a\u2069"_s;
}

void TestTextRules::withIsolatesClosed()
{
    QFETCH(QString, text);
    QFETCH(QString, closed);
    QCOMPARE(TextRules::withIsolatesClosed(text), closed);
}

QTEST_GUILESS_MAIN(TestTextRules)
#include "tst_textrules.moc"
