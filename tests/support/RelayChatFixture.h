#pragma once

#include "services/LocalStorageService.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Two devices of one group on the binary's relay, for the tests of an open chat: this
// process acts as device A, device B sends through the relay's REST routes. A test class
// derives from it beside QObject and calls setUpDevices() from initTestCase().
class RelayChatFixture
{
protected:
    // Starts the relay and points the settings at it, empties the data directory,
    // registers "<prefix>-device-a" and "<prefix>-device-b", lets B join A's group and
    // makes the program act as A. The failure's text, or an empty string.
    QString setUpDevices(const QString &prefix);

    static RelayFixture &relay() { return RelayFixture::shared(); }

    // A text from B into the group; true when the relay took it.
    bool sendTextAsB(const QString &text) const;
    // The group's history on the relay, as the device with this token reads it.
    QJsonArray history(const QString &token) const;
    QStringList historyIds(const QString &token) const;
    // A's stored conversation of the group.
    ChatMessageList stored() const;
    QStringList storedIds() const;
    static QStringList idsOf(const ChatMessageList &messages);

    RelayDevice m_a;
    RelayDevice m_b;
    // A's conversation of the group, as the chat screen opens it.
    QJsonObject m_conversation;
};
