#include "http/HttpReply.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Read
{
    HttpReply::Progress progress;
    std::optional<int> status;
    QByteArray body;
};

Read readIn(QByteArrayView reply, qsizetype pieceSize)
{
    HttpReply reader(64);
    HttpReply::Progress progress = HttpReply::Progress::NeedMore;
    for (qsizetype at = 0; at < reply.size() && progress == HttpReply::Progress::NeedMore;
         at += pieceSize)
        progress = reader.feed(reply.sliced(at, std::min(pieceSize, reply.size() - at)));
    if (progress == HttpReply::Progress::NeedMore)
        progress = reader.closed();
    return {progress, reader.status(), reader.body()};
}

} // namespace

// Any bytes as a reply, the first byte choosing how they are split. However they arrive,
// the reader comes to the same end, and a body never outgrows its limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 7;
    const QByteArrayView reply(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    const Read whole = readIn(reply, qMax<qsizetype>(reply.size(), 1));
    const Read split = readIn(reply, piece);
    if (whole.progress != split.progress || whole.status != split.status
        || whole.body != split.body)
        __builtin_trap();
    if (whole.body.size() > 64)
        __builtin_trap();
    if (whole.progress == HttpReply::Progress::Complete && !whole.status)
        __builtin_trap();
    if (whole.progress != HttpReply::Progress::Complete && !whole.body.isEmpty())
        __builtin_trap();
    return 0;
}
