#include "window/LogText.h"

#include "rules/TextRules.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <optional>

LogText::LogText(QWidget *parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (QTextDocument *document : {&m_document, &m_sizing}) {
        document->setUndoRedoEnabled(false);
        document->setDocumentMargin(0);
        document->setDefaultTextOption(option);
        document->setDefaultFont(font());
    }

    // The log grows downwards from its top: a line added below the part on screen draws
    // nothing, and growing draws only what it uncovers.
    setAttribute(Qt::WA_StaticContents);
    connect(m_document.documentLayout(), &QAbstractTextDocumentLayout::update, this,
            [this](const QRectF &area) { m_changedArea |= area; });
}

void LogText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_layoutOwed = true;
    if (offScreen() || m_layoutPending)
        return;
    m_layoutPending = true;
    const auto sinceLayout = m_sinceLayout.isValid()
        ? std::chrono::milliseconds(m_sinceLayout.elapsed())
        : frameInterval;
    QTimer::singleShot(std::max(frameInterval - sinceLayout, std::chrono::milliseconds(0)), this,
                       &LogText::layOut);
}

void LogText::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_shown = true;
    layOut();
}

void LogText::layOut()
{
    m_layoutPending = false;
    if (offScreen() || !m_layoutOwed)
        return;
    const qreal heightBefore = m_document.size().height();
    // Laid out for another width, the document is laid out again as it is drawn.
    const bool laidOutAsDrawn = m_document.textWidth() == width();
    m_changedArea = {};
    updateDocument();
    // The scroll area lays itself out again only for a change of height.
    if (m_document.size().height() != heightBefore)
        updateGeometry();
    if (laidOutAsDrawn)
        update(m_changedArea.intersected(rect()).toAlignedRect());
    else
        update();
}

namespace {

// Where the text that old and shown share begins in old: shown starts with what follows
// there. None when they share nothing.
std::optional<qsizetype> sharedStart(QStringView old, QStringView shown)
{
    const QStringView probe = shown.first(std::min<qsizetype>(shown.size(), 32));
    if (probe.isEmpty())
        return std::nullopt;
    for (qsizetype at = old.indexOf(probe); at >= 0; at = old.indexOf(probe, at + 1)) {
        if (shown.startsWith(old.sliced(at)))
            return at;
    }
    return std::nullopt;
}

} // namespace

void LogText::showText(const QString &shown)
{
    // The log mostly loses lines at its start and gains some at its end: only those two
    // ends are edited, and the lines in between keep their layout. The document turns
    // each CR LF, CR and LF into one break, so text is never cut between a CR and an LF.
    const QStringView old = m_shownText;
    const std::optional<qsizetype> dropped = sharedStart(old, shown);
    const QStringView kept = dropped ? old.sliced(*dropped) : QStringView();
    const QStringView added = QStringView(shown).sliced(kept.size());
    const auto splitsLineBreak = [](QStringView before, QStringView after) {
        return before.endsWith(u'\r') && after.startsWith(u'\n');
    };
    const bool whole = kept.isEmpty() || splitsLineBreak(old.first(*dropped), kept)
        || splitsLineBreak(kept, added);
    for (QTextDocument *document : {&m_document, &m_sizing}) {
        if (whole) {
            document->setPlainText(shown);
            continue;
        }
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        if (*dropped > 0) {
            const QStringView gone = old.first(*dropped);
            cursor.setPosition(int(gone.size() - gone.count(u"\r\n")), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        if (!added.isEmpty()) {
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(added.toString());
        }
        cursor.endEditBlock();
    }
    m_shownText = shown;
}

bool LogText::offScreen() const
{
    // One never shown is laid out as it changes, for whoever measures or draws it.
    return m_shown && !isVisible();
}

void LogText::updateDocument()
{
    if (!m_layoutOwed)
        return;
    m_layoutOwed = false;
    m_sinceLayout.start();
    const QString drawn = QAccessible::isActive() ? drawnText() : QString();
    // The model keeps the log short. A cluster of thousands of marks would still stall the
    // layout; only what a real script needs is drawn.
    showText(TextRules::shownClusters(m_text));
    if (QAccessible::isActive()) {
        // Readers hear of the text when it is drawn, not at every write of the collector.
        QAccessibleTextUpdateEvent event(this, 0, drawn, drawnText());
        QAccessible::updateAccessibility(&event);
    }
}

const QTextDocument &LogText::drawnDocument() const
{
    return laidOutAt(width());
}

int LogText::heightForWidth(int width) const
{
    return qCeil(laidOutAt(width).size().height());
}

QTextDocument &LogText::laidOutAt(int width) const
{
    // The drawn document keeps the widget's width; any other goes to the sizing one. A
    // scroll area asks for the height with and without its bar at every change of height,
    // and one document for both widths was laid out whole twice per change.
    QTextDocument &document = width == this->width() ? m_document : m_sizing;
    // Setting the width lays the whole document out again, even when it stays the same.
    if (document.textWidth() != width)
        document.setTextWidth(width);
    return document;
}

QSize LogText::sizeHint() const
{
    const int width = qMax(this->width(), 1);
    return {width, heightForWidth(width)};
}

QSize LogText::minimumSizeHint() const
{
    // Any width will do: the text wraps to it.
    return {0, fontMetrics().height()};
}

void LogText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        m_document.setDefaultFont(font());
        m_sizing.setDefaultFont(font());
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void LogText::resizeEvent(QResizeEvent *event)
{
    // Static contents only as long as the width stays: any other width wraps every line anew.
    if (event->size().width() != event->oldSize().width())
        update();
    QWidget::resizeEvent(event);
}

void LogText::paintEvent(QPaintEvent *event)
{
    // Drawn without being shown, as into an image.
    updateDocument();
    laidOutAt(width());
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QAbstractTextDocumentLayout *layout = m_document.documentLayout();
    // Only the lines in the part to be drawn: the scroll area shows a few lines of a log
    // that holds dozens, and every line drawn is shaped and blitted, clipped or not.
    const QRectF area = event->rect();
    for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next()) {
        const QRectF blockBox = layout->blockBoundingRect(block);
        if (blockBox.top() > area.bottom())
            break;
        if (blockBox.bottom() < area.top())
            continue;
        const QTextLayout *lines = block.layout();
        for (int i = 0; i < lines->lineCount(); ++i) {
            const QTextLine line = lines->lineAt(i);
            const QRectF box = line.rect().translated(blockBox.topLeft());
            if (!box.intersects(area))
                continue;
            // A cluster of many marks reaches far above and below its line: it is cut at
            // the line's own box, and the lines around it stay readable.
            painter.setClipRect(box.toAlignedRect());
            line.draw(&painter, blockBox.topLeft());
        }
    }
}
