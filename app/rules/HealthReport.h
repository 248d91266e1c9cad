#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// One reply of a health check, turned into what the window shows. No event loop here:
// the model applies the result, the polling code delivers the reply.
namespace HealthReport {

// A larger reply is not read to its end and counts as a failed check.
inline constexpr qint64 maxBodyBytes = 1024 * 1024;

struct Reading
{
    bool up = false;
    // Present only in an accepted report whose "feed_items" is a whole number within qint64.
    std::optional<qint64> feedItems;
    // Present only in an accepted report with at least one valid "usage" entry.
    std::optional<QString> usageLine;
};

// body is none when the transfer failed; httpStatus is none when no HTTP status arrived.
Reading read(const std::optional<QByteArray> &body, std::optional<int> httpStatus);

// "serving :7421  12 sess"
QString servingText(qint32 port, qint64 feedItems);

} // namespace HealthReport
