#include "platform/DesktopShareHost.h"
#include "platform/ShareMethodChannel.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"

#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<QVariant> invoke(QString method)
{
    try {
        co_return co_await ShareMethodChannel::instance().invokeMethod(method);
    } catch (const AppError &error) {
        co_return QVariant(QStringLiteral("error: ") + error.message());
    }
}

QVariant call(const QString &method)
{
    return QCoro::waitFor(invoke(method));
}

} // namespace

class DesktopShareHostTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_first = m_dir.filePath("notes.txt");
        m_second = m_dir.filePath("photo.png");
        for (const QString &path : {m_first, m_second}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
    }
    void cleanup() { ShareMethodChannel::instance().setHandler({}); }

    void readsTheShareFromArguments()
    {
        QCOMPARE(DesktopShareHost::sharedDataFromArguments({"velmora", "--server-url", "http://x"}), QVariantMap());

        const QVariantMap text = DesktopShareHost::sharedDataFromArguments({"velmora", "--share-text", "你好 world"});
        QCOMPARE(text.value("type").toString(), QStringLiteral("text/plain"));
        QCOMPARE(text.value("text").toString(), QStringLiteral("你好 world"));

        const QVariantMap one = DesktopShareHost::sharedDataFromArguments({"velmora", "--share-file=" + m_first});
        QCOMPARE(one.value("path").toString(), m_first);
        QCOMPARE(one.value("name").toString(), QStringLiteral("notes.txt"));
        QCOMPARE(one.value("type").toString(), QStringLiteral("text/plain"));

        const QVariantMap several =
            DesktopShareHost::sharedDataFromArguments({"velmora", "--share-file", m_first, "--share-file", m_second});
        QCOMPARE(several.value("type").toString(), QStringLiteral("multiple"));
        const QVariantList files = several.value("files").toList();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(1).toMap().value("name").toString(), QStringLiteral("photo.png"));
        QCOMPARE(files.at(1).toMap().value("type").toString(), QStringLiteral("image/png"));
    }

    void answersTheChannel()
    {
        QCOMPARE(call("isShareIntent").toString(),
                 QStringLiteral("error: MissingPluginException(No implementation found for method isShareIntent on "
                                "channel com.velmora.app/share)"));

        DesktopShareHost::install({"velmora"}, {});
        QCOMPARE(call("isShareIntent"), QVariant(false));
        QVERIFY(!call("getSharedData").isValid());

        int finished = 0;
        DesktopShareHost::install({"velmora", "--share-text", "hi"}, [&finished]() { ++finished; });
        QCOMPARE(call("isShareIntent"), QVariant(true));
        QCOMPARE(call("getSharedData").toMap().value("text").toString(), QStringLiteral("hi"));
        QVERIFY(call("openCamera").toString().startsWith("error: MissingPluginException"));
        QVERIFY(!call("finishShare").isValid());
        QCOMPARE(finished, 1);
        QCOMPARE(call("isShareIntent"), QVariant(false));
    }

private:
    QTemporaryDir m_dir;
    QString m_first;
    QString m_second;
};

VELMORA_TEST(DesktopShareHostTest)
#include "DesktopShareHostTest.moc"
