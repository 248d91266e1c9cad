#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

// A line of text that comes from outside (a host name, a status, the usage summary):
// whatever it holds, it never widens the window. Line breaks and other controls show as
// spaces. By default it takes one line of the label's font, and a line wider than the
// label is drawn cut with an ellipsis at its edge. A label allowed more lines wraps the
// text at spaces (inside a word only where a word alone is wider than the label) and
// cuts it with an ellipsis on its last line. text() keeps the whole line.
class LineLabel : public QLabel
{
    Q_OBJECT

public:
    explicit LineLabel(QWidget *parent = nullptr);

    void setLine(const QString &text);
    void setMaxLines(int maxLines);

    // The lines drawn in a box of the given width.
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

    int m_lineWidth = 0;
    int m_maxLines = 1;
};
