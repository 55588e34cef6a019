#include "support/ClientProcess.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"

#include "services/LocalStorageService.h"
#include "utils/IdText.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// One client's home: its data directory, preferences that make it the given device with
// the group as its current one, and the file its chat screen lists its rows in.
struct ClientHome
{
    QString home;
    QString snapshot;
    QProcessEnvironment environment;

    ClientHome(const QDir &root, const QString &name, const RelayDevice &device, const QString &groupId,
               const QString &machine)
        : home(root.filePath(name)), snapshot(root.filePath(name + "-list.txt"))
    {
        QDir().mkpath(home + "/data/velmora");
        QDir().mkpath(home + "/config");
        const QJsonObject preferences{
            {"auth_token", device.token},
            {"server_device_data", QString::fromUtf8(QJsonDocument(device.device).toJson(QJsonDocument::Compact))},
            {"current_group_id", groupId}};
        QFile file(home + "/data/velmora/preferences.json");
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(preferences).toJson());
        environment.insert("VELMORA_MACHINE_NAME", machine);
        environment.insert("VELMORA_LIST_SNAPSHOT", snapshot);
    }

    // The texts (file names for files) of the stored conversation, in stored order.
    QStringList storedTexts(const QString &conversationId) const
    {
        const QString name = LocalStorageService::conversationFileName(conversationId);
        QDirIterator files(home + "/data", {name}, QDir::Files, QDirIterator::Subdirectories);
        if (!files.hasNext())
            return {};
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList texts;
        for (const QJsonValue &record : QJsonDocument::fromJson(file.readAll()).array()) {
            const QString fileName = record["fileName"].toString();
            texts.append(fileName.isEmpty() ? record["text"].toString() : fileName);
        }
        return texts;
    }

    // The row keys the chat screen's list showed last.
    QStringList listedIds() const
    {
        QFile file(snapshot);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

} // namespace

// The program end to end, twice: two clients (their own data directories and machine
// names) in one group against the relay. What one sends shows on the other live; what is
// sent while the other is stopped shows on its next start, each message once, also when
// the relay restarts in between.
class TwoClientsRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        QVERIFY(m_dir.isValid());
        m_a = RelayDevices::registerDevice(m_relay, QStringLiteral("two-clients-a"), QStringLiteral("主电脑 (书房)"));
        m_b = RelayDevices::registerDevice(m_relay, QStringLiteral("two-clients-b"), QStringLiteral("主电脑 (客厅)"));
        QVERIFY(!m_a.token.isEmpty() && !m_b.token.isEmpty());
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", m_a.group.value("joinCode")}}, m_b.token);
        m_groupId = m_a.groupId();
        m_conversation = QStringLiteral("group_") + m_groupId;
    }

    void whatOneSendsShowsOnTheOtherAndWhatCameWhileAwayShowsOnceAfterARestart()
    {
        ClientHome homeA(QDir(m_dir.path()), "a", m_a, m_groupId, "书房");
        ClientHome homeB(QDir(m_dir.path()), "b", m_b, m_groupId, "客厅");
        ClientProcess a(homeA.home, m_relay.baseUrl(), homeA.environment);
        ClientProcess b(homeB.home, m_relay.baseUrl(), homeB.environment);
        a.start({});
        b.start({});
        QTRY_VERIFY2_WITH_TIMEOUT(a.output().contains("✅ 系统分享监听器设置完成"), qPrintable(a.output()), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(homeB.snapshot), qPrintable(b.output()), 60000);
        QTest::qWait(1500); // B's chat screen subscribes 500 ms after it opens

        // A text and a file, sent by client A (handed to it by later launches as the
        // desktop's share does): B shows both live.
        const QString text = QStringLiteral("晚上好 🌙 live from A");
        QFile attachment(m_dir.filePath("旅行计划.pdf"));
        QVERIFY(attachment.open(QIODevice::WriteOnly));
        attachment.write(QByteArray(4096, 'p'));
        attachment.close();
        for (const QStringList &launch : {QStringList{"--share-text", text}, QStringList{"--share-file", attachment.fileName()}}) {
            ClientProcess share(homeA.home, m_relay.baseUrl(), homeA.environment);
            share.start(launch);
            QTRY_VERIFY_WITH_TIMEOUT(!share.isRunning(), 30000);
            QVERIFY2(share.output().contains("📨 已转交给正在运行的实例"), qPrintable(share.output()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(homeB.storedTexts(m_conversation).count(text) == 1
                                      && homeB.storedTexts(m_conversation).count("旅行计划.pdf") == 1,
                                  qPrintable(homeB.storedTexts(m_conversation).join(" | ")), 30000);
        const QStringList liveIds = idsOfContents({text, "旅行计划.pdf"});
        QCOMPARE(liveIds.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(homeB.listedIds().contains(liveIds.at(0)) && homeB.listedIds().contains(liveIds.at(1)),
                                 10000);

        // B stops; 100 messages come while it is away, the relay restarting after the 50th.
        b.stop();
        QStringList away;
        for (int i = 0; i < 100; ++i) {
            away.append(QStringLiteral("离线消息 %1 ✉️").arg(i));
            int status = 0;
            m_relay.request("POST", QStringLiteral("/api/messages/group/%1/text").arg(m_groupId), {{"content", away.last()}},
                            m_a.token, &status);
            QVERIFY2(status == 200 || status == 201, qPrintable(QString::number(status)));
            if (i == 49)
                QVERIFY(m_relay.restart());
        }
        const QStringList awayIds = idsOfContents(away);
        QCOMPARE(awayIds.size(), 100);

        // B's next start shows each of them exactly once, in its store and in its list,
        // and keeps it so after its start-up syncs have all run.
        QFile::remove(homeB.snapshot);
        ClientProcess again(homeB.home, m_relay.baseUrl(), homeB.environment);
        again.start({});
        const auto eachOnce = [&]() {
            const QStringList stored = homeB.storedTexts(m_conversation);
            const QStringList listed = homeB.listedIds();
            for (int i = 0; i < away.size(); ++i) {
                if (stored.count(away.at(i)) != 1 || listed.count(awayIds.at(i)) != 1)
                    return false;
            }
            return stored.count(text) == 1 && listed.count(liveIds.at(0)) == 1 && listed.count(liveIds.at(1)) == 1;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(eachOnce(), qPrintable(again.output().right(3000)), 60000);
        QTest::qWait(4000);
        QVERIFY(eachOnce());
        QCOMPARE(homeB.listedIds().size(), homeB.storedTexts(m_conversation).size());
    }

private:
    // The relay's ids of the group's messages with these contents (file names for files).
    QStringList idsOfContents(const QStringList &contents)
    {
        const QJsonObject reply = m_relay.request(
            "GET", QStringLiteral("/api/messages/group/%1?limit=500").arg(m_groupId), {}, m_b.token);
        QHash<QString, QString> byContent;
        for (const QJsonValue &message : reply.value("messages").toArray()) {
            const QString fileName = message["fileName"].toString();
            byContent.insert(fileName.isEmpty() ? message["content"].toString() : fileName, idText(message["id"]));
        }
        QStringList ids;
        for (const QString &content : contents) {
            if (byContent.contains(content))
                ids.append(byContent.value(content));
        }
        return ids;
    }

    RelayFixture &m_relay = RelayFixture::shared();
    QTemporaryDir m_dir;
    RelayDevice m_a;
    RelayDevice m_b;
    QString m_groupId;
    QString m_conversation;
};

VELMORA_TEST(TwoClientsRelayTest)
#include "TwoClientsRelayTest.moc"
