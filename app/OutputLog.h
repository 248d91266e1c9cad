#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <memory>

struct UConverter;

// The collector's output on its way into the log. One instance per launch decodes that
// launch's reads as a single UTF-8 stream, so a character split between two reads
// arrives whole and an invalid byte becomes U+FFFD instead of costing the whole read.
class OutputLog
{
public:
    // User-perceived characters (extended grapheme clusters) the log keeps.
    static constexpr qsizetype maxClusters = 2000;
    // A bound on the log's UTF-16 units that no real text reaches within maxClusters: a
    // cluster can grow without end (a base character followed by endless combining
    // marks), and the log must stay small however long the collector runs.
    static constexpr qsizetype maxUnits = maxClusters * 64;

    OutputLog();
    ~OutputLog();
    OutputLog(const OutputLog &) = delete;
    OutputLog &operator=(const OutputLog &) = delete;

    // The text one read completes, given every earlier read of the same stream. The
    // start of a character still cut off at its end waits for the next read.
    QString decode(QByteArrayView read);

    // log followed by text, cut to its last maxClusters clusters, and then, should those
    // exceed maxUnits, to its last maxUnits units (whole code points). The cost depends on
    // the size of log and text, never on how much output came before.
    static QString appended(const QString &log, QStringView text);

private:
    struct CloseConverter
    {
        void operator()(UConverter *converter) const;
    };
    // ICU, not QStringDecoder: Qt 6.4's stateful decoder loses the valid character that
    // follows an invalid sequence cut between two reads ("\xc3" then "(" gives one U+FFFD).
    std::unique_ptr<UConverter, CloseConverter> m_converter;
};
