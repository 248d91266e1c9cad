/*
 * Picks the name shown for the computer: the PRETTY_HOSTNAME value read from the machine-info
 * file, else the system host name, else a fixed fallback. A byte-at-a-time state machine reads the
 * file's assignments. read() feeds it every byte, closes a value left open at the end, and returns
 * the last matching one.
 */
#include "system/HostName.h"

#include <QFile>
#include <QSysInfo>

#include <optional>

using namespace Qt::StringLiterals;

namespace HostName {

namespace {

bool isNewline(char c)
{
    return c == '\n' || c == '\r';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || isNewline(c);
}

// Reads name=value lines the way systemd's environment-file reader does: a value is
// unquoted (trailing blanks dropped, a backslash takes the next byte), single-quoted
// (literal) or double-quoted (a backslash escapes only " \ ` $ and a line break), and
// the pieces of one value are joined; # and ; begin comment lines.
class AssignmentReader
{
public:
    explicit AssignmentReader(QByteArrayView wanted)
        : m_wanted(wanted)
    { }

    std::optional<QByteArray> read(QByteArrayView text)
    {
        for (const char c : text)
            step(c);
        // Text that ends inside a value, without a final line break, still counts, and the value
        // so far is taken.
        if (m_state != State::PreKey && m_state != State::Key && m_state != State::Comment
            && m_state != State::CommentEscape)
            finishValue();
        return m_found;
    }

private:
    enum class State {
        PreKey,
        Key,
        PreValue,
        Value,
        ValueEscape,
        SingleQuoted,
        DoubleQuoted,
        DoubleQuotedEscape,
        Comment,
        CommentEscape,
    };

    void step(char c)
    {
        switch (m_state) {
        case State::PreKey:
            if (c == '#' || c == ';') {
                m_state = State::Comment;
            } else if (!isBlank(c)) {
                m_key = QByteArray(1, c);
                m_state = State::Key;
            }
            break;
        case State::Key:
            // A line with no '=' is dropped; its key is never compared.
            if (isNewline(c)) {
                m_state = State::PreKey;
            } else if (c == '=') {
                m_value.clear();
                m_blankTail = 0;
                m_state = State::PreValue;
            } else {
                m_key += c;
            }
            break;
        case State::PreValue:
            if (isNewline(c)) {
                finishValue();
            } else if (c == '\'') {
                m_state = State::SingleQuoted;
            } else if (c == '"') {
                m_state = State::DoubleQuoted;
            } else if (c == '\\') {
                m_state = State::ValueEscape;
            } else if (!isBlank(c)) {
                m_value += c;
                m_state = State::Value;
            }
            break;
        case State::Value:
            if (isNewline(c)) {
                // Trailing blanks are counted since the last other byte and chopped here: "x  "
                // has m_blankTail 2 and becomes "x". A backslash resets the count, so an escaped
                // blank stays.
                m_value.chop(m_blankTail);
                finishValue();
            } else if (c == '\\') {
                m_blankTail = 0;
                m_state = State::ValueEscape;
            } else {
                m_value += c;
                m_blankTail = isBlank(c) ? m_blankTail + 1 : 0;
            }
            break;
        case State::ValueEscape:
            // A backslash before a line break joins the next line to the value; before any other
            // byte it keeps that byte.
            if (c != '\n')
                m_value += c;
            m_state = State::Value;
            break;
        case State::SingleQuoted:
            // The closing quote goes back to PreValue, so pieces join: 'a'"b" gives ab.
            if (c == '\'')
                m_state = State::PreValue;
            else
                m_value += c;
            break;
        case State::DoubleQuoted:
            if (c == '"')
                m_state = State::PreValue;
            else if (c == '\\')
                m_state = State::DoubleQuotedEscape;
            else
                m_value += c;
            break;
        case State::DoubleQuotedEscape:
            // Only these four lose their backslash; before any other byte it stays, and before a
            // line break both go.
            if (c == '"' || c == '\\' || c == '`' || c == '$')
                m_value += c;
            else if (c != '\n')
                m_value += QByteArray("\\") + c;
            m_state = State::DoubleQuoted;
            break;
        case State::Comment:
            // A backslash continues a comment onto the next line.
            if (c == '\\')
                m_state = State::CommentEscape;
            else if (isNewline(c))
                m_state = State::PreKey;
            break;
        case State::CommentEscape:
            m_state = State::Comment;
            break;
        }
    }

    void finishValue()
    {
        // A later assignment overrides an earlier one, as in the shell.
        if (m_key.trimmed() == m_wanted)
            m_found = m_value;
        m_state = State::PreKey;
    }

    const QByteArrayView m_wanted;
    State m_state = State::PreKey;
    QByteArray m_key;
    QByteArray m_value;
    qsizetype m_blankTail = 0;
    std::optional<QByteArray> m_found;
};

} // namespace

QString choose(const QString &prettyName, const QString &hostName)
{
    // Each candidate is trimmed, so one made only of blanks is skipped.
    for (const QString &candidate : {prettyName, hostName}) {
        const QString trimmed = candidate.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return u"this Mac"_s;
}

QString prettyNameFromMachineInfo(const QByteArray &machineInfo)
{
    // When no assignment matches, the result is empty, and choose() falls back to the host name.
    return QString::fromUtf8(AssignmentReader("PRETTY_HOSTNAME").read(machineInfo).value_or(""));
}

QString localized(const QString &machineInfoPath)
{
    // A missing or unreadable file counts as no pretty name.
    QFile machineInfo(machineInfoPath);
    const QString pretty = machineInfo.open(QIODevice::ReadOnly)
        ? prettyNameFromMachineInfo(machineInfo.readAll())
        : QString();
    return choose(pretty, QSysInfo::machineHostName());
}

} // namespace HostName
