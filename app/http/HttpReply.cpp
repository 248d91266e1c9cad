/*
 * Reads one HTTP/1.x reply step by step. feed() appends bytes to a pending buffer, and step()
 * consumes them stage by stage: status line, headers, then a fixed, chunked or close-delimited
 * body. Until complete() or fail() moves the stage to Done, the result is NeedMore; after that,
 * feed() and closed() only repeat the settled result.
 */
#include "http/HttpReply.h"

#include <QByteArrayList>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A whole number of decimal digits and nothing else, within qint64.
std::optional<qint64> decimal(QByteArrayView text)
{
    // With eighteen digits at most, 999999999999999999 stays below qint64's maximum of about
    // 9.22e18, so value * 10 never overflows.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A chunk size: hexadecimal digits, then nothing or an extension after ';'.
std::optional<qint64> chunkSize(QByteArrayView line)
{
    const qsizetype extension = line.indexOf(';');
    const QByteArrayView digits
        = QByteArrayView(line.first(extension < 0 ? line.size() : extension)).trimmed();
    // Fifteen hex digits give at most 2^60 - 1, so value * 16 cannot overflow qint64.
    if (digits.isEmpty() || digits.size() > 15)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        const int digit = isDigit(c) ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

HttpReply::HttpReply(qsizetype maxBody, qsizetype maxHead)
    : m_maxBody(maxBody)
    , m_maxHead(maxHead)
{ }

HttpReply::Progress HttpReply::feed(QByteArrayView bytes)
{
    if (m_result != Progress::NeedMore)
        return m_result;
    m_pending.append(bytes);
    return step();
}

HttpReply::Progress HttpReply::closed()
{
    if (m_result != Progress::NeedMore)
        return m_result;
    // Only a body with neither a length nor chunking ends well at the close. A close anywhere
    // else, mid-head or mid-body, means the reply was cut short.
    return m_stage == Stage::BodyToClose ? complete() : fail();
}

HttpReply::Progress HttpReply::step()
{
    // Loops until a stage runs out of pending bytes or the result is settled. Each line-based
    // stage consumes one line per pass.
    for (;;) {
        switch (m_stage) {
        case Stage::StatusLine:
        case Stage::Headers:
        case Stage::ChunkSize:
        case Stage::ChunkEnd:
        case Stage::Trailers: {
            const std::optional<QByteArray> line = takeLine();
            // takeLine() may have failed the reply on an over-long head, so m_result is returned
            // rather than NeedMore.
            if (!line)
                return m_result;
            bool good = true;
            if (m_stage == Stage::StatusLine) {
                good = readStatusLine(*line);
                m_stage = Stage::Headers;
            } else if (m_stage == Stage::Headers) {
                if (line->isEmpty()) {
                    // A blank line ends the head. headComplete() returns NeedMore when more is to
                    // be read, either an interim 1xx head or a body, and the loop goes on in the
                    // stage it set.
                    if (headComplete() != Progress::NeedMore)
                        return m_result;
                } else {
                    good = readHeader(*line);
                }
            } else if (m_stage == Stage::ChunkSize) {
                const std::optional<qint64> size = chunkSize(*line);
                // The size is compared against the room left rather than added to the body's size,
                // so a huge chunk size cannot overflow. For example, with maxBody 100 and a body
                // of 90, a chunk of at most 10 is allowed.
                good = size && *size <= m_maxBody - m_body.size();
                if (good) {
                    m_remaining = *size;
                    m_stage = *size == 0 ? Stage::Trailers : Stage::ChunkData;
                }
            } else if (m_stage == Stage::ChunkEnd) {
                // A chunk's data must be followed directly by an empty line.
                good = line->isEmpty();
                m_stage = Stage::ChunkSize;
            } else if (line->isEmpty()) {
                return complete();
            }
            if (!good)
                return fail();
            break;
        }
        case Stage::FixedBody:
        case Stage::ChunkData: {
            // Takes only what this body or chunk still lacks: with 10 remaining and 25 pending, 10
            // are taken and 15 stay for the next chunk line.
            const qsizetype taken = qsizetype(std::min<qint64>(m_remaining, m_pending.size()));
            if (!appendBody(QByteArrayView(m_pending).first(taken)))
                return fail();
            m_pending.remove(0, taken);
            m_remaining -= taken;
            if (m_remaining > 0)
                return m_result;
            if (m_stage == Stage::FixedBody)
                return complete();
            m_stage = Stage::ChunkEnd;
            break;
        }
        case Stage::BodyToClose:
            if (!appendBody(m_pending))
                return fail();
            m_pending.clear();
            return m_result;
        case Stage::Done:
            return m_result;
        }
    }
}

HttpReply::Progress HttpReply::fail()
{
    m_stage = Stage::Done;
    m_pending.clear();
    m_body.clear();
    m_result = Progress::Failed;
    return m_result;
}

HttpReply::Progress HttpReply::complete()
{
    m_stage = Stage::Done;
    m_pending.clear();
    m_result = Progress::Complete;
    return m_result;
}

// The next line without its line break (CRLF, or a bare LF as lenient readers accept);
// nothing while it is incomplete. Lines of the head and of the chunk framing count
// against the head's limit.
std::optional<QByteArray> HttpReply::takeLine()
{
    const qsizetype end = m_pending.indexOf('\n');
    if (end < 0) {
        // A line with no end yet still counts, so pending bytes that already pass maxHead fail now
        // rather than growing without bound.
        if (m_headBytes + m_pending.size() > m_maxHead)
            fail();
        return std::nullopt;
    }
    m_headBytes += end + 1;
    if (m_headBytes > m_maxHead) {
        fail();
        return std::nullopt;
    }
    QByteArray line = m_pending.left(end);
    m_pending.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// "HTTP/1.1 200 OK": version 1.x, three digits, then nothing or a space and a reason.
bool HttpReply::readStatusLine(const QByteArray &line)
{
    // Twelve characters is the shortest form, "HTTP/1.1 200": the version digit is at 7, a space
    // at 8 and the status at 9 to 11. Anything after that must start with a space.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || !isDigit(line[7]) || line[8] != ' ')
        return false;
    if (line.size() > 12 && line[12] != ' ')
        return false;
    const std::optional<qint64> status = decimal(QByteArrayView(line).sliced(9, 3));
    // Three digits cap the status at 999, and values below 100 are refused.
    if (!status || *status < 100)
        return false;
    m_status = int(*status);
    return true;
}

bool HttpReply::readHeader(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    // A folded line, or one without a name, is malformed.
    if (colon <= 0 || line[0] == ' ' || line[0] == '\t')
        return false;
    const QByteArray name = line.left(colon).toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        const std::optional<qint64> length = decimal(value);
        // Differing lengths leave the reply's end in doubt.
        if (!length || (m_contentLength && *m_contentLength != *length))
            return false;
        m_contentLength = length;
    } else if (name == "transfer-encoding") {
        // Only a final "chunked" frames the body; any other coding runs to the close.
        const QByteArrayList codings = value.toLower().split(',');
        // For "gzip, chunked", the last coding is chunked. A Transfer-Encoding also voids any
        // Content-Length, whether it came before or after, because m_transferCoded keeps a later
        // length from framing the body.
        m_chunked = codings.last().trimmed() == "chunked";
        m_contentLength.reset();
        m_transferCoded = true;
    } else if (name == "location") {
        m_location = value;
    }
    return true;
}

HttpReply::Progress HttpReply::headComplete()
{
    const int status = m_status.value_or(0);
    if (status < 200) {
        // An interim reply: the real one follows, unless the protocol changes.
        if (status == 101)
            return fail();
        // The interim head's fields are reset so the real reply's headers start fresh. m_headBytes
        // is not reset, so all heads share maxHead.
        m_stage = Stage::StatusLine;
        m_contentLength.reset();
        m_chunked = false;
        m_transferCoded = false;
        m_location.reset();
        return Progress::NeedMore;
    }
    // A redirect completes here with its status and location, and its body is left unread.
    if (status != 200)
        return complete();
    // Chunked framing wins over a length, and a length counts only when no Transfer-Encoding came.
    if (m_chunked) {
        m_stage = Stage::ChunkSize;
    } else if (m_contentLength && !m_transferCoded) {
        if (*m_contentLength > m_maxBody)
            return fail();
        if (*m_contentLength == 0)
            return complete();
        m_remaining = *m_contentLength;
        m_stage = Stage::FixedBody;
    } else {
        // With no framing at all, or a coding other than chunked, the body runs until closed().
        m_stage = Stage::BodyToClose;
    }
    return Progress::NeedMore;
}

bool HttpReply::appendBody(QByteArrayView bytes)
{
    // Compared as room left, so neither size can overflow.
    if (bytes.size() > m_maxBody - m_body.size())
        return false;
    m_body.append(bytes);
    return true;
}
