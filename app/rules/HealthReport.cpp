#include "rules/HealthReport.h"

#include "rules/TextRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace HealthReport {

namespace {

std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() answers its default for a fraction or anything outside qint64; a
    // default of 0 is told apart from a real 0 by the value itself. It also keeps all
    // 64 bits of integers that toDouble() would round.
    const qint64 count = value.toInteger(0);
    if (count == 0 && value.toDouble() != 0)
        return std::nullopt;
    return count;
}

std::optional<QString> usageLine(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray elements = value.toArray();
    // One element that is not an object spoils the whole list, not just itself.
    if (!std::all_of(elements.begin(), elements.end(),
                     [](const QJsonValue &element) { return element.isObject(); }))
        return std::nullopt;

    QStringList entries;
    for (const QJsonValue &element : elements) {
        const QJsonObject service = element.toObject();
        const QJsonValue id = service.value("id"_L1);
        const QJsonValue remaining = service.value("remaining"_L1);
        if (id.isString() && remaining.isString())
            entries.append(TextRules::upperCased(id.toString()) + u' ' + remaining.toString());
    }
    if (entries.isEmpty())
        return std::nullopt;
    return entries.join(u"   "_s);
}

} // namespace

Reading read(const std::optional<QByteArray> &body, std::optional<int> httpStatus)
{
    if (!body || !httpStatus || *httpStatus != 200 || body->size() > maxBodyBytes)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};

    const QJsonObject report = document.object();
    return Reading{
        .up = true,
        .feedItems = wholeNumber(report.value("feed_items"_L1)),
        .usageLine = usageLine(report.value("usage"_L1)),
    };
}

QString servingText(qint32 port, qint64 feedItems)
{
    return u"serving :"_s + QString::number(port) + u"  "_s + QString::number(feedItems)
        + u" sess"_s;
}

} // namespace HealthReport
