#pragma once

#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// A modal dialog drawn inside the window: a dimmed layer over the whole window with a
// card in the middle (or, as a bottom sheet, at the bottom edge). It holds a title
// (optionally with an icon), a content area that scrolls when it does not fit, and a
// row of buttons.
//
// Closing: done(result) closes it with an answer; a tap on the dimmed layer closes it
// with no answer when barrierDismissible is set; Escape is the back action, which
// closes it with no answer unless backAllowed is false or the back guard refuses.
// exec() opens it and completes with the answer once it closes. A dialog always
// closes itself: closing one never closes another dialog or a page.
class ModalDialog : public QWidget
{
    Q_OBJECT
public:
    enum class Placement { center, bottom };

    // The dialog shows over the context's window.
    explicit ModalDialog(QWidget *context, Placement placement = Placement::center);
    ~ModalDialog() override;

    void setBarrierDismissible(bool dismissible) { m_barrierDismissible = dismissible; }
    bool barrierDismissible() const { return m_barrierDismissible; }
    void setBackAllowed(bool allowed) { m_backAllowed = allowed; }
    bool backAllowed() const { return m_backAllowed; }
    // Asked on every back action when set; false keeps the dialog open.
    void setBackGuard(std::function<bool()> guard) { m_backGuard = std::move(guard); }

    void setTitle(const QString &text, const QString &iconName = {}, const QColor &iconColor = {});
    QString titleText() const;
    // A plain message as the content.
    void setMessage(const QString &text);
    // The dialog takes ownership of the content widget.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    // A button of the action row; the variants are those of the theme ("text",
    // "textGrey", "raised", "raisedDanger"). The action runs on click.
    QPushButton *addButton(const QString &text, const QString &variant, std::function<void()> action,
                           const QString &iconName = {});
    QList<QPushButton *> buttons() const;
    QPushButton *button(const QString &text) const;

    void open();
    // Opens the dialog and answers with its result when it closes (an invalid
    // QVariant when it was dismissed).
    QCoro::Task<QVariant> exec();
    // Closes with the answer; nothing happens once closed.
    void done(const QVariant &result = {});
    // The back action; true when the dialog closed.
    bool requestBack();
    // A tap on the dimmed layer; true when the dialog closed.
    bool tapOutside();

    bool isOpen() const { return m_open; }
    bool isFinished() const { return m_finished; }
    QVariant result() const { return m_result; }
    QFrame *card() const { return m_card; }

    // A confirmation: the message, a cancel button that only closes, and the confirm
    // button (of the given variant) that closes and then runs the action. Opened.
    static ModalDialog *confirm(QWidget *context, const QString &title, const QString &message,
                                const QString &cancelText, const QString &confirmText, const QString &confirmVariant,
                                std::function<void()> onConfirm);

    // Open dialogs of a window, oldest first, and the top one (nullptr when none).
    static QList<ModalDialog *> openDialogs(const QWidget *window);
    static ModalDialog *topDialog(const QWidget *window);

Q_SIGNALS:
    void finished(const QVariant &result);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Tab and Backtab cycle through the dialog's own controls and never leave it.
    bool focusNextPrevChild(bool next) override;

private:
    // Outlives the dialog, so that an awaiting caller gets the answer even when the
    // dialog is deleted before its turn comes.
    struct Outcome
    {
        QVariant result;
        bool finished = false;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct OutcomeAwaiter
    {
        std::shared_ptr<Outcome> outcome;
        bool await_ready() const noexcept { return outcome->finished; }
        void await_suspend(std::coroutine_handle<> handle) { outcome->waiters.push_back(handle); }
        QVariant await_resume() const { return outcome->result; }
    };
    static void resumeWaiters(const std::shared_ptr<Outcome> &outcome);

    void fitToWindow();
    void finish(const QVariant &result);
    // While a dialog is open, everything else in its window (the page, dialogs below
    // it) is disabled, so neither the keyboard nor an accessibility action reaches it;
    // what this disabled is enabled again once no dialog is open above it.
    static void blockBehindTopDialog(QWidget *window);

    Placement m_placement;
    QFrame *m_card = nullptr;
    QVBoxLayout *m_cardLayout = nullptr;
    QWidget *m_titleRow = nullptr;
    QLabel *m_titleIcon = nullptr;
    QLabel *m_titleLabel = nullptr;
    QWidget *m_contentHolder = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
    QWidget *m_content = nullptr;
    QWidget *m_buttonRow = nullptr;
    QHBoxLayout *m_buttonLayout = nullptr;
    QList<QPushButton *> m_buttons;
    std::function<bool()> m_backGuard;
    QVariant m_result;
    std::shared_ptr<Outcome> m_outcome = std::make_shared<Outcome>();
    QPointer<QWidget> m_previousFocus;
    bool m_barrierDismissible = true;
    bool m_backAllowed = true;
    bool m_open = false;
    bool m_finished = false;
};

// A bottom sheet: the same dialog anchored at the window's bottom edge.
class BottomSheet : public ModalDialog
{
    Q_OBJECT
public:
    explicit BottomSheet(QWidget *context) : ModalDialog(context, Placement::bottom) { }
};
