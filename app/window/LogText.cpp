#include "LogText.h"

#include "OutputLog.h"
#include "TextRules.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QEvent>
#include <QPainter>
#include <QTextOption>
#include <QTimer>

#include <algorithm>

LogText::LogText(QWidget *parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    m_document.setUndoRedoEnabled(false);
    m_document.setDocumentMargin(0);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_document.setDefaultTextOption(option);
    m_document.setDefaultFont(font());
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
    updateDocument();
    updateGeometry();
    update();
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
    // Laying out costs more than linear time in the text: no more than the log ever
    // holds is laid out. A cluster of thousands of marks would stall the layout; only what
    // a real script needs is drawn.
    m_document.setPlainText(
        TextRules::shownClusters(TextRules::lastClusters(m_text, OutputLog::maxClusters)));
    if (QAccessible::isActive()) {
        // Readers hear of the text when it is drawn, not at every write of the collector.
        QAccessibleTextUpdateEvent event(this, 0, drawn, drawnText());
        QAccessible::updateAccessibility(&event);
    }
}

const QTextDocument &LogText::drawnDocument() const
{
    m_document.setTextWidth(width());
    return m_document;
}

int LogText::heightForWidth(int width) const
{
    m_document.setTextWidth(width);
    return qCeil(m_document.size().height());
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
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void LogText::paintEvent(QPaintEvent *)
{
    // Drawn without being shown, as into an image.
    updateDocument();
    m_document.setTextWidth(width());
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
    m_document.documentLayout()->draw(&painter, context);
}
