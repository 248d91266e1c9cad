#pragma once

#include <QString>
#include <QWidget>

class HelperView;

// Reading and driving the helper window as a user would.
namespace TestSupport {

// The window's part of that object name; a missing part ends the test run.
QWidget *part(const QWidget &view, const QString &name);
template<typename T>
T *part(const QWidget &view, const QString &name)
{
    return qobject_cast<T *>(part(view, name));
}

// The text a part shows: a label's, a button's, the ZIP field's, the log's.
QString shownText(const QWidget &view, const QString &name);

void clickStartStop(const QWidget &view);

// Waits until the window has taken in the model's last change, its log laid out
// included; false if it never does.
[[nodiscard]] bool waitForRefresh(const HelperView &view);

// On screen at the window's usual width; false if it never came on screen.
[[nodiscard]] bool shownAtUsualWidth(HelperView &view);

} // namespace TestSupport
