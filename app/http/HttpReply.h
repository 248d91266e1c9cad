#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The reader of one HTTP/1.x reply to a GET, fed the bytes as they arrive. No event loop
// here: the health check feeds it and acts on what it says. Only a 200 reply's body is
// ever of use, so any other status ends the reply as soon as its head is complete.
class HttpReply
{
public:
    enum class Progress {
        NeedMore, // feed more, or call closed() when the peer has closed
        Complete, // status() holds; body() holds for a 200 reply
        Failed, // no usable reply: not HTTP, malformed, cut short or too large
    };

    // A body longer than maxBody fails the reply; so does a head longer than maxHead.
    explicit HttpReply(qsizetype maxBody, qsizetype maxHead = 64 * 1024);

    Progress feed(QByteArrayView bytes);
    // The peer closed the connection: this ends a body delimited by the close.
    Progress closed();

    std::optional<int> status() const { return m_status; }
    const QByteArray &body() const { return m_body; }
    // The Location header, as sent.
    const std::optional<QByteArray> &location() const { return m_location; }

private:
    enum class Stage {
        StatusLine,
        Headers,
        FixedBody,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        BodyToClose,
        Done,
    };

    Progress step();
    Progress fail();
    Progress complete();
    std::optional<QByteArray> takeLine();
    bool readStatusLine(const QByteArray &line);
    bool readHeader(const QByteArray &line);
    Progress headComplete();
    bool appendBody(QByteArrayView bytes);

    qsizetype m_maxBody;
    qsizetype m_maxHead;
    Stage m_stage = Stage::StatusLine;
    QByteArray m_pending;
    qsizetype m_headBytes = 0;
    std::optional<int> m_status;
    std::optional<qint64> m_contentLength;
    bool m_chunked = false;
    bool m_transferCoded = false;
    qint64 m_remaining = 0;
    QByteArray m_body;
    std::optional<QByteArray> m_location;
    Progress m_result = Progress::NeedMore;
};
