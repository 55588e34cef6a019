/*
 * Keeps a stack of pages as weak pointers and shows the last live one through a stacked layout.
 * Calls that change the stack update the list first, switch the layout with showTop, and only then
 * discard the pages that left and emit pagesChanged. Escape runs through maybePop, which asks the
 * window's top dialog, then the top page, before it pops. A navigator enters itself in its key, so
 * code outside the widget tree can find it.
 */
#include "widgets/Navigator.h"

#include "widgets/ModalDialog.h"
#include "widgets/NavigatorKey.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QLabel>
#include <QVariantAnimation>
#include <QStackedLayout>

Navigator *NavigatorKey::currentNavigator() const
{
    return qobject_cast<Navigator *>(m_navigator.data());
}

QWidget *NavigatorKey::currentContext() const
{
    Navigator *navigator = currentNavigator();
    if (!navigator)
        return nullptr;
    // With a navigator but no live page on it, the navigator itself serves as the context.
    if (QWidget *top = navigator->topPage())
        return top;
    return navigator;
}

Navigator::Navigator(NavigatorKey *key, QWidget *parent) : QWidget(parent), m_key(key)
{
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    if (m_key)
        m_key->m_navigator = this;
}

Navigator::~Navigator()
{
    // Another navigator may have taken the key over since; its entry must survive the end of this
    // one.
    if (m_key && m_key->m_navigator == this)
        m_key->m_navigator = nullptr;
}

Navigator *Navigator::of(const QWidget *context)
{
    for (const QWidget *widget = context; widget; widget = widget->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(const_cast<QWidget *>(widget)))
            return navigator;
    }
    return nullptr;
}

Navigator *Navigator::rootOf(const QWidget *context)
{
    Navigator *outermost = nullptr;
    for (const QWidget *widget = context; widget; widget = widget->parentWidget()) {
        // No early return: a navigator found further up overwrites the one before, so the
        // outermost remains.
        if (auto *navigator = qobject_cast<Navigator *>(const_cast<QWidget *>(widget)))
            outermost = navigator;
    }
    return outermost;
}

bool Navigator::closeScreen(QWidget *screen)
{
    if (!screen)
        return false;
    Navigator *navigator = of(screen);
    if (!navigator)
        return false;
    // remove refuses the base page, so false here leads on to the closer.
    if (navigator->remove(screen))
        return true;
    if (navigator->basePage() == screen && navigator->m_basePageCloser) {
        navigator->m_basePageCloser();
        return true;
    }
    return false;
}

void Navigator::discard(QWidget *page)
{
    if (!page)
        return;
    m_stack->removeWidget(page);
    page->hide();
    // Deferred, because the page being dropped may be the one whose own handler led to this call.
    page->deleteLater();
}

void Navigator::setBasePage(QWidget *page)
{
    const QList<QPointer<QWidget>> old = m_pages;
    m_pages.clear();
    m_pages.append(page);
    m_stack->addWidget(page);
    showTop();
    for (const QPointer<QWidget> &previous : old) {
        // The new base page may already have been on the old stack and must then not be deleted.
        if (previous != page)
            discard(previous);
    }
    Q_EMIT pagesChanged();
}

void Navigator::push(QWidget *page, Transition transition)
{
    // Read before the append; afterwards topPage would return the new page.
    QWidget *previous = topPage();
    m_pages.append(page);
    m_stack->addWidget(page);
    showTop();
    Q_EMIT pagesChanged();
    if (transition == Transition::slideFromRight && previous && isVisible() && width() > 0)
        slideIn(page, previous);
}

void Navigator::slideIn(QWidget *page, QWidget *previous)
{
    // The old page stays in sight as a picture while the new one moves over it.
    auto *backdrop = new QLabel(this);
    backdrop->setPixmap(previous->grab());
    backdrop->setGeometry(rect());
    backdrop->show();
    // The backdrop, created last, lies above its siblings and would hide the moving page without
    // this.
    page->raise();
    // The page can be popped and deleted while the slide still runs.
    QPointer<QWidget> guard(page);
    auto *slide = new QVariantAnimation(this);
    slide->setDuration(slideDurationMs);
    slide->setStartValue(double(width()));
    slide->setEndValue(0.0);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide, &QVariantAnimation::valueChanged, this, [guard](const QVariant &value) {
        if (guard)
            guard->move(int(value.toDouble()), 0);
    });
    connect(slide, &QVariantAnimation::finished, this, [this, guard, backdrop]() {
        backdrop->deleteLater();
        // Uses the size of this moment, so a resize during the slide leaves no wrong geometry.
        if (guard)
            guard->setGeometry(rect());
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void Navigator::pushReplacement(QWidget *page)
{
    if (m_pages.size() <= 1) {
        setBasePage(page);
        return;
    }
    QPointer<QWidget> old = m_pages.takeLast();
    m_pages.append(page);
    m_stack->addWidget(page);
    showTop();
    discard(old);
    Q_EMIT pagesChanged();
}

bool Navigator::pop()
{
    // Pages deleted elsewhere must not count: a base page plus one dead entry is a single page,
    // and the pop is refused.
    m_pages.removeAll(QPointer<QWidget>());
    if (m_pages.size() <= 1)
        return false;
    QPointer<QWidget> old = m_pages.takeLast();
    showTop();
    discard(old);
    Q_EMIT pagesChanged();
    return true;
}

bool Navigator::popPage(QWidget *page)
{
    const int index = m_pages.indexOf(page);
    // Refuses both -1 (not held) and 0 (the base page). For index 1 of three live pages the loop
    // pops twice and leaves the base.
    if (index <= 0)
        return false;
    while (m_pages.size() > index)
        pop();
    return true;
}

bool Navigator::remove(QWidget *page)
{
    m_pages.removeAll(QPointer<QWidget>());
    const int index = m_pages.indexOf(page);
    if (index <= 0)
        return false;
    m_pages.removeAt(index);
    // With A, B, C on the stack, removing B leaves C on top, and this changes nothing on screen.
    showTop();
    discard(page);
    Q_EMIT pagesChanged();
    return true;
}

bool Navigator::maybePop()
{
    // An open dialog takes the whole back action: even if it refuses, no page is popped.
    if (ModalDialog *dialog = ModalDialog::topDialog(window()))
        return dialog->requestBack();
    QWidget *top = topPage();
    if (!canPop())
        return false;
    if (auto *handler = dynamic_cast<BackActionHandler *>(top); handler && !handler->allowBack())
        return false;
    return pop();
}

QWidget *Navigator::topPage() const
{
    for (int i = m_pages.size() - 1; i >= 0; --i) {
        if (m_pages.at(i))
            return m_pages.at(i);
    }
    return nullptr;
}

QWidget *Navigator::basePage() const
{
    for (const QPointer<QWidget> &page : m_pages) {
        if (page)
            return page;
    }
    return nullptr;
}

QList<QWidget *> Navigator::pages() const
{
    QList<QWidget *> result;
    for (const QPointer<QWidget> &page : m_pages) {
        if (page)
            result.append(page);
    }
    return result;
}

void Navigator::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (maybePop()) {
            event->accept();
            return;
        }
    }
    // An Escape not used here is left to the base class, which ignores it, so it can travel up to
    // an outer navigator.
    QWidget::keyPressEvent(event);
}

void Navigator::showTop()
{
    if (QWidget *top = topPage())
        m_stack->setCurrentWidget(top);
}
