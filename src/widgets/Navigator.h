#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class NavigatorKey;
class QStackedLayout;

// A page that has a say in the back action (Escape, the app bar's back arrow):
// answering false keeps it on screen.
class BackActionHandler
{
public:
    virtual ~BackActionHandler() = default;
    virtual bool allowBack() = 0;
};

// A stack of full-size pages. The bottom page is what the router shows for the
// current location; screens push further pages on top of it (settings, the group
// screens) and pop them again. Dialogs are not pages: they are overlays of the window
// (widgets/ModalDialog.h), and the back action closes the top dialog first.
class Navigator : public QWidget
{
    Q_OBJECT
public:
    explicit Navigator(NavigatorKey *key = nullptr, QWidget *parent = nullptr);
    ~Navigator() override;

    // The nearest navigator that holds the widget (the widget itself included).
    static Navigator *of(const QWidget *context);
    // The outermost navigator of the widget's window.
    static Navigator *rootOf(const QWidget *context);

    // Replaces every page by this one (the navigator takes ownership).
    void setBasePage(QWidget *page);
    enum class Transition { none, slideFromRight };
    // slideFromRight: the new page slides in from the right edge over the old one.
    void push(QWidget *page, Transition transition = Transition::none);
    // Replaces the top page by this one; the same as setBasePage when only one exists.
    void pushReplacement(QWidget *page);
    // Removes the top page; refused (false) when it is the only page.
    bool pop();
    // Removes this page and every page above it; false when the page is not held or
    // is the base page.
    bool popPage(QWidget *page);
    // Removes exactly this page, wherever it is above the base page; the pages above it
    // stay. A screen that closes itself after a delay uses it, so that a page opened
    // over it meanwhile is not closed too. False when the page is not held or is the
    // base page.
    bool remove(QWidget *page);
    // Closes a screen that wants to leave: a pushed page is removed from its navigator
    // (only that page); a base page is handed to its navigator's closer. False when the
    // screen is neither, or its navigator has no closer.
    static bool closeScreen(QWidget *screen);
    // What closing the base page does: the router gives a navigator whose base page is a
    // routed location one that moves the location elsewhere.
    void setBasePageCloser(std::function<void()> closer) { m_basePageCloser = std::move(closer); }
    // The back action: closes the window's top dialog when one is open (if it allows
    // it), otherwise pops the top page when it allows it.
    bool maybePop();
    bool canPop() const { return m_pages.size() > 1; }

    int depth() const { return m_pages.size(); }
    QWidget *topPage() const;
    QWidget *basePage() const;
    QList<QWidget *> pages() const;

Q_SIGNALS:
    void pagesChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showTop();
    // Takes a page that is no longer on the stack out of the layout and deletes it later.
    void discard(QWidget *page);
    void slideIn(QWidget *page, QWidget *previous);

    static constexpr int slideDurationMs = 300;

    NavigatorKey *m_key = nullptr;
    QStackedLayout *m_stack = nullptr;
    QList<QPointer<QWidget>> m_pages;
    std::function<void()> m_basePageCloser;
};
