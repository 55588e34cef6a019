#pragma once

#include "utils/SharedInstance.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <optional>

// Application links of the scheme "velmora" on the desktop: the link the program was
// started with (a "velmora:" argument, as the desktop's scheme handler passes it) and
// every later one, which a second launch hands over to the running instance.
class AppLinks : public QObject
{
    Q_OBJECT
    friend class SharedInstance<AppLinks>;

public:
    static AppLinks &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // The links the program was started with, in order: they wait here for the share
    // service, which takes them once it listens (links published before would be lost).
    QList<QUrl> initialLinks() const { return m_initialLinks; }
    void setInitialLinks(QList<QUrl> links) { m_initialLinks = std::move(links); }
    // The first of them, or none.
    std::optional<QUrl> initialLink() const
    {
        return m_initialLinks.isEmpty() ? std::nullopt : std::optional<QUrl>(m_initialLinks.first());
    }
    void setInitialLink(std::optional<QUrl> link) { m_initialLinks = link ? QList<QUrl>{*link} : QList<QUrl>{}; }

    // A link that arrived while the program runs; published queued on linkReceived.
    void deliver(const QUrl &link);

    // Whether a program argument is a "velmora:" link.
    static bool isAppLink(const QString &argument);

Q_SIGNALS:
    void linkReceived(const QUrl &link);

private:
    AppLinks() = default;
    QList<QUrl> m_initialLinks;
};
