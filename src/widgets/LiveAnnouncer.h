#pragma once

#include <QWidget>

class ClockTimer;

// Tells screen readers of something that happened where the reader is not (a message
// that arrived), the way notices reach them: an alert that shows with the text as its
// name. It is never painted and takes no input.
//
// A burst never floods the reader: at most one announcement a second. A text offered
// within a second of the last announcement waits for the second to pass, and only the
// latest text waiting is announced then; each text is announced once.
class LiveAnnouncer : public QWidget
{
    Q_OBJECT
public:
    static constexpr int minimumSpacingMs = 1000;
    // How long the alert stays up after an announcement.
    static constexpr int shownMs = 3000;

    explicit LiveAnnouncer(QWidget *parent);

    void offer(const QString &text);
    // The last text announced.
    QString lastAnnouncement() const { return m_last; }

Q_SIGNALS:
    void announced(const QString &text);

private:
    void announce(const QString &text);

    ClockTimer *m_spacing = nullptr;
    ClockTimer *m_shown = nullptr;
    qint64 m_lastAt = 0;
    bool m_announcedOnce = false;
    QString m_waiting;
    QString m_last;
};
