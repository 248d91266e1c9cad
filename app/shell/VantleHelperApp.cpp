#include "shell/VantleHelperApp.h"

#include "desktop/Activation.h"
#include "model/HelperModel.h"
#include "window/HelperView.h"

#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QPalette>
#include <QPointer>
#include <QShortcut>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace {

// Keeps the window's minimum size at what the view needs at the minimum width. The window
// never gets narrower than that width, where the wrapped lines are tallest, so the content's
// height there is the most it needs; it grows when the usage line takes more lines.
class MinimumFitsContent : public QObject
{
public:
    MinimumFitsContent(QWidget &window, HelperView &view, QSize minimumSize)
        : QObject(&window)
        , m_window(&window)
        , m_view(&view)
        , m_minimumSize(minimumSize)
    {
        view.installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest && m_view)
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        const int width = m_minimumSize.width();
        // A larger minimum also makes a smaller window that large.
        m_window->setMinimumSize(width,
                                 qMax(m_minimumSize.height(), m_view->heightForWidth(width)));
    }

    QWidget *m_window; // the parent
    QPointer<HelperView> m_view;
    QSize m_minimumSize;
};

} // namespace

VantleHelperApp::VantleHelperApp(ModelFactory makeModel, QObject *parent)
    : QObject(parent)
    , m_makeModel(makeModel ? std::move(makeModel) : [] { return std::make_unique<HelperModel>(); })
{ }

VantleHelperApp::~VantleHelperApp() = default;

void VantleHelperApp::applyDarkAppearance(QApplication &application)
{
    application.setStyle(QStyleFactory::create(u"Fusion"_s));

    const QColor window(0x1e, 0x1e, 0x1e);
    const QColor base(0x2a, 0x2a, 0x2a);
    const QColor button(0x3a, 0x3a, 0x3a);
    const QColor text(0xe6, 0xe6, 0xe6);
    const QColor disabledText(0x80, 0x80, 0x80);
    const QColor highlight(0x2f, 0x6f, 0x2a);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Light, button.lighter(150));
    palette.setColor(QPalette::Midlight, button.lighter(120));
    palette.setColor(QPalette::Mid, button.darker(120));
    palette.setColor(QPalette::Dark, button.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Link, highlight.lighter(180));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    application.setPalette(palette);
}

HelperModel &VantleHelperApp::model()
{
    if (!m_model)
        m_model = m_makeModel();
    return *m_model;
}

void VantleHelperApp::showWindow(const QByteArray &activationToken)
{
    if (m_window && m_window->isVisible()) {
        // A minimised window is still visible to Qt; raising it alone leaves it minimised.
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
        m_window->raise();
    } else {
        // A closed window is not brought back: a new one is built on the same model, and
        // its content coming on screen decides again whether to start the collector.
        m_window = buildWindow();
        m_window->show();
    }
    Activation::bringToFront(*m_window, activationToken);
}

bool VantleHelperApp::isWindowShown() const
{
    return m_window && m_window->isVisible() && !m_window->isMinimized();
}

std::unique_ptr<QWidget> VantleHelperApp::buildWindow()
{
    auto window = std::make_unique<QWidget>();
    window->setObjectName(u"helperWindow"_s);

    auto *view = new HelperView(model(), window.get());
    // The column is as tall as its content and stands in the middle of a taller window.
    auto *frame = new QVBoxLayout(window.get());
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addStretch(1);
    frame->addWidget(view);
    frame->addStretch(1);

    new MinimumFitsContent(*window, *view, minimumContentSize);

    // Spelled out: QKeySequence::Quit depends on the platform theme's key scheme and is
    // empty under some (offscreen, Windows-like schemes).
    auto *quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window.get());
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, &VantleHelperApp::quitRequested);
    return window;
}
