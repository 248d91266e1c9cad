/*
 * Finds the helper window's widgets by object name and waits on its state through QTest. part()
 * ends the run on a missing name, so the other functions can rely on a non-null widget.
 */
#include "ViewSupport.h"

#include "window/HelperView.h"
#include "window/LogText.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;

namespace TestSupport {

QWidget *part(const QWidget &view, const QString &name)
{
    auto *widget = view.findChild<QWidget *>(name);
    if (!widget)
        qFatal("no widget %s", qPrintable(name));
    return widget;
}

QString shownText(const QWidget &view, const QString &name)
{
    QWidget *widget = part(view, name);
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QPushButton *>(widget))
        return button->text();
    if (auto *field = qobject_cast<QLineEdit *>(widget))
        return field->text();
    // Other widgets, the log among them, answer through their text property.
    return widget->property("text").toString();
}

void clickStartStop(const QWidget &view)
{
    QTest::mouseClick(part(view, u"startStopButton"_s), Qt::LeftButton);
}

bool waitForRefresh(const HelperView &view)
{
    const auto *log = view.findChild<LogText *>();
    // Both the model's pending change and the log's pending layout must clear; a missing model or
    // log counts as settled.
    return QTest::qWaitFor(
        [&] { return !(view.model() && view.model()->changePending()) && !(log && log->layoutPending()); });
}

bool shownAtUsualWidth(HelperView &view)
{
    // heightForWidth(440) gives the height the layout needs at that width.
    view.resize(440, view.heightForWidth(440));
    view.show();
    return QTest::qWaitForWindowExposed(&view);
}

} // namespace TestSupport
