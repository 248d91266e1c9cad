#include "window/LineLabel.h"

#include "rules/TextRules.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

namespace {

// More clusters than any few lines of a screen hold; the rest of a longer text is never
// shown, so it is never laid out either.
constexpr qsizetype maxShownClusters = 1024;

} // namespace

LineLabel::LineLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void LineLabel::setLine(const QString &text)
{
    const QString line = TextRules::oneLine(text, maxShownClusters);
    if (line == QLabel::text())
        return;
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
    m_lineWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    updateGeometry();
}

QStringList LineLabel::shownLines(int width) const
{
    if (m_lineWidth <= width)
        return {text()};
    if (m_maxLines == 1)
        return {fontMetrics().elidedText(text(), Qt::ElideRight, width)};

    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() == m_maxLines - 1) {
            // The last line there is room for takes the rest, cut where it does not fit.
            lines << fontMetrics().elidedText(text().mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text().mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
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
    const QStringList lines = shownLines(box.width());
    if (lines.size() == 1) {
        painter.drawText(box, int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine,
                         lines.first());
        return;
    }
    const int lineSpacing = fontMetrics().lineSpacing();
    QRect lineBox(box.topLeft(), QSize(box.width(), fontMetrics().height()));
    for (const QString &line : lines) {
        painter.drawText(lineBox, int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, line);
        lineBox.translate(0, lineSpacing);
    }
}
