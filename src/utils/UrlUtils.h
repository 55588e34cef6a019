#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class LinkLauncher;

// One web address found in a text.
struct UrlMatch
{
    QString url;          // normalised
    qsizetype start = 0;  // first character in the scanned text
    qsizetype end = 0;    // just past the match
    QString originalText; // as written

    QString toString() const;
    bool operator==(const UrlMatch &) const = default;
};

// A well-known service whose own application may open its addresses.
struct AppLinkInfo
{
    QString appName; // shown in log lines; lower-cased it picks the deep-link form
    QString scheme;  // the application's link scheme followed by "://"

    bool operator==(const AppLinkInfo &) const = default;
};

// Finding web addresses in message texts and opening them, in the service's own
// application where one is installed and otherwise in the browser.
namespace UrlUtils {

QList<UrlMatch> findUrls(const QString &text);

// "https://" in front of anything that does not start with a web scheme; the scheme
// test ignores case, so "HTTPS://a.com" keeps its own.
QString normalizeUrl(const QString &text);
bool isValidUrl(const QString &text);

// The service an address belongs to: its host is one of the service's hosts or lies
// under one (dot-bounded), and, for a pattern with a path, its path starts with that
// path's segments. The query and the rest of the address never decide.
std::optional<AppLinkInfo> getAppLinkInfo(const QString &address);
QString buildAppDeepLink(const QUrl &parsed, const AppLinkInfo &info);

// The service's application, through its deep link and then its bare scheme, each
// only when the launcher says something handles it.
QCoro::Task<bool> launchAppLink(QUrl parsed, AppLinkInfo info, LinkLauncher &launcher);

// True when an application or the browser was opened; never throws.
QCoro::Task<bool> openUrl(QString address, LinkLauncher &launcher);
QCoro::Task<bool> openUrl(QString address); // through LinkLauncher::instance()

} // namespace UrlUtils
