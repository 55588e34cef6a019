#pragma once

#include <QCoroTask>
#include <QUrl>

#include <functional>
#include <memory>

// Opens addresses in other programs: the browser for web addresses, a service's own
// application for its link scheme. Either operation may throw std::exception; callers
// that must not fail catch it.
class LinkLauncher
{
public:
    virtual ~LinkLauncher() = default;

    // Whether some installed program takes addresses of this one's scheme.
    virtual QCoro::Task<bool> canLaunch(QUrl url) = 0;
    // Hands the address to that program; true when it was handed over.
    virtual bool launch(const QUrl &url) = 0;

    // The launcher the application uses; tests replace it (nullptr restores the desktop's).
    static LinkLauncher &instance();
    static void setInstance(std::shared_ptr<LinkLauncher> launcher);
};

// The desktop's launcher. The desktop's own opener answers "opened" for any scheme,
// even one nothing handles, so the check asks the desktop's MIME database which
// program handles the scheme's "x-scheme-handler" type.
class DesktopLinkLauncher : public LinkLauncher
{
public:
    QCoro::Task<bool> canLaunch(QUrl url) override;
    bool launch(const QUrl &url) override;

    // The handler query ("xdg-mime query default x-scheme-handler/<scheme>"), by program
    // name looked up on PATH; tests point it elsewhere. An empty name restores it.
    static void setQueryProgram(const QString &program);

    // The opener underneath (QDesktopServices::openUrl); tests replace it.
    using Opener = std::function<bool(const QUrl &url)>;
    static void setOpener(Opener opener);
};
