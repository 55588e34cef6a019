/*
 * Brings up two devices in one group on the shared relay and reads the group's messages from both
 * ends: the relay's history over REST and the local store of this process. setUpDevices() has to
 * succeed first, as the other calls use the group, tokens and conversation it fills in.
 */
#include "support/RelayChatFixture.h"

#include "support/TestEnvironment.h"
#include "utils/IdText.h"

#include <QJsonDocument>

QString RelayChatFixture::setUpDevices(const QString &prefix)
{
    if (!relay().start())
        return relay().lastError();
    relay().useAsServer();
    TestEnvironment::wipeAppData();
    m_a = RelayDevices::registerDevice(relay(), prefix + QStringLiteral("-device-a"), QStringLiteral("设备 A"));
    m_b = RelayDevices::registerDevice(relay(), prefix + QStringLiteral("-device-b"), QStringLiteral("设备 B"));
    // registerDevice() reports no error of its own; a failed registration shows as an empty token.
    if (m_a.token.isEmpty() || m_b.token.isEmpty())
        return QStringLiteral("a device did not register");
    // B makes the request with its own token and names the group by A's join code.
    const QJsonObject joined = relay().request("POST", "/api/device-auth/join-group",
                                               {{"joinCode", m_a.group.value("joinCode")}}, m_b.token);
    if (!joined.value("success").toBool())
        return QString::fromUtf8(QJsonDocument(joined).toJson());
    // This follows the wipe, so the stored login belongs to the fresh data.
    RelayDevices::actAs(m_a);
    m_conversation = QJsonObject{{"id", QStringLiteral("group_") + m_a.groupId()},
                                 {"type", "group"},
                                 {"groupData", m_a.group}};
    return {};
}

bool RelayChatFixture::sendTextAsB(const QString &text) const
{
    // Starting from 0 makes a request that sets no status count as not taken.
    int status = 0;
    relay().request("POST", QStringLiteral("/api/messages/group/%1/text").arg(m_a.groupId()), {{"content", text}},
                    m_b.token, &status);
    return status == 200 || status == 201;
}

QJsonArray RelayChatFixture::history(const QString &token) const
{
    // A reply without "messages" gives an empty array, so a failed read looks the same as an empty
    // history.
    return relay()
        .request("GET", QStringLiteral("/api/messages/group/%1?limit=200").arg(m_a.groupId()), {}, token)
        .value("messages")
        .toArray();
}

QStringList RelayChatFixture::historyIds(const QString &token) const
{
    QStringList ids;
    for (const QJsonValue &value : history(token))
        ids << idText(value.toObject().value("id"));
    return ids;
}

ChatMessageList RelayChatFixture::stored() const
{
    // Blocks until the load has finished, so the list is the store's state at this moment.
    return QCoro::waitFor(LocalStorageService::instance().loadChatMessages(m_conversation.value("id").toString()));
}

QStringList RelayChatFixture::storedIds() const
{
    return idsOf(stored());
}

QStringList RelayChatFixture::idsOf(const ChatMessageList &messages)
{
    QStringList ids;
    for (const ChatMessageRecord &record : messages)
        ids << idText(record.value("id"));
    return ids;
}
