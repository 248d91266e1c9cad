#include "desktop/Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// An entry is a few hundred bytes; a larger file is not one of ours to parse whole.
constexpr qint64 readLimit = 64 * 1024;

// Characters that make an Exec argument need quotes.
bool isReserved(QChar c)
{
    return u" \t\n\"'\\><~|&;$*?#()`"_s.contains(c);
}

// The value of Hidden in the [Desktop Entry] group, false when absent.
bool isHidden(const QByteArray &entry)
{
    bool inMainGroup = false;
    for (const QByteArray &rawLine : entry.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || !line.startsWith("Hidden"))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == "Hidden")
            return line.mid(equals + 1).trimmed() == "true";
    }
    return false;
}

} // namespace

namespace Autostart {

QString entryPath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + u"/autostart/"_s + desktopId.toString() + u".desktop"_s;
}

bool isEnabled()
{
    QFile file(entryPath());
    // Only a regular file (or a link to one) is an entry; a FIFO would block the read.
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    return !isHidden(file.read(readLimit));
}

QString execValue(const QString &program)
{
    QString argument = program;
    argument.replace(u'%', u"%%"_s);
    if (std::any_of(argument.cbegin(), argument.cend(), isReserved)) {
        QString quoted = u"\""_s;
        for (const QChar c : std::as_const(argument)) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted += u'\\';
            quoted += c;
        }
        argument = quoted + u'"';
    }
    // The string-value escapes come on top of the argument's own.
    QString value;
    for (const QChar c : std::as_const(argument)) {
        switch (c.unicode()) {
        case u'\\':
            value += u"\\\\"_s;
            break;
        case u'\n':
            value += u"\\n"_s;
            break;
        case u'\t':
            value += u"\\t"_s;
            break;
        case u'\r':
            value += u"\\r"_s;
            break;
        default:
            value += c;
        }
    }
    return value;
}

QString entryText(const QString &program)
{
    return u"[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VantleHelper\n"
           "Comment=Runs the Vantle collector, announces it to the TV and shows whether it serves\n"
           "Exec="_s
        + execValue(program)
        + u"\n"
          "Icon=vantle-helper\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n"_s;
}

bool setEnabled(bool enabled, const QString &program)
{
    const QString path = entryPath();
    if (!enabled) {
        if (QFile::remove(path))
            return true;
        const QFileInfo left(path);
        return !left.exists() && !left.isSymLink();
    }

    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = entryText(program).toUtf8();
    return file.write(text) == text.size() && file.flush() && file.commit();
}

} // namespace Autostart
