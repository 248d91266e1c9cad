/*
 * Converts between a ZIP code and weather.json's bytes through ZipCode, reading and replacing the
 * file through WholeFile; a failed read gives an empty string.
 */
#include "model/WeatherFile.h"

#include "rules/ZipCode.h"
#include "system/WholeFile.h"

namespace WeatherFile {

QString read(const QString &path)
{
    const std::optional<QByteArray> bytes = WholeFile::read(path, maxFileSize);
    return bytes ? ZipCode::fromWeatherJson(*bytes) : QString();
}

bool write(const QString &path, const QString &code)
{
    return WholeFile::replace(path, ZipCode::toWeatherJson(code));
}

} // namespace WeatherFile
