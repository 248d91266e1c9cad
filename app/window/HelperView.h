#pragma once

#include "model/HelperModel.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;
class LineLabel;
class LogText;

// The content of the helper window: a dark column of green monospaced text showing the
// one HelperModel. It keeps no state of its own beyond what it last drew; every redraw
// reads the model, and every user action goes straight to the model.
class HelperView : public QWidget
{
    Q_OBJECT

public:
    explicit HelperView(HelperModel &model, QWidget *parent = nullptr);
    ~HelperView() override;

    HelperModel *model() const { return m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void redraw();
    bool offScreen() const;
    void showZipCode(const QString &zipCode);
    void saveChangedZipCode();
    void press();

    QPointer<HelperModel> m_model;

    // A closed window draws nothing: changes that came while it was off screen are drawn
    // when it is shown again.
    bool m_shown = false;
    bool m_redrawOwed = false;
    // Shown, and start() is owed once the first frame is drawn.
    bool m_startAfterFrame = false;
    // zipCode as of the previous redraw; saveZip() runs when a redraw finds another value.
    QString m_drawnZipCode;
    // The model's values as of the previous redraw; none before the first.
    struct Drawn
    {
        std::optional<QString> hostName;
        std::optional<qint64> port;
        std::optional<QString> health;
        std::optional<QString> status;
        std::optional<QString> usageLine;
        std::optional<bool> running;
        std::optional<QString> announcement;
    } m_drawn;

    QWidget *m_panel = nullptr;
    LineLabel *m_nameValue = nullptr;
    LineLabel *m_portValue = nullptr;
    LineLabel *m_feedValue = nullptr;
    LineLabel *m_statusValue = nullptr;
    QLineEdit *m_zipField = nullptr;
    QLabel *m_zipHint = nullptr;
    LineLabel *m_usageLine = nullptr;
    QPushButton *m_button = nullptr;
    QLabel *m_badge = nullptr;
    QScrollArea *m_logArea = nullptr;
    LogText *m_logText = nullptr;
};
