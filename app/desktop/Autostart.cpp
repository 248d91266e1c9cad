#include "desktop/Autostart.h"

#include "system/UserFolders.h"
#include "system/WholeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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

// The keys of the [Desktop Entry] group and their raw values; a later key wins, as in
// GLib's key files.
QHash<QByteArray, QByteArray> mainGroup(const QByteArray &entry)
{
    QHash<QByteArray, QByteArray> keys;
    bool inMainGroup = false;
    for (const QByteArray &rawLine : entry.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inMainGroup || line.startsWith('#') || equals <= 0)
            continue;
        keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

// A string value with the key-file escapes undone.
QString stringValue(const QByteArray &raw)
{
    const QString value = QString::fromUtf8(raw);
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i].unicode()) {
        case u's':
            text += u' ';
            break;
        case u'n':
            text += u'\n';
            break;
        case u't':
            text += u'\t';
            break;
        case u'r':
            text += u'\r';
            break;
        default:
            text += value[i];
        }
    }
    return text;
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

// The first word of an Exec command line, unquoted by the shell's rules as GLib's
// g_shell_parse_argv() unquotes it. Field codes such as "%%" are still in it: GLib
// looks the program up before it expands them.
QString firstWord(const QString &command)
{
    qsizetype i = 0;
    while (i < command.size() && isBlank(command[i]))
        ++i;
    QString word;
    while (i < command.size() && !isBlank(command[i])) {
        const QChar c = command[i++];
        if (c == u'\\') {
            if (i < command.size() && command[i] != u'\n')
                word += command[i];
            ++i;
        } else if (c == u'\'') {
            while (i < command.size() && command[i] != u'\'')
                word += command[i++];
            ++i;
        } else if (c == u'"') {
            while (i < command.size() && command[i] != u'"') {
                if (command[i] == u'\\' && i + 1 < command.size()
                    && u"$`\"\\\n"_s.contains(command[i + 1]))
                    ++i;
                word += command[i++];
            }
            ++i;
        } else {
            word += c;
        }
    }
    return word;
}

// Whether GLib finds the program the way it checks an entry before taking it: a name
// with a slash as that file, any other name on PATH.
bool programExists(const QString &program)
{
    if (program.isEmpty())
        return false;
    if (!program.contains(u'/'))
        return !QStandardPaths::findExecutable(program).isEmpty();
    const QFileInfo file(program);
    return file.isExecutable() && !file.isDir();
}

} // namespace

namespace Autostart {

QString entryPath()
{
    return UserFolders::configHome() + u"/autostart/"_s + desktopId.toString() + u".desktop"_s;
}

bool isEnabled()
{
    const std::optional<QByteArray> entry = WholeFile::read(entryPath(), readLimit);
    if (!entry)
        return false;
    const QHash<QByteArray, QByteArray> keys = mainGroup(*entry);
    // Hidden=true is how the autostart rules say "deleted"; GNOME's session also skips
    // an entry that is switched off, and GLib drops one whose program it cannot find.
    const QByteArray enabled = keys.value("X-GNOME-Autostart-enabled");
    return keys.value("Hidden") != "true" && enabled != "false" && enabled != "0"
        && programExists(firstWord(stringValue(keys.value("Exec"))));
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

    // GLib looks the program up with the "%%" of its Exec key unexpanded, finds nothing
    // and drops the entry: such an entry would never start anything.
    if (program.contains(u'%'))
        return false;
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    return WholeFile::replace(path, entryText(program).toUtf8());
}

} // namespace Autostart
