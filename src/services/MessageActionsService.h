#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// The outcome of a server action of MessageActionsService; never an exception.
// On success "data" holds the server's reply body (a JSON object, or the text when the
// reply is not JSON); on failure "error" holds the failure text.
struct ActionResult
{
    bool success = false;
    QJsonValue data;
    QString error;

    static ActionResult ok(QJsonValue data) { return {true, std::move(data), {}}; }
    static ActionResult failure(QString error) { return {false, {}, std::move(error)}; }
    // {"success", "data"} or {"success", "error"}.
    QJsonObject toJson() const;
};

// One favourite, kept as JSON text in the string list "favorite_messages": "id",
// "text", "fileType", "fileName", "fileUrl", "timestamp", "sourceDeviceId" copied from
// the marked record (null where it lacks the key) and "favoriteTime" (local ISO-8601).
using FavoriteEntry = QJsonObject;

// Deletes, recalls and batch-deletes messages on the server, keeps the local list of
// favourite messages, copies a message's text and builds the text of a forwarded
// message. One per user; requests go to the server base address ("/api/..." paths)
// with "Content-Type" and, when a token is stored, "Authorization" (no "X-Device-Id";
// a missing token does not stop the request).
class MessageActionsService
{
public:
    MessageActionsService();
    // serverBase: the server base address itself (not the REST base).
    explicit MessageActionsService(QString serverBase);

    QString serverBase() const { return m_serverBase; }

    QCoro::Task<ActionResult> deleteMessage(const QString &messageId);
    QCoro::Task<ActionResult> revokeMessage(const QString &messageId);
    // At most 100 ids per call; the reason is the user's localised text.
    QCoro::Task<ActionResult> batchDeleteMessages(const QStringList &messageIds, const QString &reason);

    // Puts the text on the clipboard; false (and a copy/paste log line) when that fails.
    QCoro::Task<bool> copyMessageText(const QString &text);

    QCoro::Task<bool> favoriteMessage(const QJsonObject &message);
    QCoro::Task<bool> unfavoriteMessage(const QString &messageId);
    QCoro::Task<bool> isMessageFavorited(const QString &messageId);

    static QString formatMessageForForward(const QJsonObject &message);

private:
    QCoro::Task<ActionResult> performAction(QByteArray method, QString path, QString messageId, QString forbiddenText,
                                            QString fallbackText, QString logName);

    QString m_serverBase;
};
