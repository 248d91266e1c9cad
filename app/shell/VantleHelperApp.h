#pragma once

#include <QByteArray>
#include <QObject>
#include <QSize>

#include <functional>
#include <memory>

class HelperModel;
class QApplication;
class QWidget;

// The application shell: the one HelperModel of the run and the window that shows it.
// Nothing runs at quit: the model's end stops nothing, so the collector outlives us.
class VantleHelperApp : public QObject
{
    Q_OBJECT

public:
    using ModelFactory = std::function<std::unique_ptr<HelperModel>()>;

    // The model is not built here; the first window's content builds it.
    explicit VantleHelperApp(ModelFactory makeModel = {}, QObject *parent = nullptr);
    ~VantleHelperApp() override;

    // Fusion with a dark palette, whatever the desktop's theme says.
    static void applyDarkAppearance(QApplication &application);

    static constexpr QSize minimumContentSize{440, 460};

    // Builds the model the first time it is asked for, then always yields the same one.
    HelperModel &model();

    // Shows the window, building a new one (on the same model) if the last was closed,
    // restores it if minimised and brings it to the front, with the activation token of
    // the launch or click that asked for it, if any.
    void showWindow(const QByteArray &activationToken = {});

    QWidget *window() const { return m_window.get(); }
    // Whether the window is on screen, neither closed nor minimised.
    bool isWindowShown() const;

Q_SIGNALS:
    // The user asked to quit (Ctrl+Q).
    void quitRequested();

private:
    std::unique_ptr<QWidget> buildWindow();

    ModelFactory m_makeModel;
    std::unique_ptr<HelperModel> m_model;
    // Declared after the model, so it goes first: its view refers to the model.
    std::unique_ptr<QWidget> m_window;
};
