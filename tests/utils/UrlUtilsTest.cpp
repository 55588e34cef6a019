#include "support/TestRegistry.h"
#include "utils/UrlUtils.h"

#include <QTest>

class UrlUtilsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void findUrls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("no address") << "hello there" << QStringList{} << QStringList{};
        QTest::newRow("a word without a dot") << "hello" << QStringList{} << QStringList{};
        QTest::newRow("full address") << "see https://example.com/a?b=c now"
                                      << QStringList{"https://example.com/a?b=c"}
                                      << QStringList{"https://example.com/a?b=c"};
        QTest::newRow("www shows as written, opens normalised")
            << "go www.example.com" << QStringList{"https://www.example.com"} << QStringList{"www.example.com"};
        QTest::newRow("file name is a link") << "open report.pdf" << QStringList{"https://report.pdf"}
                                             << QStringList{"report.pdf"};
        QTest::newRow("decimal number is a link") << "pi is 3.14" << QStringList{"https://3.14"}
                                                  << QStringList{"3.14"};
        QTest::newRow("whole numbers are not links")
            << "Message 1234 — 第7条: 10 ok" << QStringList{} << QStringList{};
        QTest::newRow("localhost with port and path")
            << "try localhost:8080/api/x" << QStringList{"https://localhost:8080/api/x"}
            << QStringList{"localhost:8080/api/x"};
        QTest::newRow("e-mail with a dotted name")
            << "mail john.doe@example.com" << QStringList{"https://john.doe", "https://example.com"}
            << QStringList{"john.doe", "example.com"};
        QTest::newRow("e-mail with a plain name")
            << "mail john@example.com" << QStringList{"https://example.com"} << QStringList{"example.com"};
        QTest::newRow("final dot after a host stays out")
            << "visit example.com." << QStringList{"https://example.com"} << QStringList{"example.com"};
        QTest::newRow("punctuation after a path belongs to it")
            << "read example.com/page, then" << QStringList{"https://example.com/page,"}
            << QStringList{"example.com/page,"};
        QTest::newRow("capital scheme keeps its own")
            << "HTTPS://Example.com/X" << QStringList{"HTTPS://Example.com/X"} << QStringList{"HTTPS://Example.com/X"};
        QTest::newRow("mixed-case scheme") << "Http://a.org" << QStringList{"Http://a.org"}
                                           << QStringList{"Http://a.org"};
        QTest::newRow("ftp") << "ftp://files.example.org/x" << QStringList{"ftp://files.example.org/x"}
                             << QStringList{"ftp://files.example.org/x"};
        QTest::newRow("two in order")
            << "a.com and https://b.org/x" << QStringList{"https://a.com", "https://b.org/x"}
            << QStringList{"a.com", "https://b.org/x"};
        QTest::newRow("chinese around") << "看看youtube.com/watch?v=abc吧 好"
                                        << QStringList{"https://youtube.com/watch?v=abc吧"}
                                        << QStringList{"youtube.com/watch?v=abc吧"};
    }
    void findUrls()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, urls);
        QFETCH(QStringList, written);
        const QList<UrlMatch> matches = UrlUtils::findUrls(text);
        QStringList foundUrls;
        QStringList foundWritten;
        for (const UrlMatch &match : matches) {
            foundUrls.append(match.url);
            foundWritten.append(match.originalText);
            QCOMPARE(text.mid(match.start, match.end - match.start), match.originalText);
        }
        QCOMPARE(foundUrls, urls);
        QCOMPARE(foundWritten, written);
    }

    void matchText()
    {
        const QList<UrlMatch> matches = UrlUtils::findUrls(QStringLiteral("x www.a.com"));
        QCOMPARE(matches.size(), 1);
        QCOMPARE(matches.first().toString(),
                 QStringLiteral("UrlMatch(url: https://www.a.com, start: 2, end: 11, originalText: www.a.com)"));
    }

    void normalizeUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("https kept") << "https://a.com" << "https://a.com";
        QTest::newRow("http kept") << "http://a.com" << "http://a.com";
        QTest::newRow("ftp kept") << "ftp://a.com" << "ftp://a.com";
        QTest::newRow("capital scheme kept") << "HTTPS://a.com" << "HTTPS://a.com";
        QTest::newRow("www gets https") << "www.a.com" << "https://www.a.com";
        QTest::newRow("bare host gets https") << "a.com" << "https://a.com";
        QTest::newRow("other scheme gets https") << "mailto:x@y.z" << "https://mailto:x@y.z";
        QTest::newRow("scheme not at start") << "a.com/https://b" << "https://a.com/https://b";
    }
    void normalizeUrl()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(UrlUtils::normalizeUrl(text), normalized);
    }

    void isValidUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("host with a dot") << "example.com" << true;
        QTest::newRow("word without a dot") << "hello" << false;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("localhost with port") << "localhost:3000/x" << true;
        QTest::newRow("one-letter host") << "a" << false;
        QTest::newRow("one digit") << "1" << false;
        QTest::newRow("a number without a dot") << "1234" << false;
        QTest::newRow("a number with a port") << "https://8080:80/x" << false;
        QTest::newRow("capital scheme") << "HTTPS://example.com" << true;
        QTest::newRow("ftp") << "ftp://example.com" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("port out of range") << "example.com:99999" << false;
    }
    void isValidUrl()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(UrlUtils::isValidUrl(text), valid);
    }

    void siteTable_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("appName"); // empty: no service
        QTest::addColumn<QString>("scheme");
        QTest::newRow("wechat article before qq") << "https://mp.weixin.qq.com/s/abc" << "微信" << "weixin://";
        QTest::newRow("wechat main host") << "weixin.qq.com" << "微信" << "weixin://";
        QTest::newRow("qq") << "https://im.qq.com" << "QQ" << "mqqapi://";
        QTest::newRow("taobao") << "item.taobao.com/x" << "淘宝" << "taobao://";
        QTest::newRow("tmall") << "detail.tmall.com" << "淘宝" << "taobao://";
        QTest::newRow("jd") << "item.jd.com/1.html" << "京东" << "openapp.jdmobile://";
        QTest::newRow("douyin share") << "v.iesdouyin.com/x" << "抖音" << "snssdk1128://";
        QTest::newRow("kuaishou") << "kuaishou.com" << "快手" << "kwai://";
        QTest::newRow("weibo") << "weibo.com/u/1" << "微博" << "sinaweibo://";
        QTest::newRow("zhihu") << "www.zhihu.com/q" << "知乎" << "zhihu://";
        QTest::newRow("bilibili") << "www.bilibili.com/video/BV1" << "B站" << "bilibili://";
        QTest::newRow("youtube") << "https://www.youtube.com/watch?v=x" << "YouTube" << "youtube://";
        QTest::newRow("youtube short") << "youtu.be/x" << "YouTube" << "youtube://";
        QTest::newRow("instagram") << "instagram.com/a" << "Instagram" << "instagram://";
        QTest::newRow("facebook short") << "fb.com/a" << "Facebook" << "fb://";
        QTest::newRow("twitter") << "twitter.com/a" << "Twitter/X" << "twitter://";
        QTest::newRow("x") << "https://x.com/a" << "Twitter/X" << "twitter://";
        QTest::newRow("tiktok") << "tiktok.com/@a" << "TikTok" << "tiktok://";
        QTest::newRow("linkedin") << "linkedin.com/in/a" << "LinkedIn" << "linkedin://";
        QTest::newRow("whatsapp short") << "wa.me/123" << "WhatsApp" << "whatsapp://";
        QTest::newRow("telegram short") << "t.me/abc" << "Telegram" << "tg://";
        QTest::newRow("telegram org") << "telegram.org" << "Telegram" << "tg://";
        QTest::newRow("discord invite") << "discord.gg/abc" << "Discord" << "discord://";
        QTest::newRow("reddit") << "old.reddit.com/r/x" << "Reddit" << "reddit://";
        QTest::newRow("snapchat") << "snapchat.com" << "Snapchat" << "snapchat://";
        QTest::newRow("pinterest") << "pinterest.com" << "Pinterest" << "pinterest://";
        QTest::newRow("spotify web player") << "open.spotify.com/track/1" << "Spotify" << "spotify://";
        QTest::newRow("apple music") << "music.apple.com/x" << "Apple Music" << "music://";
        QTest::newRow("netflix is not x.com") << "https://www.netflix.com/title/1" << "Netflix" << "nflx://";
        QTest::newRow("amazon uk") << "www.amazon.co.uk/dp/1" << "Amazon" << "amazon://";
        QTest::newRow("amazon au") << "amazon.com.au" << "Amazon" << "amazon://";
        QTest::newRow("amazon de") << "amazon.de" << "Amazon" << "amazon://";
        QTest::newRow("ebay") << "ebay.com" << "eBay" << "ebay://";
        QTest::newRow("paypal") << "paypal.com" << "PayPal" << "paypal://";
        QTest::newRow("google maps host") << "maps.google.com/?q=x" << "Google Maps" << "comgooglemaps://";
        QTest::newRow("google maps short link") << "goo.gl/maps/abc" << "Google Maps" << "comgooglemaps://";
        QTest::newRow("short link without maps") << "goo.gl/abc" << "" << "";
        QTest::newRow("short link path only starts alike") << "goo.gl/mapsx" << "" << "";
        QTest::newRow("google drive") << "drive.google.com/file/d/1" << "Google Drive" << "googledrive://";
        QTest::newRow("plain google") << "www.google.com" << "" << "";
        QTest::newRow("dropbox is not x.com") << "www.dropbox.com/s/1" << "Dropbox" << "dbapi://";
        QTest::newRow("onedrive") << "onedrive.live.com/x" << "OneDrive" << "ms-onedrive://";
        QTest::newRow("onedrive short") << "1drv.ms/x" << "OneDrive" << "ms-onedrive://";
        QTest::newRow("github") << "github.com/a/b" << "GitHub" << "github://";
        QTest::newRow("stack overflow") << "stackoverflow.com/q/1" << "Stack Overflow" << "stackoverflow://";
        QTest::newRow("medium") << "medium.com/@a" << "Medium" << "medium://";
        QTest::newRow("twitch") << "twitch.tv/a" << "Twitch" << "twitch://";
        QTest::newRow("vimeo") << "vimeo.com/1" << "Vimeo" << "vimeo://";
        QTest::newRow("zoom") << "us02web.zoom.us/j/1" << "Zoom" << "zoomus://";
        QTest::newRow("skype") << "join.skype.com/x" << "Skype" << "skype://";
        QTest::newRow("slack") << "team.slack.com" << "Slack" << "slack://";
        QTest::newRow("teams") << "teams.microsoft.com/l/x" << "Microsoft Teams" << "msteams://";
        QTest::newRow("plain microsoft") << "www.microsoft.com" << "" << "";
        QTest::newRow("capital host") << "HTTPS://WWW.YOUTUBE.COM/watch?v=x" << "YouTube" << "youtube://";
        QTest::newRow("pattern in the query decides nothing") << "example.com/?next=youtube.com" << "" << "";
        QTest::newRow("pattern in the path decides nothing") << "example.com/github.com/x" << "" << "";
        QTest::newRow("host merely ending alike") << "notgithub.com" << "" << "";
        QTest::newRow("host containing a domain") << "github.com.evil.org" << "" << "";
        QTest::newRow("unknown") << "example.com" << "" << "";
    }
    void siteTable()
    {
        QFETCH(QString, address);
        QFETCH(QString, appName);
        QFETCH(QString, scheme);
        const std::optional<AppLinkInfo> info = UrlUtils::getAppLinkInfo(address);
        if (appName.isEmpty()) {
            QVERIFY2(!info, qPrintable(info ? info->appName : QString()));
            return;
        }
        QVERIFY(info);
        QCOMPARE(info->appName, appName);
        QCOMPARE(info->scheme, scheme);
    }

    void deepLink_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("deepLink");
        QTest::newRow("youtube watch") << "https://www.youtube.com/watch?v=dQw4w9W-_Xc&t=3"
                                       << "youtube://watch?v=dQw4w9W-_Xc";
        QTest::newRow("youtube short") << "https://youtu.be/abc_1?si=z" << "youtube://watch?v=abc_1";
        QTest::newRow("youtube channel keeps the address") << "https://www.youtube.com/@chan"
                                                           << "https://www.youtube.com/@chan";
        QTest::newRow("instagram") << "https://instagram.com/someone/" << "instagram://user?username=someone";
        QTest::newRow("twitter") << "https://twitter.com/someone/status/1"
                                 << "twitter://user?screen_name=someone";
        QTest::newRow("x keeps the address") << "https://x.com/someone" << "https://x.com/someone";
        QTest::newRow("spotify") << "https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC?si=1"
                                 << "spotify:track:4uLU6hMCjMI75M1A2tKUQC";
        QTest::newRow("spotify without an id") << "https://open.spotify.com/" << "https://open.spotify.com/";
        QTest::newRow("whatsapp") << "https://wa.me/8613800138000?text=hi" << "whatsapp://send?phone=8613800138000";
        QTest::newRow("telegram") << "https://t.me/channel/12" << "tg://resolve?domain=channel";
        QTest::newRow("google maps") << "https://maps.google.com/?q=a b"
                                     << "comgooglemaps://?q=https%3A%2F%2Fmaps.google.com%2F%3Fq%3Da%2520b";
        QTest::newRow("github") << "https://github.com/a/b" << "github://open?url=https%3A%2F%2Fgithub.com%2Fa%2Fb";
        QTest::newRow("other service keeps the address") << "https://www.netflix.com/title/1"
                                                         << "https://www.netflix.com/title/1";
    }
    void deepLink()
    {
        QFETCH(QString, address);
        QFETCH(QString, deepLink);
        const std::optional<AppLinkInfo> info = UrlUtils::getAppLinkInfo(address);
        QVERIFY(info);
        QCOMPARE(UrlUtils::buildAppDeepLink(QUrl(address), *info), deepLink);
    }
};

VELMORA_TEST(UrlUtilsTest)
#include "UrlUtilsTest.moc"
