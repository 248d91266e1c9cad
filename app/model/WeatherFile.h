#pragma once

#include <QString>

// weather.json in the data folder, where the collector reads the ZIP code.
namespace WeatherFile {

// A saved file holds a few dozen bytes; anything longer than this is no file of ours.
inline constexpr qsizetype maxFileSize = 64 * 1024;

// Reads the regular file at path; "" when it is missing, unreadable, malformed, longer
// than maxFileSize, or no regular file at all (a FIFO, a device).
QString read(const QString &path);

// Replaces the file at path atomically with the code, flushed to the disk; returns
// whether that succeeded. A failure leaves the old file as it was. A symbolic link at
// path is replaced, never written through.
bool write(const QString &path, const QString &code);

} // namespace WeatherFile
