/*
 * Checks how launch arguments become a share and a list of links, and how the host then hands
 * shares out through a method channel. The parsing tests compare results directly against files in
 * one temporary directory. The channel tests install the host and then call methods by name, as a
 * client of the channel would. Channel and host are single shared instances, so what a call
 * answers depends on the calls before it, and cleanup() removes the handler after each test.
 */
#include "platform/DesktopShareHost.h"
#include "platform/ShareMethodChannel.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

// Turns an error into a value, so a test compares failures and answers in the same way. The method
// name is taken by value because it has to live in the coroutine's frame while the call is
// suspended.
QCoro::Task<QVariant> invoke(QString method)
{
    try {
        co_return co_await ShareMethodChannel::instance().invokeMethod(method);
    } catch (const AppError &error) {
        co_return QVariant(QStringLiteral("error: ") + error.message());
    }
}

// Runs the event loop until the reply is there, so the tests can be written as plain calls.
QVariant call(const QString &method)
{
    return QCoro::waitFor(invoke(method));
}

// The share as compact JSON with the test directory shown as "DIR".
QString shown(const QVariantMap &share, const QString &directory)
{
    // QJsonObject sorts its keys, so the text does not depend on the order in which the share was
    // filled. The temporary path differs from run to run and is therefore replaced.
    return QString::fromUtf8(QJsonDocument::fromVariant(share).toJson(QJsonDocument::Compact))
        .replace(directory, QStringLiteral("DIR"));
}

} // namespace

class DesktopShareHostTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The directory is a member so that its files last for all tests; this runs before any
        // data function builds paths from it.
        QVERIFY(m_dir.isValid());
        for (const char *name : {"notes.txt", "photo.png", "report.pdf"}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
    }
    // Also what lets a test begin with a channel that nobody answers.
    void cleanup() { ShareMethodChannel::instance().setHandler({}); }

    void readsTheShareFromArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QStringList>("links");
        // The rows pass the real directory in the arguments, but expect DIR in the result, as
        // shown() writes it.
        const QString dir = m_dir.path();
        const QString photo = R"({"name":"photo.png","path":"DIR/photo.png","type":"image/png"})";
        const QString report = R"({"name":"report.pdf","path":"DIR/report.pdf","type":"application/pdf"})";
        const QString notes = R"({"name":"notes.txt","path":"DIR/notes.txt","type":"text/plain"})";

        // The address belongs to --server-url and must be taken neither for a file nor for a link.
        QTest::newRow("nothing") << QStringList{"velmora", "--server-url", "http://x"} << "{}" << QStringList{};
        QTest::newRow("text") << QStringList{"velmora", "--share-text", "你好 world"}
                              << R"({"text":"你好 world","type":"text/plain"})" << QStringList{};
        // Value joined with an equals sign; the rows below pass it as a separate argument.
        QTest::newRow("one image") << QStringList{"velmora", "--share-file=" + dir + "/photo.png"} << photo
                                   << QStringList{};
        // The single-file road takes image, video, audio and application types only.
        QTest::newRow("one text file, a list of one")
            << QStringList{"velmora", "--share-file", dir + "/notes.txt"}
            << R"({"files":[)" + notes + R"(],"type":"multiple"})" << QStringList{};
        QTest::newRow("name and type given")
            << QStringList{"velmora", "--share-file", dir + "/photo.png", "--share-name", "holiday.jpg", "--share-type",
                           "image/jpeg"}
            << R"({"name":"holiday.jpg","path":"DIR/photo.png","type":"image/jpeg"})" << QStringList{};
        // The last segment of the name is "up", a newline and "there.png"; with the newline
        // removed it becomes "upthere.png". The path still points to the real file.
        QTest::newRow("a name is its last segment only")
            << QStringList{"velmora", "--share-file", dir + "/photo.png", "--share-name", "../../up\nthere.png"}
            << R"({"name":"upthere.png","path":"DIR/photo.png","type":"image/png"})" << QStringList{};
        QTest::newRow("several files")
            << QStringList{"velmora", "--share-file", dir + "/photo.png", "--share-file", dir + "/report.pdf"}
            << R"({"files":[)" + photo + "," + report + R"(],"type":"multiple"})" << QStringList{};
        // As the desktop entry passes them: paths and file addresses.
        QTest::newRow("positional files")
            << QStringList{"velmora", dir + "/photo.png", QUrl::fromLocalFile(dir + "/report.pdf").toString()}
            << R"({"files":[)" + photo + "," + report + R"(],"type":"multiple"})" << QStringList{};
        // A link goes into its own list and leaves the share empty.
        QTest::newRow("a link") << QStringList{"velmora", "velmora:?text=hello%20world"} << "{}"
                                << QStringList{"velmora:?text=hello%20world"};
        // Both velmora: arguments follow an option that takes a value. The first becomes the
        // shared text, the second goes to --website-url, and the list of links stays empty.
        QTest::newRow("a link is no option value")
            << QStringList{"velmora", "--share-text", "velmora:?text=x", "--website-url", "velmora:y"}
            << R"({"text":"velmora:?text=x","type":"text/plain"})" << QStringList{};
    }
    void readsTheShareFromArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, share);
        QFETCH(QStringList, links);
        const DesktopShareHost::LaunchRequest request = DesktopShareHost::parseArguments(arguments);
        QCOMPARE(shown(request.share, m_dir.path()), share);
        QStringList found;
        // The default string form would show %20 as a space; the encoded form keeps the link as it
        // was passed.
        for (const QUrl &link : request.links)
            found.append(link.toString(QUrl::FullyEncoded));
        QCOMPARE(found, links);
    }

    // The second argument is the directory a relative path starts from, whatever the process's own
    // current directory is.
    void relativePathsFollowTheLaunchDirectory()
    {
        const DesktopShareHost::LaunchRequest request =
            DesktopShareHost::parseArguments({"velmora", "photo.png"}, m_dir.path());
        QCOMPARE(request.share.value("path").toString(), m_dir.filePath("photo.png"));
    }

    void answersTheChannel()
    {
        // Comes before install(), because the error for a channel without a handler can only be
        // seen until then.
        QCOMPARE(call("isShareIntent").toString(),
                 QStringLiteral("error: MissingPluginException(No implementation found for method isShareIntent on "
                                "channel com.velmora.app/share)"));

        // With no share at launch the answers are false and an invalid variant, not an error.
        DesktopShareHost::install({"velmora"}, {});
        QCOMPARE(call("isShareIntent"), QVariant(false));
        QVERIFY(!call("getSharedData").isValid());

        int finished = 0;
        DesktopShareHost::install({"velmora", "--share-text", "hi"}, [&finished]() { ++finished; });
        // The launch share is the launch road's: not handed out before it was announced.
        QVERIFY(!call("getSharedData").isValid());
        // Asking is what announces the launch share: the same getSharedData call answered nothing
        // just before and answers "hi" just after.
        QCOMPARE(call("isShareIntent"), QVariant(true));
        QCOMPARE(call("getSharedData").toMap().value("text").toString(), QStringLiteral("hi"));
        // Once only: a later resume does not get it again.
        QVERIFY(!call("getSharedData").isValid());
        QCOMPARE(call("isShareIntent"), QVariant(false));
        // The installed handler treats an unknown method as a channel without a handler would.
        QVERIFY(call("openCamera").toString().startsWith("error: MissingPluginException"));
        // Answers with no value; the effect is the callback given to install(), which must have
        // run exactly once.
        QVERIFY(!call("finishShare").isValid());
        QCOMPARE(finished, 1);
    }

    void handsOutLaterSharesOnceInOrder()
    {
        DesktopShareHost::install({"velmora"}, {});
        DesktopShareHost *host = &DesktopShareHost::instance();
        QSignalSpy waiting(host, &DesktopShareHost::shareWaiting);
        host->offerShare({{"type", "text/plain"}, {"text", "first"}});
        // An empty share is ignored: three offers give two signals, and later two answers.
        host->offerShare({});
        host->offerShare({{"type", "text/plain"}, {"text", "second"}});
        QCOMPARE(waiting.size(), 2);
        // Speaks for the launch share only. Later shares are announced by the shareWaiting signal
        // and can be fetched without asking here first.
        QCOMPARE(call("isShareIntent"), QVariant(false));
        // Each call takes the oldest waiting share out of the queue, so the third finds nothing.
        QCOMPARE(call("getSharedData").toMap().value("text").toString(), QStringLiteral("first"));
        QCOMPARE(call("getSharedData").toMap().value("text").toString(), QStringLiteral("second"));
        QVERIFY(!call("getSharedData").isValid());
    }

private:
    QTemporaryDir m_dir;
};

VELMORA_TEST(DesktopShareHostTest)
#include "DesktopShareHostTest.moc"
