#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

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

// Finding web addresses in message texts and the service an address belongs to;
// platform/UrlOpener.h opens them.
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

} // namespace UrlUtils
