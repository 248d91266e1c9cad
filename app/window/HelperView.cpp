#include "window/HelperView.h"

#include "dnssd/Announcement.h"
#include "model/HelperModel.h"
#include "rules/TextRules.h"
#include "rules/ZipCode.h"
#include "window/LineLabel.h"
#include "window/LogText.h"

#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Sizes are logical pixels, the unit the window's measurements are given in.
constexpr int columnPadding = 20;
constexpr int columnSpacing = 14;
constexpr int panelPadding = 12;
constexpr int panelSpacing = 6;
constexpr int labelWidth = 70;
constexpr int zipFieldWidth = 90;
constexpr int logHeight = 90;
constexpr int usageLines = 4;
// What the model puts between the entries of the usage line: each entry comes from the
// collector and is kept to itself (one that holds three spaces itself, in two parts).
constexpr QStringView usageSeparator = u"   ";

QColor rgb(double red, double green, double blue, double alpha = 1.0)
{
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}

const QColor windowBackground = rgb(0.012, 0.027, 0.016);
const QColor panelBackground = rgb(0.01, 0.03, 0.015);
const QColor brightGreen = rgb(0.49, 1.0, 0.42);
const QColor panelBorder = rgb(0.49, 1.0, 0.42, 0.2);
const QColor glowGreen = rgb(0.24, 1.0, 0.18, 0.5);
const QColor dimGreen = rgb(0.18, 0.48, 0.16);
const QColor paleGreen = rgb(0.72, 1.0, 0.69);
const QColor logGreen = rgb(0.72, 1.0, 0.69, 0.75);
const QColor amber = rgb(1.0, 0.62, 0.22);
const QColor offRed = [] {
    QColor red(Qt::red);
    red.setAlphaF(0.8f);
    return red;
}();

// The system's monospaced face; no weight means the face's default weight.
QFont monospaced(int pixelSize, std::optional<QFont::Weight> weight = std::nullopt)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    if (weight)
        font.setWeight(*weight);
    return font;
}

void setColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

template<typename Label = QLabel>
Label *makeLabel(const QString &objectName, const QString &text, const QFont &font,
                 const QColor &color, QWidget *parent)
{
    auto *label = new Label(parent);
    label->setObjectName(objectName);
    // Host names, status texts and usage lines come from outside: never markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setText(text);
    label->setFont(font);
    setColor(label, color);
    return label;
}

QLabel *rowLabel(const QString &text, QWidget *parent)
{
    QLabel *label = makeLabel(text.toLower() + u"Label"_s, text, monospaced(11, QFont::Bold),
                              dimGreen, parent);
    label->setFixedWidth(labelWidth);
    return label;
}

// One line of the info panel: the label in its fixed box, the value, a spacer.
LineLabel *addRow(QVBoxLayout *panel, const QString &label, const QString &objectName)
{
    QWidget *parent = panel->parentWidget();
    auto *row = new QHBoxLayout;
    row->addWidget(rowLabel(label, parent), 0, Qt::AlignVCenter);
    auto *value = makeLabel<LineLabel>(objectName, {}, monospaced(13), paleGreen, parent);
    row->addWidget(value, 0, Qt::AlignVCenter);
    row->addStretch(1);
    panel->addLayout(row);
    return value;
}

void setRowValue(LineLabel *value, const QString &label, const QString &text)
{
    value->setLine(text);
    value->setAccessibleName(label + u' ' + value->text());
}

// Stores now in drawn and tells whether it differs from what drawn held.
template<typename T>
bool changed(std::optional<T> &drawn, const T &now)
{
    if (drawn == now)
        return false;
    drawn = now;
    return true;
}

// Where the caret belongs after the model rewrote what the user typed: behind the
// characters that survived from before the caret.
int caretAfterRewrite(const QString &typed, int caret, const QString &rewritten)
{
    if (rewritten == ZipCode::normalized(typed))
        return int(ZipCode::normalized(QStringView(typed).left(caret)).size());
    return qMin(caret, int(rewritten.size()));
}

} // namespace

HelperView::HelperView(HelperModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(&model)
{
    setObjectName(u"helperView"_s);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, windowBackground);
    setPalette(palette);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(columnPadding, columnPadding, columnPadding, columnPadding);
    column->setSpacing(columnSpacing);
    // As wide as the window, as tall as the content at that width (a layout around it
    // gives its spare height to others). Not Fixed: a layout caps a fixed height at the
    // size hint, which counts the usage line at its full length on one line.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    QLabel *title = makeLabel(u"title"_s, u"VANTLE  HELPER"_s, monospaced(22, QFont::Bold),
                              brightGreen, this);
    auto *glow = new QGraphicsDropShadowEffect(title);
    glow->setColor(glowGreen);
    glow->setBlurRadius(8);
    glow->setOffset(0, 0);
    title->setGraphicsEffect(glow);
    column->addWidget(title, 0, Qt::AlignLeft);

    QLabel *description = makeLabel(
        u"description"_s, u"Mac side. The Apple TV finds this over Wi-Fi. No keys on the TV."_s,
        monospaced(12), dimGreen, this);
    description->setWordWrap(true);
    column->addWidget(description);

    m_panel = new QWidget(this);
    m_panel->setObjectName(u"infoPanel"_s);
    m_panel->setAccessibleName(u"Collector"_s);
    auto *panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    panel->setSpacing(panelSpacing);
    m_nameValue = addRow(panel, u"NAME"_s, u"nameValue"_s);
    m_portValue = addRow(panel, u"PORT"_s, u"portValue"_s);
    m_feedValue = addRow(panel, u"FEED"_s, u"feedValue"_s);
    m_statusValue = addRow(panel, u"STATUS"_s, u"statusValue"_s);

    auto *zipRow = new QHBoxLayout;
    zipRow->addWidget(rowLabel(u"ZIP"_s, m_panel), 0, Qt::AlignVCenter);
    m_zipField = new QLineEdit(m_panel);
    m_zipField->setObjectName(u"zipField"_s);
    m_zipField->setPlaceholderText(u"for weather"_s);
    m_zipField->setFixedWidth(zipFieldWidth);
    m_zipField->setFont(monospaced(15, QFont::DemiBold));
    m_zipField->setAccessibleName(u"ZIP"_s);
    m_zipField->setAccessibleDescription(u"ZIP code for the weather feed"_s);
    zipRow->addWidget(m_zipField, 0, Qt::AlignVCenter);
    m_zipHint
        = makeLabel(u"zipHint"_s, u"TYPE YOUR ZIP"_s, monospaced(12, QFont::Bold), amber, m_panel);
    zipRow->addWidget(m_zipHint, 0, Qt::AlignVCenter);
    zipRow->addStretch(1);
    panel->addLayout(zipRow);
    column->addWidget(m_panel);

    m_usageLine = makeLabel<LineLabel>(u"usageLine"_s, {}, monospaced(13, QFont::DemiBold),
                                       brightGreen, this);
    // A report of several services takes the lines it needs, up to a few.
    m_usageLine->setMaxLines(usageLines);
    column->addWidget(m_usageLine);

    QLabel *instruction = makeLabel(u"instruction"_s,
                                    u"On the Apple TV: keep Vantle open. It should switch to this "
                                    "Mac by itself. Play/Pause still changes channels."_s,
                                    monospaced(11), dimGreen, this);
    instruction->setWordWrap(true);
    column->addWidget(instruction);

    auto *controls = new QHBoxLayout;
    m_button = new QPushButton(this);
    m_button->setObjectName(u"startStopButton"_s);
    m_button->setDefault(true);
    // The window opens on its main action rather than in the ZIP field, whose blinking
    // caret would redraw the window twice a second for as long as it is open.
    m_button->setFocus(Qt::OtherFocusReason);
    controls->addWidget(m_button, 0, Qt::AlignVCenter);
    controls->addStretch(1);
    m_badge = makeLabel(u"badge"_s, {}, monospaced(12, QFont::Bold), brightGreen, this);
    controls->addWidget(m_badge, 0, Qt::AlignVCenter);
    column->addLayout(controls);

    m_logArea = new QScrollArea(this);
    m_logArea->setObjectName(u"logArea"_s);
    m_logArea->setAccessibleName(u"Collector log"_s);
    m_logArea->setFixedHeight(logHeight);
    m_logArea->setFrameShape(QFrame::NoFrame);
    m_logArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_logArea->setWidgetResizable(true);
    m_logText = new LogText;
    m_logText->setObjectName(u"logText"_s);
    m_logText->setAccessibleName(u"Collector output"_s);
    m_logText->setFont(monospaced(10));
    setColor(m_logText, logGreen);
    m_logArea->setWidget(m_logText);
    column->addWidget(m_logArea);

    // A QPushButton is a default button only inside a dialog; the window's Return key is
    // given to it here, the same way.
    auto *returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(returnKey, &QShortcut::activated, m_button, &QPushButton::click);
    connect(m_button, &QPushButton::clicked, this, &HelperView::press);
    // Each keystroke is stored and its save asked for before the next one is read; the
    // model writes the file in the background and in order.
    connect(m_zipField, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!m_model)
            return;
        m_model->setZipCode(text);
        saveChangedZipCode();
    });
    connect(&model, &HelperModel::changed, this, &HelperView::refresh);

    // The first redraw shows the stored ZIP code without saving it again.
    m_drawnZipCode = model.zipCode();
    redraw();
}

HelperView::~HelperView() = default;

void HelperView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_shown = true;
    if (m_redrawOwed)
        refresh();
    // A spontaneous show is the window manager restoring a minimised window: the content
    // was on screen all along.
    if (!event->spontaneous())
        m_startAfterFrame = true;
}

void HelperView::paintEvent(QPaintEvent *)
{
    // start() blocks for the port clean-up: let the first frame reach the screen first,
    // and decide by running as it is then.
    if (m_startAfterFrame) {
        m_startAfterFrame = false;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_model && !m_model->running())
                    m_model->start();
            },
            Qt::QueuedConnection);
    }

    QPainter painter(this);
    painter.fillRect(rect(), windowBackground);
    const QRectF outline = m_panel->geometry();
    painter.fillRect(outline, panelBackground);
    // The frame is centred on the panel's outline, half of it on the window's fill, so it
    // is drawn here rather than by the panel, which would clip its outer half.
    painter.setRenderHint(QPainter::Antialiasing);
    QPen frame(panelBorder, 1.0);
    frame.setJoinStyle(Qt::MiterJoin);
    painter.setPen(frame);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(outline);
}

void HelperView::refresh()
{
    if (!m_model)
        return;
    // Off screen nothing is drawn, and the ZIP field cannot be typed into: the changes
    // are drawn when the window comes back.
    if (offScreen()) {
        m_redrawOwed = true;
        return;
    }
    redraw();
    saveChangedZipCode();
}

bool HelperView::offScreen() const
{
    // A view never shown is still drawn as it changes, for whoever measures or grabs it.
    return m_shown && !isVisible();
}

void HelperView::redraw()
{
    m_redrawOwed = false;
    if (!m_model)
        return;
    const HelperModel &model = *m_model;

    // Texts from outside are measured and cased anew only when they changed: the log
    // changes far more often than any row.
    if (changed(m_drawn.hostName, model.hostName()))
        setRowValue(m_nameValue, u"NAME"_s, model.hostName());
    // What the TV sees under that name; on hover and for screen readers, never drawn.
    const QString announcement = AnnouncementText::line(model.announcement());
    if (changed(m_drawn.announcement, announcement)) {
        m_nameValue->setToolTip(announcement);
        m_nameValue->setAccessibleDescription(announcement);
    }
    if (changed(m_drawn.port, model.port()))
        setRowValue(m_portValue, u"PORT"_s, QString::number(model.port()));
    if (changed(m_drawn.health, model.health()))
        setRowValue(m_feedValue, u"FEED"_s, TextRules::upperCased(model.health()));
    if (changed(m_drawn.status, model.status()))
        setRowValue(m_statusValue, u"STATUS"_s, TextRules::upperCased(model.status()));
    const QString zipCode = model.zipCode();
    showZipCode(zipCode);
    m_zipHint->setVisible(model.needsZip());
    if (changed(m_drawn.usageLine, model.usageLine()))
        m_usageLine->setLine(model.usageLine(), usageSeparator);

    const bool running = model.running();
    if (changed(m_drawn.running, running)) {
        m_button->setText(running ? u"Stop"_s : u"Start"_s);
        m_badge->setText(running ? u"ON AIR"_s : u"OFF"_s);
        m_badge->setAccessibleName(running ? u"Collector on air"_s : u"Collector off"_s);
        setColor(m_badge, running ? brightGreen : offRed);
    }

    const QString log = model.log();
    m_logText->setText(log.isEmpty() ? u"log waits for collector\u2026"_s : log);
}

void HelperView::saveChangedZipCode()
{
    const QString zipCode = m_model->zipCode();
    if (zipCode == m_drawnZipCode)
        return;
    m_drawnZipCode = zipCode;
    // May rewrite zipCode; that rewrite is a change of its own and is saved at the redraw
    // it causes.
    m_model->saveZip();
}

void HelperView::showZipCode(const QString &zipCode)
{
    const QString shown = m_zipField->text();
    if (shown == zipCode)
        return;
    const int caret = caretAfterRewrite(shown, m_zipField->cursorPosition(), zipCode);
    m_zipField->setText(zipCode);
    m_zipField->setCursorPosition(caret);
}

void HelperView::press()
{
    if (!m_model)
        return;
    if (m_model->running())
        m_model->stop();
    else
        m_model->start();
}
