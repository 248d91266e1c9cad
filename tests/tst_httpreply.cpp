/*
 * Tests the incremental HTTP reply reader and the choice of where a redirect leads. Each reading
 * case goes through readIn three times: whole, byte by byte, and in pieces of three. Every pass
 * must give the same final progress, status and body. The other slots check three things: a reply
 * of known length completes on its last byte without waiting for the close; only the final head's
 * Location counts; Redirect::nextPath either gives a path on the same server and port or refuses.
 */
#include "http/HttpReply.h"
#include "http/Redirect.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Registering Progress as a metatype lets QTest hold it in a data column and lets QFETCH read it
// back.
Q_DECLARE_METATYPE(HttpReply::Progress)

namespace {

// The body limit given to every reader here: the 16-byte cases complete, the 17-byte ones fail.
constexpr qsizetype maxBody = 16;

struct Outcome
{
    HttpReply::Progress progress;
    // Empty when no status line was parsed; reading() compares it as 0.
    std::optional<int> status;
    QByteArray body;
};

// Feeds the reply in pieces of pieceSize bytes, then the peer's close if it is still open.
Outcome readIn(const QByteArray &reply, qsizetype pieceSize)
{
    HttpReply reader(maxBody, 256);
    HttpReply::Progress progress = HttpReply::Progress::NeedMore;
    // Feeding stops as soon as a piece completes or fails the reply, so later bytes are never
    // offered. qMin clips the last slice: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1.
    for (qsizetype at = 0; at < reply.size() && progress == HttpReply::Progress::NeedMore;
         at += pieceSize)
        progress
            = reader.feed(QByteArrayView(reply).sliced(at, qMin(pieceSize, reply.size() - at)));
    // Only a reader still waiting is told of the close. This ends the close-delimited body in "to
    // the close" and turns "cut short" into Failed.
    if (progress == HttpReply::Progress::NeedMore)
        progress = reader.closed();
    return {progress, reader.status(), reader.body()};
}

} // namespace

class TestHttpReply : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reading_data();
    void reading();
    void endsWithoutWaitingForTheClose();
    void redirectKeepsItsLocation();
    void nextPath_data();
    void nextPath();
};

void TestHttpReply::reading_data()
{
    using P = HttpReply::Progress;
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<P>("progress");
    // Expected status when the reader parsed none.
    QTest::addColumn<int>("status"); // 0: none
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("length") << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"_ba << P::Complete
                            << 200 << "{}"_ba;
    QTest::newRow("to the close") << "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n{\"a\":1}"_ba
                                  << P::Complete << 200 << "{\"a\":1}"_ba;
    QTest::newRow("chunked") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3;x=y\r\n{\"a\r\n9\r\n\":123456}\r\n0\r\nTrailer: t\r\n\r\n"_ba
                             << P::Complete << 200 << "{\"a\":123456}"_ba;
    QTest::newRow("bare line feeds")
        << "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}"_ba << P::Complete << 200 << "{}"_ba;
    QTest::newRow("no reason") << "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"_ba << P::Complete
                               << 200 << QByteArray();
    QTest::newRow("interim reply first")
        << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"_ba
        << P::Complete << 200 << "{}"_ba;
    // The expected body is empty even though "moved" follows the head.
    QTest::newRow("redirect") << "HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\nmoved"_ba
                              << P::Complete << 302 << QByteArray();
    QTest::newRow("server error") << "HTTP/1.1 500 Oops\r\n\r\n"_ba << P::Complete << 500
                                  << QByteArray();
    QTest::newRow("body at the limit")
        << "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef"_ba << P::Complete << 200
        << "0123456789abcdef"_ba;
    // Fails on the declared length alone, before any body byte arrives.
    QTest::newRow("length over the limit")
        << "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"_ba << P::Failed << 200 << QByteArray();
    // The first chunk, hex 10, brings the body to exactly 16 bytes; the next one-byte chunk would
    // make 17.
    QTest::newRow("chunks over the limit")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n"_ba
        << P::Failed << 200 << QByteArray();
    QTest::newRow("close-delimited over the limit")
        << "HTTP/1.0 200 OK\r\n\r\n0123456789abcdefg"_ba << P::Failed << 200 << QByteArray();
    QTest::newRow("cut short") << "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}"_ba << P::Failed
                               << 200 << QByteArray();
    QTest::newRow("cut in the head")
        << "HTTP/1.1 200 OK\r\nContent-Le"_ba << P::Failed << 200 << QByteArray();
    QTest::newRow("two lengths")
        << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"_ba << P::Failed
        << 200 << QByteArray();
    QTest::newRow("bad chunk size")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"_ba << P::Failed << 200
        << QByteArray();
    QTest::newRow("not HTTP") << "\x00\xff garbage\r\n\r\n"_ba << P::Failed << 0 << QByteArray();
    QTest::newRow("HTTP/2 line") << "HTTP/2 200\r\n\r\n"_ba << P::Failed << 0 << QByteArray();
    // The status line parses, so the status is 200, but the head never reaches its blank line.
    QTest::newRow("endless head") << "HTTP/1.1 200 OK\r\n"_ba + QByteArray(300, 'h') << P::Failed
                                  << 200 << QByteArray();
    // Even a complete head with status 101 ends in Failed.
    QTest::newRow("protocol switch")
        << "HTTP/1.1 101 Switching\r\n\r\n"_ba << P::Failed << 101 << QByteArray();
}

// Every reply reads the same whole, byte by byte, and in pieces of three.
void TestHttpReply::reading()
{
    QFETCH(QByteArray, reply);
    QFETCH(HttpReply::Progress, progress);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    // One whole piece, single bytes, and threes: the outcome must not depend on where the pieces
    // split.
    for (const qsizetype piece : {reply.size(), qsizetype(1), qsizetype(3)}) {
        const Outcome outcome = readIn(reply, piece);
        QCOMPARE(outcome.progress, progress);
        QCOMPARE(outcome.status.value_or(0), status);
        QCOMPARE(outcome.body, body);
    }
}

// A reply whose length is known ends with its last byte; a server that keeps the
// connection open costs nothing.
void TestHttpReply::endsWithoutWaitingForTheClose()
{
    HttpReply reader(maxBody);
    QCOMPARE(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{"),
             HttpReply::Progress::NeedMore);
    // Content-Length 4 takes the "{" already fed plus "}  ", so the reply is Complete partway
    // through this piece and "and more" is dropped.
    QCOMPARE(reader.feed("}  and more"), HttpReply::Progress::Complete);
    QCOMPARE(reader.body(), "{}  "_ba);
    // Once complete, the peer's close changes nothing.
    QCOMPARE(reader.closed(), HttpReply::Progress::Complete);
}

// Only the final reply's head counts: an interim reply's Location is not a redirect.
void TestHttpReply::redirectKeepsItsLocation()
{
    HttpReply reader(maxBody);
    QCOMPARE(reader.feed("HTTP/1.1 103 Early Hints\r\nLocation: /early\r\n\r\n"),
             HttpReply::Progress::NeedMore);
    // Complete right after the head, though its Content-Length is 5, matching the empty body of
    // the "redirect" row.
    QCOMPARE(reader.feed("HTTP/1.1 308 Permanent Redirect\r\nLocation:  /health/ \r\n"
                         "Content-Length: 5\r\n\r\n"),
             HttpReply::Progress::Complete);
    QCOMPARE(reader.status(), 308);
    // The spaces around the header value are trimmed.
    QCOMPARE(reader.location(), "/health/"_ba);

    HttpReply plain(maxBody);
    QCOMPARE(plain.feed("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"),
             HttpReply::Progress::Complete);
    // A redirect status without a Location header gives no location.
    QCOMPARE(plain.location(), std::nullopt);
}

void TestHttpReply::nextPath_data()
{
    QTest::addColumn<QByteArray>("location");
    // An empty path stands for nullopt.
    QTest::addColumn<QByteArray>("path"); // empty: not followed

    QTest::newRow("same server") << "http://127.0.0.1:7421/health/"_ba
                                 << "/health/"_ba;
    // The fragment is dropped; the query is kept.
    QTest::newRow("absolute path") << "/a/b?x=1&y=%20#top"_ba
                                   << "/a/b?x=1&y=%20"_ba;
    // Resolved against "/health": "health/" replaces its last segment.
    QTest::newRow("relative path") << "health/"_ba
                                   << "/health/"_ba;
    // Dot segments are resolved: x is entered, then left, so only y remains.
    QTest::newRow("dot segments") << "./x/../y"_ba
                                  << "/y"_ba;
    QTest::newRow("no scheme") << "//127.0.0.1:7421/z"_ba
                               << "/z"_ba;
    QTest::newRow("no path") << "http://127.0.0.1:7421"_ba
                             << "/"_ba;
    QTest::newRow("space escaped") << "/a%20b"_ba
                                   << "/a%20b"_ba;
    // These rows are refused: any port other than 7421 (including none), a host name, another
    // address, a scheme-relative other host, https, or another scheme.
    QTest::newRow("another port") << "http://127.0.0.1:7422/health"_ba << QByteArray();
    QTest::newRow("default port") << "http://127.0.0.1/health"_ba << QByteArray();
    QTest::newRow("host name") << "http://localhost:7421/health"_ba << QByteArray();
    QTest::newRow("another address") << "http://127.0.0.2:7421/health"_ba << QByteArray();
    QTest::newRow("no scheme, another host") << "//example.com/health"_ba << QByteArray();
    QTest::newRow("https") << "https://127.0.0.1:7421/health"_ba << QByteArray();
    QTest::newRow("other scheme") << "file:///etc/passwd"_ba << QByteArray();
    // A raw space is refused, while the escaped form above is kept.
    QTest::newRow("raw space") << "/a b"_ba << QByteArray();
    QTest::newRow("malformed") << "http://[::1"_ba << QByteArray();
}

void TestHttpReply::nextPath()
{
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, path);

    // Resolved from the current path "/health", against the server's port 7421.
    const std::optional<QByteArray> next = Redirect::nextPath("/health", location, 7421);
    QCOMPARE(next.value_or(QByteArray()), path);
}

// Runs without a QApplication object.
QTEST_APPLESS_MAIN(TestHttpReply)
#include "tst_httpreply.moc"
