#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

// The collector's output on its way into the log. One instance per launch reads that
// launch's output as a single UTF-8 stream: a character split between two reads arrives
// whole, an invalid byte becomes U+FFFD instead of costing the whole read, and the log
// keeps the last user-perceived characters (extended grapheme clusters) of the stream.
class OutputLog
{
public:
    // Clusters the log keeps.
    static constexpr qsizetype maxClusters = 2000;
    // A bound on the log's UTF-16 units that no real text reaches within maxClusters: a
    // cluster can grow without end (a base character followed by endless combining
    // marks), and the log must stay small however long the collector runs.
    static constexpr qsizetype maxUnits = maxClusters * 64;

    // A read is decoded from its end, firstPiece bytes first: a byte and a half a cluster
    // holds the clusters the log keeps in most output (mostly ASCII, some accents, CR LF
    // and the odd wide character), and denser text takes one more piece or a few.
    // keptClusters and firstPiece differ from the defaults only in tests, which make
    // reads of many pieces easy to reach.
    explicit OutputLog(qsizetype keptClusters = maxClusters,
                       qsizetype firstPiece = maxClusters * 3 / 2);

    // The log after one more read, given the log before it; nothing when the read
    // completes no character. The cost depends on the read and on keptClusters, never
    // on how much output came before.
    std::optional<QString> append(const QString &log, QByteArrayView read);

    // The log once the stream has ended, given the log before; nothing when no read left
    // a character unfinished. What was held back for the next read can no longer be
    // completed: it shows as U+FFFD rather than vanishing.
    std::optional<QString> finish(const QString &log);

    // How many bytes at the end of bytes begin a character that the next read may
    // complete (0 to 3).
    static qsizetype incompleteTail(QByteArrayView bytes);

    // Stateless UTF-8 decoding that keeps a leading byte order mark, as the middle of a
    // stream would.
    static QString decode(QByteArrayView bytes);

private:
    QString kept(const QString &text) const;
    static QString capped(QString text);

    qsizetype m_keptClusters;
    qsizetype m_firstPiece;
    // The start of a character cut off at the end of the last read.
    QByteArray m_pending;
};
