#pragma once

#include <QLabel>
#include <QString>

// One line of text that comes from outside (a host name, a status, the usage summary):
// whatever it holds, it takes one line of the label's font and never widens the window.
// Line breaks and other controls show as spaces, and a line wider than the label is
// drawn cut with an ellipsis at its edge; text() keeps the whole line.
class LineLabel : public QLabel
{
    Q_OBJECT

public:
    explicit LineLabel(QWidget *parent = nullptr);

    void setLine(const QString &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void measure();

    int m_lineWidth = 0;
};
