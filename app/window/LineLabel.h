#pragma once

#include <QLabel>
#include <QString>
#include <QStringView>
#include <QStringList>

#include <memory>

class QTextLayout;

// A line of text that comes from outside (a host name, a status, the usage summary):
// whatever it holds, it never widens the window, and it changes nothing around it. Line
// breaks and other controls show as spaces; the direction controls it holds end with it,
// and whatever its clusters reach above or below is cut at its own line. By default it
// takes one line of the label's font, and a line wider than the label is drawn cut with
// an ellipsis at its end. A label allowed more lines wraps the text at spaces (inside a
// word only where a word alone is wider than the label) and cuts it with an ellipsis on
// its last line. A text too long to be laid out at all ends with the ellipsis however wide
// the label is. text() is the line as cut to that length, without any ellipsis.
class LineLabel : public QLabel
{
    Q_OBJECT

public:
    explicit LineLabel(QWidget *parent = nullptr);

    // With a separator, each part of text between separators is a text from outside of
    // its own, whose direction controls end with it.
    void setLine(const QString &text, QStringView separator = {});
    void setMaxLines(int maxLines);

    // The lines drawn in a box of the given width, in the order of the text, with the
    // marks that keep each text's direction to itself.
    QStringList shownLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void measure();
    int linesHeight(qsizetype lines) const;
    QString fitted(int width) const;
    std::unique_ptr<QTextLayout> laidOut(int width) const;

    // What is laid out: text() with each text from outside isolated.
    QString m_shown;
    // The text held more than is ever laid out.
    bool m_dropped = false;
    int m_lineWidth = 0;
    int m_maxLines = 1;
};
