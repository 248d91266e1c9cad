#include "window/LineLabel.h"

#include "rules/TextRules.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace {

// More clusters than any few lines of a screen hold; the rest of a longer text is never
// shown, so it is never laid out either.
constexpr qsizetype maxShownClusters = 1024;

constexpr QChar ellipsis(0x2026);

} // namespace

LineLabel::LineLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void LineLabel::setLine(const QString &text, QStringView separator)
{
    bool dropped = false;
    const QString line = TextRules::oneLine(text, maxShownClusters, &dropped);
    const QString shown = TextRules::isolatedParts(line, separator);
    if (line == QLabel::text() && shown == m_shown && dropped == m_dropped)
        return;
    m_shown = shown;
    m_dropped = dropped;
    setText(line);
    measure();
}

void LineLabel::setMaxLines(int maxLines)
{
    m_maxLines = qMax(1, maxLines);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(m_maxLines > 1);
    setSizePolicy(policy);
    updateGeometry();
}

void LineLabel::measure()
{
    // Rounded up: a line that got exactly its width is shown whole.
    m_lineWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(m_shown));
    updateGeometry();
}

QString LineLabel::fitted(int width) const
{
    if (!m_dropped && m_lineWidth <= width)
        return m_shown;
    QTextLayout layout(m_shown, font(), this);
    QTextOption option;
    option.setTextDirection(layoutDirection());
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qsizetype lastStart = 0;
    bool whole = true;
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        if (lines == m_maxLines) {
            whole = false;
            break;
        }
        line.setLineWidth(width);
        lastStart = line.textStart();
        ++lines;
    }
    layout.endLayout();
    if (whole && !m_dropped)
        return m_shown;
    // The last line there is room for takes the rest, cut where it does not fit with the
    // ellipsis. A text that was cut before it was laid out shows the ellipsis even where
    // all of it fits.
    QString rest = m_shown.sliced(lastStart);
    if (whole)
        rest += ellipsis;
    // What is kept comes before the ellipsis; the marks that close isolates may follow it.
    const QString elided = fontMetrics().elidedText(rest, Qt::ElideRight, width);
    qsizetype kept = elided.lastIndexOf(ellipsis);
    if (kept < 0)
        kept = elided.size();
    if (!rest.startsWith(QStringView(elided).first(kept)))
        kept = 0;
    kept = std::min(kept, m_shown.size() - lastStart);
    // The ellipsis follows the isolates the cut leaves open, not the direction of the
    // text inside them.
    return TextRules::withIsolatesClosed(QStringView(m_shown).first(lastStart + kept)) + ellipsis;
}

std::unique_ptr<QTextLayout> LineLabel::laidOut(int width) const
{
    const QString text = fitted(width);
    auto layout = std::make_unique<QTextLayout>(text, font(), this);
    QTextOption option;
    option.setTextDirection(layoutDirection());
    option.setWrapMode(m_maxLines > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                      : QTextOption::NoWrap);
    layout->setTextOption(option);
    const QFontMetrics metrics = fontMetrics();
    layout->beginLayout();
    int lines = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        if (++lines == m_maxLines)
            line.setNumColumns(int(text.size() - line.textStart()), width);
        else
            line.setLineWidth(width);
        // Each line sits in a box of the font's height, one line spacing below the other,
        // centred in it as QPainter::drawText() would.
        line.setPosition(QPointF(0, (lines - 1) * metrics.lineSpacing()
                                        + (metrics.height() - line.height()) / 2));
    }
    layout->endLayout();
    return layout;
}

QStringList LineLabel::shownLines(int width) const
{
    const std::unique_ptr<QTextLayout> layout = laidOut(width);
    QStringList lines;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        lines << layout->text().mid(line.textStart(), line.textLength());
    }
    return lines;
}

int LineLabel::linesHeight(qsizetype lines) const
{
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics = fontMetrics();
    return metrics.height() + int(lines - 1) * metrics.lineSpacing() + margins.top()
        + margins.bottom();
}

QSize LineLabel::sizeHint() const
{
    // The whole line, so that a layout gives it all the room there is; the height of one
    // line whatever the line holds.
    const QMargins margins = contentsMargins();
    return {m_lineWidth + margins.left() + margins.right(), linesHeight(1)};
}

QSize LineLabel::minimumSizeHint() const
{
    // Any width will do: the line is cut or wrapped to it.
    return {1, linesHeight(1)};
}

bool LineLabel::hasHeightForWidth() const
{
    return m_maxLines > 1;
}

int LineLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    return linesHeight(shownLines(width - margins.left() - margins.right()).size());
}

void LineLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        measure();
}

void LineLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect box = contentsRect();
    const std::unique_ptr<QTextLayout> layout = laidOut(box.width());
    const QFontMetrics metrics = fontMetrics();
    for (int i = 0; i < layout->lineCount(); ++i) {
        // A cluster of many marks reaches far above and below its line: it is cut at the
        // line's own box, and the lines around it stay readable.
        painter.setClipRect(QRect(box.left(), box.top() + i * metrics.lineSpacing(), box.width(),
                                  metrics.height()));
        layout->lineAt(i).draw(&painter, box.topLeft());
    }
}
