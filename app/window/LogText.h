#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <chrono>

// One block of plain text that wraps at word boundaries, or anywhere when a word is wider
// than the block (collector output holds long paths and URLs), and is as tall as its
// wrapped lines. Whatever a line's clusters reach above or below it is cut at the line.
// Nothing in it can be selected.
class LogText : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit LogText(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    // What is on screen, which follows text() at most once per frame; for screen readers.
    QString drawnText() const { return m_document.toPlainText(); }
    // A new text waits for the next frame to be laid out.
    bool layoutPending() const { return m_layoutPending; }
    // Laid out at the widget's width.
    const QTextDocument &drawnDocument() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layOut();
    void updateDocument();
    void showText(const QString &shown);
    bool offScreen() const;
    QTextDocument &laidOutAt(int width) const;

    QString m_text;
    // The collector can write faster than any screen shows: a new text is laid out and
    // drawn at most once per frame, however many arrive in between.
    static constexpr std::chrono::milliseconds frameInterval{16};
    QElapsedTimer m_sinceLayout;
    bool m_layoutPending = false;
    // The document lags behind m_text. Nothing is laid out while the log is off screen:
    // the latest text is, when it comes back.
    bool m_layoutOwed = false;
    bool m_shown = false;
    // Laid out for the widget's width, as drawn.
    mutable QTextDocument m_document;
    // The same text, laid out for the last other width asked about.
    mutable QTextDocument m_sizing;
    // What the document was last given.
    QString m_shownText;
    // Where the document's layout has changed or moved lines since layOut() began.
    QRectF m_changedArea;
};
