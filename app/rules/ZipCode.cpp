/*
 * Cleans a typed ZIP code down to its numeric clusters and moves it in and out of weather.json.
 * Reading goes from fromWeatherJson to valueText, which turns any JSON value under zipKey into
 * text, and then to normalized, which keeps at most length numeric clusters.
 */
#include "rules/ZipCode.h"

#include "rules/TextRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>

using namespace Qt::StringLiterals;

namespace ZipCode {
namespace {

const auto zipKey = "zip"_L1;

// The shortest decimal form without exponent: 2138 gives "2138", 1e3 gives "1000".
QString numberText(double number)
{
    return QString::number(number, 'f', QLocale::FloatingPointShortest);
}

QString valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        // A number such as 2138.5 gives "2138.5", whose digits survive normalization as "21385".
        return numberText(value.toDouble());
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Bool:
        return value.toBool() ? u"true"_s : u"false"_s;
    case QJsonValue::Null:
        return u"null"_s;
    case QJsonValue::Undefined:
        // A missing zip key reads as Undefined and gives an empty string, which normalizes to
        // empty.
        break;
    }
    return {};
}

} // namespace

QString normalized(QStringView text)
{
    return TextRules::numericClusters(text, length);
}

bool isIncomplete(QStringView text)
{
    // This counts every numeric cluster, so "123456" is complete even though normalized keeps only
    // "12345".
    return TextRules::countNumericClusters(text) < length;
}

QByteArray toWeatherJson(const QString &code)
{
    return QJsonDocument(QJsonObject{{zipKey, code}}).toJson(QJsonDocument::Indented);
}

QString fromWeatherJson(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return {};
    return normalized(valueText(document.object().value(zipKey)));
}

} // namespace ZipCode
