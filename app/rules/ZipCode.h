#pragma once

#include <QByteArray>
#include <QString>

// The weather ZIP code: how a typed text is cleaned and how weather.json holds it.
namespace ZipCode {

inline constexpr qsizetype length = 5;

// The numeric characters of text in order, at most the first five, kept as typed.
QString normalized(QStringView text);

// True while text holds fewer than five numeric characters (all of them count,
// not only the first five).
bool isIncomplete(QStringView text);

// The pretty-printed JSON object {"zip": code}.
QByteArray toWeatherJson(const QString &code);

// The normalised code held by the bytes of a weather.json file; "" when they are not
// a JSON object. A string "zip" is taken as is, a number in its decimal form, and any
// other value (null, true, false, an array, an object) by its compact JSON text, of
// which only numeric characters survive the normalisation.
QString fromWeatherJson(const QByteArray &json);

} // namespace ZipCode
