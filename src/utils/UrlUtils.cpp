/*
 * Finds web addresses in free text, matches an address to a known service by host and path, and
 * builds the link that opens that service's application. findUrls() casts a wide net with one
 * expression and leaves the decision to isValidUrl(). Both it and getAppLinkInfo() go through
 * normalizeUrl(), so an address written without a scheme is handled like a full one. The service
 * found in the table is what buildAppDeepLink() takes to choose the form of the link. The
 * functions keep no state beyond constants built on first use.
 */
#include "utils/UrlUtils.h"

#include <QRegularExpression>

QString UrlMatch::toString() const
{
    return QStringLiteral("UrlMatch(url: ") + url + QStringLiteral(", start: ") + QString::number(start)
           + QStringLiteral(", end: ") + QString::number(end) + QStringLiteral(", originalText: ") + originalText
           + QLatin1Char(')');
}

namespace {

struct SitePattern
{
    QString host; // lower-case host name
    QString path; // "" or a path of whole segments, such as "/maps"
};

struct Site
{
    AppLinkInfo info;
    QList<SitePattern> patterns;
};

// The slash stays with the path: "goo.gl/maps" splits into "goo.gl" and "/maps", while a text
// without a slash gets an empty path, which pathFits() accepts for every address.
SitePattern pattern(const char *text)
{
    const QString whole = QString::fromUtf8(text);
    const qsizetype slash = whole.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return {whole, {}};
    return {whole.left(slash), whole.mid(slash)};
}

Site site(const char *appName, const char *scheme, std::initializer_list<const char *> patterns)
{
    Site entry{{QString::fromUtf8(appName), QString::fromUtf8(scheme)}, {}};
    for (const char *text : patterns)
        entry.patterns.append(pattern(text));
    return entry;
}

// In order: the first service one of whose patterns fits answers, so the article host
// stays ahead of the domain it lies under.
const QList<Site> &siteTable()
{
    // Hosts and paths must be written in lower case here, because getAppLinkInfo() lower-cases the
    // address before it compares. A new entry whose host lies under one already listed has to go
    // above that one.
    static const QList<Site> table = {
        site("微信", "weixin://", {"mp.weixin.qq.com", "weixin.qq.com"}),
        site("淘宝", "taobao://", {"taobao.com", "tmall.com"}),
        site("京东", "openapp.jdmobile://", {"jd.com"}),
        site("抖音", "snssdk1128://", {"douyin.com", "iesdouyin.com"}),
        site("快手", "kwai://", {"kuaishou.com"}),
        site("微博", "sinaweibo://", {"weibo.com"}),
        site("QQ", "mqqapi://", {"qq.com"}),
        site("知乎", "zhihu://", {"zhihu.com"}),
        site("B站", "bilibili://", {"bilibili.com"}),
        site("YouTube", "youtube://", {"youtube.com", "youtu.be"}),
        site("Instagram", "instagram://", {"instagram.com"}),
        site("Facebook", "fb://", {"facebook.com", "fb.com"}),
        site("Twitter/X", "twitter://", {"twitter.com", "x.com"}),
        site("TikTok", "tiktok://", {"tiktok.com"}),
        site("LinkedIn", "linkedin://", {"linkedin.com"}),
        site("WhatsApp", "whatsapp://", {"wa.me", "whatsapp.com"}),
        site("Telegram", "tg://", {"t.me", "telegram.org"}),
        site("Discord", "discord://", {"discord.com", "discord.gg"}),
        site("Reddit", "reddit://", {"reddit.com"}),
        site("Snapchat", "snapchat://", {"snapchat.com"}),
        site("Pinterest", "pinterest://", {"pinterest.com"}),
        site("Spotify", "spotify://", {"spotify.com", "open.spotify.com"}),
        site("Apple Music", "music://", {"music.apple.com"}),
        site("Netflix", "nflx://", {"netflix.com"}),
        site("Amazon", "amazon://",
             {"amazon.com", "amazon.co.uk", "amazon.de", "amazon.fr", "amazon.ca", "amazon.com.au"}),
        site("eBay", "ebay://", {"ebay.com"}),
        site("PayPal", "paypal://", {"paypal.com"}),
        site("Google Maps", "comgooglemaps://", {"maps.google.com", "goo.gl/maps"}),
        site("Google Drive", "googledrive://", {"drive.google.com"}),
        site("Dropbox", "dbapi://", {"dropbox.com"}),
        site("OneDrive", "ms-onedrive://", {"onedrive.live.com", "1drv.ms"}),
        site("GitHub", "github://", {"github.com"}),
        site("Stack Overflow", "stackoverflow://", {"stackoverflow.com"}),
        site("Medium", "medium://", {"medium.com"}),
        site("Twitch", "twitch://", {"twitch.tv"}),
        site("Vimeo", "vimeo://", {"vimeo.com"}),
        site("Zoom", "zoomus://", {"zoom.us"}),
        site("Skype", "skype://", {"skype.com"}),
        site("Slack", "slack://", {"slack.com"}),
        site("Microsoft Teams", "msteams://", {"teams.microsoft.com"}),
    };
    return table;
}

// The dot test keeps "notx.com" from passing for "x.com": the character before the ending is "t",
// whereas in "m.x.com" it is a dot. The index cannot fall below 0, since an equal host has already
// answered and any other host with that ending is longer.
bool hostFits(const QString &host, const QString &patternHost)
{
    return host == patternHost
           || (host.endsWith(patternHost) && host.at(host.size() - patternHost.size() - 1) == QLatin1Char('.'));
}

bool pathFits(const QString &path, const QString &patternPath)
{
    if (patternPath.isEmpty())
        return true;
    // The added slash makes the match end on a whole segment: "/maps" and "/maps/a" fit the
    // pattern "/maps", "/mapsa" does not.
    return path == patternPath || path.startsWith(patternPath + QLatin1Char('/'));
}

QString encodeComponent(const QString &text)
{
    // What a URI component keeps as written: the unreserved characters and "!~*'()".
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

} // namespace

namespace UrlUtils {

namespace {

// The host part of an address with a scheme, lower-cased: after "://", before the path,
// query or fragment, without user information and port.
QString writtenHost(const QString &address)
{
    const qsizetype schemeEnd = address.indexOf(QLatin1String("://"));
    QStringView authority = QStringView(address).mid(schemeEnd < 0 ? 0 : schemeEnd + 3);
    // The authority is cut off before "@" and ":" are looked for, because a path or query may hold
    // both. From "user@Host:80/a@b:c" this leaves "user@Host:80", and the steps below reduce that
    // to "host".
    for (qsizetype i = 0; i < authority.size(); ++i) {
        const QChar c = authority.at(i);
        if (c == u'/' || c == u'?' || c == u'#') {
            authority = authority.left(i);
            break;
        }
    }
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0)
        authority = authority.mid(at + 1);
    // An IPv6 literal has colons of its own, so it must be taken by its brackets before the port
    // is cut: "[::1]:80" gives "[::1]".
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        return (close < 0 ? authority : authority.left(close + 1)).toString().toLower();
    }
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0)
        authority = authority.left(colon);
    return authority.toString().toLower();
}

} // namespace

QList<UrlMatch> findUrls(const QString &text)
{
    // Everything except the first label is optional, so plain words match as well and are dropped
    // by the check in the loop. A label has at most 63 characters: one, up to 61 in the middle,
    // and one that is not a hyphen.
    static const QRegularExpression address(
        QStringLiteral("(?:(?:https?|ftp)://)?(?:www\\.)?[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
                       "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*(?::[0-9]{1,5})?(?:/[^\\s]*)?"),
        QRegularExpression::CaseInsensitiveOption);
    QList<UrlMatch> matches;
    auto it = address.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString written = match.captured(0);
        if (!isValidUrl(written))
            continue;
        // Positions refer to the text as scanned, not to the normalised address, so a caller can
        // mark the range in the original. In "see a.com" the word "see" is dropped and the match
        // runs from 4 to 9.
        matches.append({normalizeUrl(written), match.capturedStart(0), match.capturedEnd(0), written});
    }
    return matches;
}

// Applying it twice changes nothing, because its own result starts with a web scheme; callers need
// not know whether a text has been through it.
QString normalizeUrl(const QString &text)
{
    static const QRegularExpression webScheme(QStringLiteral("^(?:https?|ftp)://"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (webScheme.match(text).hasMatch())
        return text;
    return QStringLiteral("https://") + text;
}

bool isValidUrl(const QString &text)
{
    const QString normalized = normalizeUrl(text);
    // Strict mode makes QUrl refuse malformed text instead of repairing it, so a doubtful match is
    // dropped rather than turned into a different address.
    const QUrl uri(normalized, QUrl::StrictMode);
    if (!uri.isValid() || uri.scheme().isEmpty() || uri.authority().isEmpty())
        return false;
    const QString scheme = uri.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ftp"))
        return false;
    // The host as written, not as QUrl reads it: QUrl takes a bare number for an IPv4
    // address ("1" becomes 0.0.0.1), which would make every number in a message a link.
    const QString host = writtenHost(normalized);
    // A dot is what tells an address from an ordinary word; "localhost" is let through without
    // one. The length test rejects a host that is only a dot.
    return host.size() >= 2 && (host.contains(QLatin1Char('.')) || host.contains(QLatin1String("localhost")));
}

std::optional<AppLinkInfo> getAppLinkInfo(const QString &address)
{
    // Without the scheme in front, QUrl would read "x.com/a" as a relative path and report no
    // host.
    const QUrl uri(normalizeUrl(address));
    if (!uri.isValid())
        return std::nullopt;
    const QString host = uri.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    const QString path = uri.path().toLower();
    // The first fit in table order wins. "goo.gl/maps/a" passes both tests of the Google Maps
    // entry; "goo.gl/a" passes only the host test and, as no other entry has that host, ends with
    // no service.
    for (const Site &entry : siteTable()) {
        for (const SitePattern &candidate : entry.patterns) {
            if (hostFits(host, candidate.host) && pathFits(path, candidate.path))
                return entry.info;
        }
    }
    return std::nullopt;
}

// Only the service's name picks the branch; info.scheme plays no part. A service without a branch,
// or an address its expression does not match, gets the encoded web address back, so the result
// can be an ordinary web link.
QString buildAppDeepLink(const QUrl &parsed, const AppLinkInfo &info)
{
    // The expressions run on the percent-encoded form, so what they capture goes into the new link
    // still encoded.
    const QString text = parsed.toString(QUrl::FullyEncoded);
    const QString form = info.appName.toLower();
    // Returns the groups that took part in the match, or an empty list when there are fewer than
    // `groups`. Groups of an alternative that did not match are skipped, so first() is right
    // whichever alternative fitted. The search is not anchored and may match anywhere in the
    // address.
    auto firstCapture = [&text](const QString &expression, int groups = 1) -> QStringList {
        const QRegularExpression pattern(expression);
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch())
            return {};
        QStringList captured;
        for (int group = 1; group <= pattern.captureCount(); ++group) {
            if (match.capturedStart(group) >= 0)
                captured.append(match.captured(group));
        }
        if (captured.size() < groups)
            return {};
        return captured;
    };

    if (form == QLatin1String("youtube")) {
        // Each alternative has its own group: "youtu.be/ab-1" fills only the second, and the list
        // still holds just "ab-1".
        const QStringList id =
            firstCapture(QStringLiteral("youtube\\.com/watch\\?v=([a-zA-Z0-9_-]+)|youtu\\.be/([a-zA-Z0-9_-]+)"));
        if (!id.isEmpty())
            return QStringLiteral("youtube://watch?v=") + id.first();
    } else if (form == QLatin1String("instagram")) {
        const QStringList segment = firstCapture(QStringLiteral("instagram\\.com/([^/]+)"));
        if (!segment.isEmpty())
            return QStringLiteral("instagram://user?username=") + segment.first();
    } else if (form == QLatin1String("twitter/x")) {
        const QStringList segment = firstCapture(QStringLiteral("twitter\\.com/([^/]+)"));
        if (!segment.isEmpty())
            return QStringLiteral("twitter://user?screen_name=") + segment.first();
    } else if (form == QLatin1String("spotify")) {
        // Both the kind and the identifier are needed, hence the 2: "spotify.com/track/4u" gives
        // "spotify:track:4u". With a single segment the expression fails and the web address is
        // returned.
        const QStringList pieces = firstCapture(QStringLiteral("spotify\\.com/([^/]+)/([a-zA-Z0-9]+)"), 2);
        if (!pieces.isEmpty())
            return QStringLiteral("spotify:") + pieces.at(0) + QLatin1Char(':') + pieces.at(1);
    } else if (form == QLatin1String("whatsapp")) {
        const QStringList digits = firstCapture(QStringLiteral("wa\\.me/([0-9]+)"));
        if (!digits.isEmpty())
            return QStringLiteral("whatsapp://send?phone=") + digits.first();
    } else if (form == QLatin1String("telegram")) {
        const QStringList segment = firstCapture(QStringLiteral("t\\.me/([^/]+)"));
        if (!segment.isEmpty())
            return QStringLiteral("tg://resolve?domain=") + segment.first();
    } else if (form == QLatin1String("google maps")) {
        // The whole address becomes one query value, so it is encoded once more; a bare "&" or "#"
        // in it would otherwise cut the value short.
        return QStringLiteral("comgooglemaps://?q=") + encodeComponent(text);
    } else if (form == QLatin1String("github")) {
        return QStringLiteral("github://open?url=") + encodeComponent(text);
    }
    return text;
}

} // namespace UrlUtils
