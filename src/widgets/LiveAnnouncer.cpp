/*
 * Spaces out announcements with two single-shot timers. A text passed to offer is announced at
 * once or kept in m_waiting until m_spacing fires, and announce then shows the widget under that
 * name and starts m_shown, which hides it again.
 */
#include "widgets/LiveAnnouncer.h"

#include "utils/Clock.h"
#include "widgets/AccessibleRoles.h"

#include <QAccessible>

#include <utility>

LiveAnnouncer::LiveAnnouncer(QWidget *parent) : QWidget(parent)
{
    AccessibleRoles::ensureInstalled();
    setObjectName(QStringLiteral("liveAnnouncer"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, 1, 1);
    hide();
    m_spacing = Clock::instance()->createTimer(this);
    m_spacing->setSingleShot(true);
    connect(m_spacing, &ClockTimer::timeout, this, [this]() {
        if (m_waiting.isEmpty())
            return;
        // Emptied before announcing, so the same text cannot be announced a second time.
        const QString text = std::exchange(m_waiting, QString());
        announce(text);
    });
    m_shown = Clock::instance()->createTimer(this);
    m_shown->setSingleShot(true);
    connect(m_shown, &ClockTimer::timeout, this, &QWidget::hide);
}

void LiveAnnouncer::offer(const QString &text)
{
    if (text.isEmpty())
        return;
    const qint64 since = Clock::currentMs() - m_lastAt;
    // Until the first announcement m_lastAt is only its initial 0, so the flag decides.
    if (!m_announcedOnce || since >= minimumSpacingMs) {
        m_waiting.clear();
        m_spacing->stop();
        announce(text);
        return;
    }
    m_waiting = text;
    // A running timer is not restarted: offers 300 and 600 ms after an announcement leave it due
    // at 1000 ms, with the second text.
    if (!m_spacing->isActive())
        m_spacing->start(int(minimumSpacingMs - since));
}

void LiveAnnouncer::announce(const QString &text)
{
    m_announcedOnce = true;
    m_lastAt = Clock::currentMs();
    m_last = text;
    setAccessibleName(text);
    // Readers present an alert when it shows: one still up from the last announcement
    // shows again.
    hide();
    raise();
    show();
    m_shown->start(shownMs);
    Q_EMIT announced(text);
}
