#pragma once

#include "services/BackgroundShareService.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class ClockTimer;

// What the share status screen does, without pixels: it runs the launch road, follows
// its reports, settles the outcome and, 5 s after it, asks the host to close the
// application.
class ShareStatusScreenState : public QObject
{
    Q_OBJECT
public:
    static constexpr int startDelayMs = 500;
    static constexpr int closeDelayMs = 5000;

    enum class Outcome { waiting, success, partial, failure };

    // The catalogue texts, read once when the screen starts.
    struct Texts
    {
        QString preparing;
        QString successTitle;
        QString failureTitle;
        QString exceptionTitle;
        QString successDetail;
        QString failureDetail;
        QString processingLabel;
    };

    // How one report of the road is read: whether it ends the wait, and as success.
    struct ReportEvaluation
    {
        bool endsWait = false;
        bool success = false;
    };
    static ReportEvaluation evaluateReport(const QString &status);

    using Road = std::function<QCoro::Task<bool>(ShareProgressCallback onProgress)>;
    using Finish = std::function<QCoro::Task<>()>;

    // The road and the close default to the launch road and the channel's "finishShare".
    explicit ShareStatusScreenState(Texts texts, Road road = {}, Finish finish = {}, QObject *parent = nullptr);
    ~ShareStatusScreenState() override;

    // Shows the first lines and starts the road 500 ms later.
    void start();
    void onProgress(const QString &status, const QString &detail);

    QString statusText() const { return m_statusText; }
    QString detailText() const { return m_detailText; }
    bool isCompleted() const { return m_isCompleted; }
    bool isSuccess() const { return m_isSuccess; }
    Outcome outcome() const { return m_outcome; }
    bool isCloseTimerActive() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> startShareProcessing();
    QCoro::Task<> processShare();
    void complete(Outcome outcome);
    QCoro::Task<> finishShare();
    // The sent and total counts of a partial report ("Success: 2/3 files"), or none.
    std::optional<std::pair<int, int>> partialCounts() const;

    Texts m_texts;
    Road m_road;
    Finish m_finish;
    QString m_statusText;
    QString m_detailText;
    bool m_isSuccess = false;
    bool m_isCompleted = false;
    Outcome m_outcome = Outcome::waiting;
    ClockTimer *m_closeTimer = nullptr;
};
