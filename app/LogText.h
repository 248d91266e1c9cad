#pragma once

#include <QString>
#include <QTextDocument>
#include <QWidget>

// One block of plain text that wraps at word boundaries, or anywhere when a word is wider
// than the block (collector output holds long paths and URLs), and is as tall as its
// wrapped lines. Nothing in it can be selected.
class LogText : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit LogText(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    // Laid out for whatever width was last asked about; paintEvent lays it out again
    // for the widget's own width.
    mutable QTextDocument m_document;
};
