#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Small files read and replaced whole, in a folder other programs and people can also
// write to.
namespace WholeFile {

// The content of the regular file at path (a symbolic link is followed). Nothing when it
// is missing or unreadable, when it is no regular file (a FIFO, a device, a folder), or
// when it holds more than maxSize bytes. Never blocks on a FIFO or a device.
std::optional<QByteArray> read(const QString &path, qsizetype maxSize);

// Replaces the file at path with bytes: they go to a new file in the same folder, are
// flushed to the disk, and that file is renamed over path. Returns whether the new
// content is in place; when it is not, the old file is untouched and nothing is left
// behind. A symbolic link at path is itself replaced; what it points to is never
// written. An existing file's permissions carry over to the new one. The new file is
// nameless until its content is on the disk (where the file system allows), so a process
// killed meanwhile leaves nothing; one killed in the moment between naming and renaming
// leaves a hidden temporary file that removeLeftovers() finds.
bool replace(const QString &path, const QByteArray &bytes);

// Removes the temporary files that replace() calls for path left when their process was
// killed. Those of a replace() still under way, in any process, stay.
void removeLeftovers(const QString &path);

} // namespace WholeFile
