#pragma once

#include "desktop/NotificationClient.h"
#include "rules/HealthReport.h"
#include "rules/NoticeRules.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <functional>

class HelperModel;

// Desktop notices for someone who closed the window: the collector stopped by itself,
// the feed fell, the feed is back. It reads the model and its roles and changes nothing.
class FeedNotifier : public QObject
{
    Q_OBJECT

public:
    // windowShown: whether the user sees the window now, which tells all a notice would.
    FeedNotifier(HelperModel &model, std::function<bool()> windowShown, QObject *parent = nullptr);
    ~FeedNotifier() override;

    // Off, no notice is given; what happens meanwhile still counts for what follows.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }

Q_SIGNALS:
    // A notice was clicked: the user wants the window.
    void showRequested(const QByteArray &activationToken);

private:
    void collectorEnded(int exitCode, bool asked);
    void checkRead(const HealthReport::Reading &reading);
    bool quiet() const;
    NoticeRules::Time now() const;
    void give(NoticeRules::Kind kind, const QString &body = {});

    QPointer<HelperModel> m_model;
    std::function<bool()> m_windowShown;
    bool m_enabled = true;
    NoticeRules m_rules;
    QElapsedTimer m_clock;
    NotificationClient m_client;
    // The last notice of a fall, which the notice of the feed's return replaces.
    quint64 m_fallNotice = 0;
};
