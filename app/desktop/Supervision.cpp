/*
 * Owns the options, the notifier and the restarter, sets each part on or off from the stored
 * choices, and keeps them following later changes.
 */
#include "desktop/Supervision.h"

Supervision::Supervision(HelperModel &model, std::function<bool()> windowShown,
                         const QString &optionsFile, QObject *parent)
    : QObject(parent)
    , m_options(optionsFile)
    , m_notifier(model, std::move(windowShown))
    , m_restarter(model)
{
    // Set before connecting, since the options emit only when a choice differs.
    m_notifier.setEnabled(m_options.notifyWhenFeedStops());
    m_restarter.setEnabled(m_options.restartCollector());
    connect(&m_options, &SupervisionOptions::notifyWhenFeedStopsChanged, &m_notifier,
            &FeedNotifier::setEnabled);
    connect(&m_options, &SupervisionOptions::restartCollectorChanged, &m_restarter,
            &CollectorRestarter::setEnabled);
    // Notice clicks are passed on unchanged.
    connect(&m_notifier, &FeedNotifier::showRequested, this, &Supervision::showRequested);
}

Supervision::~Supervision() = default;
