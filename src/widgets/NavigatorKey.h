#pragma once

#include <QPointer>
#include <QString>

class Navigator;
class QWidget;

// A lasting handle on a navigator that may not exist yet. Start-up code, which runs
// outside every screen, holds the root navigator's key and asks it for the navigator
// whenever it needs to show something: until the application object has built its
// router the key has no navigator, and the caller retries or gives up.
class NavigatorKey
{
public:
    explicit NavigatorKey(QString debugLabel) : m_debugLabel(std::move(debugLabel)) { }
    NavigatorKey(const NavigatorKey &) = delete;
    NavigatorKey &operator=(const NavigatorKey &) = delete;

    QString debugLabel() const { return m_debugLabel; }
    // The navigator currently attached to this key, or nullptr.
    Navigator *currentNavigator() const;
    // The widget to show dialogs and notices from: the navigator's top page, or
    // nullptr when no navigator exists.
    QWidget *currentContext() const;
    bool hasContext() const { return currentContext() != nullptr; }

private:
    friend class Navigator;
    QString m_debugLabel;
    QPointer<QWidget> m_navigator; // a Navigator
};
