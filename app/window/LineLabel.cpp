#include "window/LineLabel.h"

#include "model/TextRules.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

namespace {

// More clusters than any screen is wide; the rest of a longer text is never shown, so it
// is never laid out either.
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

void LineLabel::measure()
{
    // Rounded up: a line that got exactly its width is shown whole.
    m_lineWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    updateGeometry();
}

QSize LineLabel::sizeHint() const
{
    // The whole line, so that a layout gives it all the room there is; the height of one
    // line whatever the line holds.
    const QMargins margins = contentsMargins();
    return {m_lineWidth + margins.left() + margins.right(),
            fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize LineLabel::minimumSizeHint() const
{
    // Any width will do: the line is cut to it.
    return {1, sizeHint().height()};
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
    const QString shown = m_lineWidth <= box.width()
        ? text()
        : fontMetrics().elidedText(text(), Qt::ElideRight, box.width());
    painter.drawText(box, int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}
