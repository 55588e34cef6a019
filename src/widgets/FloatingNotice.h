#pragma once

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

// What a notice means, and so its colour: red for errors, orange for warnings and
// retries, green for success, blue for information, and the plain dark bar without a
// colour of its own for everything else.
enum class NoticeTone { plain, error, warning, success, info };

struct NoticeOptions
{
    QString text;
    NoticeTone tone = NoticeTone::plain;
    int durationMs = 4000; // the standard notice bar's display time
    QColor background;     // overrides the tone's colour when valid
    QString iconName;      // a white icon before the text when not empty
    QString actionLabel;   // an action button when not empty
    std::function<void()> action;
};

// A floating notice near the bottom edge of the window. One notice is shown per
// window: a new one replaces the one on screen. It hides itself when its time is up
// (on the clock seam, so tests can run it fast) or when its action is pressed.
class FloatingNotice : public QFrame
{
    Q_OBJECT
public:
    static constexpr int defaultDurationMs = 4000;

    // Shows the notice over the context's window; answers nullptr without a context.
    static FloatingNotice *show(QWidget *context, const NoticeOptions &options);
    static FloatingNotice *show(QWidget *context, const QString &text, NoticeTone tone = NoticeTone::plain,
                                int durationMs = defaultDurationMs);
    // The notice on screen in the context's window, or nullptr.
    static FloatingNotice *current(const QWidget *context);

    static QColor toneColor(NoticeTone tone);

    QString text() const { return m_options.text; }
    QString iconName() const { return m_options.iconName; }
    NoticeTone tone() const { return m_options.tone; }
    int durationMs() const { return m_options.durationMs; }
    QColor background() const { return m_background; }
    QPushButton *actionButton() const { return m_actionButton; }
    void dismiss();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FloatingNotice(QWidget *window, const NoticeOptions &options);
    void place();

    NoticeOptions m_options;
    QColor m_background;
    QLabel *m_label = nullptr;
    QPushButton *m_actionButton = nullptr;
    bool m_dismissed = false;
};

// Shorthands for the common notices.
namespace Notices {

FloatingNotice *plain(QWidget *context, const QString &text, int durationMs = FloatingNotice::defaultDurationMs);
FloatingNotice *error(QWidget *context, const QString &text, int durationMs = 3000);
FloatingNotice *warning(QWidget *context, const QString &text, int durationMs = 3000);
FloatingNotice *success(QWidget *context, const QString &text, int durationMs = 2000);
FloatingNotice *info(QWidget *context, const QString &text, int durationMs = 3000);

} // namespace Notices
