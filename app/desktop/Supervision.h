#pragma once

#include "desktop/CollectorRestarter.h"
#include "desktop/FeedNotifier.h"
#include "desktop/SupervisionOptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class HelperModel;

// What watches the collector while the window is closed: the notices of the feed's falls
// and returns and the restart of a collector that stopped, each as the user's options
// in the status icon's menu say.
class Supervision : public QObject
{
    Q_OBJECT

public:
    // windowShown: whether the user sees the window now. optionsFile: see
    // SupervisionOptions.
    Supervision(HelperModel &model, std::function<bool()> windowShown,
                const QString &optionsFile = {}, QObject *parent = nullptr);
    ~Supervision() override;

    SupervisionOptions &options() { return m_options; }
    FeedNotifier &notifier() { return m_notifier; }
    CollectorRestarter &restarter() { return m_restarter; }

Q_SIGNALS:
    // A notice was clicked.
    void showRequested(const QByteArray &activationToken);

private:
    SupervisionOptions m_options;
    FeedNotifier m_notifier;
    CollectorRestarter m_restarter;
};
