#include "desktop/Accessibility.h"

#include "window/LogText.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace {

// A top-level window: Qt gives a plain QWidget window the client role and no name, which
// readers announce as an unnamed filler.
class AccessibleWindow : public QAccessibleWidget
{
public:
    explicit AccessibleWindow(QWidget *window)
        : QAccessibleWidget(window, QAccessible::Window)
    { }

    QString text(QAccessible::Text type) const override
    {
        if (type != QAccessible::Name || !widget()->accessibleName().isEmpty())
            return QAccessibleWidget::text(type);
        // The title the desktop shows: with none set, the platform shows the
        // application's name.
        const QString title = widget()->windowTitle();
        return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
    }
};

// The log as it is drawn: a read-only text view, the role readers let the user walk
// through by line and word, with no selection (the window lets none be made) and no caret.
class AccessibleLogText : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit AccessibleLogText(LogText *log)
        : QAccessibleWidget(log, QAccessible::EditableText)
    { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        return state;
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return log()->drawnText();
        return QAccessibleWidget::text(type);
    }

    // QAccessibleTextInterface
    void selection(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }

    QString text(int startOffset, int endOffset) const override
    {
        const QString text = log()->drawnText();
        startOffset = qBound(0, startOffset, int(text.size()));
        endOffset
            = endOffset < 0 ? int(text.size()) : qBound(startOffset, endOffset, int(text.size()));
        return text.mid(startOffset, endOffset - startOffset);
    }

    int characterCount() const override { return int(log()->drawnText().size()); }

    QRect characterRect(int offset) const override
    {
        const QTextDocument &document = log()->drawnDocument();
        const QTextBlock block = document.findBlock(offset);
        if (!block.isValid() || !block.layout())
            return {};
        const QTextLayout *layout = block.layout();
        const int inBlock = offset - block.position();
        const QTextLine line = layout->lineForTextPosition(inBlock);
        if (!line.isValid())
            return {};
        const qreal left = line.cursorToX(inBlock);
        const qreal right = line.cursorToX(inBlock + 1);
        const QPointF origin = layout->position();
        const QRectF local(origin.x() + qMin(left, right), origin.y() + line.y(),
                           qAbs(right - left), line.height());
        return QRect(log()->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        const QTextDocument &document = log()->drawnDocument();
        return document.documentLayout()->hitTest(log()->mapFromGlobal(point), Qt::ExactHit);
    }

    // The window never moves the log's scroll position.
    void scrollToSubstring(int, int) override { }

    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // One run of plain text: the same attributes everywhere.
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    LogText *log() const { return static_cast<LogText *>(widget()); }
};

QAccessibleInterface *makeInterface(const QString &className, QObject *object)
{
    if (className == u"LogText"_s)
        return new AccessibleLogText(static_cast<LogText *>(object));
    if (className == u"QWidget"_s) {
        auto *widget = static_cast<QWidget *>(object);
        if (widget->isWindow())
            return new AccessibleWindow(widget);
    }
    return nullptr;
}

} // namespace

namespace Accessibility {

void install()
{
    QAccessible::installFactory(makeInterface);
}

} // namespace Accessibility
