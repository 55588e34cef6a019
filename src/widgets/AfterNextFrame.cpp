#include "widgets/AfterNextFrame.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// About one frame of a 60 Hz display.
constexpr int frameMs = 16;

// Lives on the widget until its step has run.
class FrameWaiter : public QObject
{
public:
    FrameWaiter(QWidget *widget, std::function<void()> step, int limitMs, int afterPaintMs)
        : QObject(widget), m_widget(widget), m_step(std::move(step)), m_afterPaintMs(afterPaintMs)
    {
        widget->installEventFilter(this);
        m_limit.setSingleShot(true);
        m_limit.callOnTimeout(this, &FrameWaiter::finish);
        m_limit.start(limitMs);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sees the paint before the widget draws it. The step waits a frame's
        // time beyond it: what the paint itself left for the next turns of the loop (the
        // list's corrections of rows it measured differently) and what came due
        // meanwhile go first, so a long step does not hold the frame's own follow-up.
        if (watched == m_widget && event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            m_limit.stop();
            QTimer::singleShot(m_afterPaintMs, Qt::PreciseTimer, this, &FrameWaiter::finish);
        }
        return false;
    }

private:
    void finish()
    {
        if (!m_step)
            return;
        m_limit.stop();
        if (m_widget)
            m_widget->removeEventFilter(this);
        std::function<void()> step = std::exchange(m_step, nullptr);
        deleteLater();
        step();
    }

    QPointer<QWidget> m_widget;
    std::function<void()> m_step;
    QTimer m_limit;
    int m_afterPaintMs;
    bool m_painted = false;
};

void runAfterPaint(QWidget *widget, std::function<void()> step, int limitMs, int afterPaintMs, bool hiddenWaits)
{
    if (!widget || !step)
        return;
    if (!widget->isVisible() && !hiddenWaits) {
        QTimer::singleShot(0, widget, std::move(step));
        return;
    }
    new FrameWaiter(widget, std::move(step), limitMs, afterPaintMs);
}

} // namespace

void runAfterNextFrame(QWidget *widget, std::function<void()> step, int limitMs)
{
    runAfterPaint(widget, std::move(step), limitMs, frameMs, false);
}

void runAfterNextPaint(QWidget *widget, std::function<void()> step, int limitMs)
{
    runAfterPaint(widget, std::move(step), limitMs, 0, true);
}
