#pragma once

#include "models/ChatScreenPart.h"
#include "platform/ShareOutcome.h"
#include "services/MessageActionsService.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// What the message action menu answers; never stored or sent.
enum class MessageAction { copy, delete_, shareToSystem, openFileLocation };

// "MessageAction." followed by the value's name ("MessageAction.delete").
QString messageActionText(MessageAction action);

// The actions on one message of the chat screen: the entries its menu offers, copy,
// delete on the server (or, for a message the server never had, here only), the local
// delete of the context menus, share through the desktop's share sheet and open the
// folder of its file. The desktop's dialogs and programs arrive as a Backend that
// tests replace; the conversation changes go through the screen's ChatScreenState.
class ChatMessageActions : public ChatScreenPart
{
    Q_OBJECT
public:
    struct ConfirmRequest
    {
        QString confirmLabel;
        QString content;
        QString title;
        bool isDestructive = false;
    };

    struct Backend
    {
        // Puts the text on the clipboard; false when that failed.
        std::function<QCoro::Task<bool>(QString text)> copyText;
        std::function<QCoro::Task<ActionResult>(QString messageId)> deleteOnServer;
        // The confirmation dialog of the server deletion: true only for the confirm button.
        std::function<QCoro::Task<bool>(ConfirmRequest request)> confirm;
        // The dialog of the local delete: true for "Delete".
        std::function<QCoro::Task<bool>()> confirmLocalDelete;
        // The share sheet; each answers what it did once the sheet is done and throws on
        // failure.
        std::function<QCoro::Task<ShareOutcome>(QString text, QString subject)> shareText;
        std::function<QCoro::Task<ShareOutcome>(QStringList files, QString subject, QString text)> shareFiles;
        // Opens the folder holding a local file in the file manager; false when no file
        // manager could be started.
        std::function<QCoro::Task<bool>(QString path)> openFolder;
        // The local path of a file address, fetched when it is not cached yet; none on failure.
        std::function<QCoro::Task<std::optional<QString>>(QString address, QString fileName)> downloadFileForSaving;
        // The local path of a cached file address, or none.
        std::function<QCoro::Task<std::optional<QString>>(QString address)> getFileFromCache;
    };

    ChatMessageActions(ChatScreenState *state, Backend backend, QObject *parent = nullptr);

    // The record has a file: "fileType" present and "fileName" with a non-empty text.
    static bool hasFile(const ChatMessageRecord &message);
    // The record has text: "text" with a non-empty text.
    static bool hasText(const ChatMessageRecord &message);
    // The menu's entries for the record, in the menu's order.
    static QList<MessageAction> menuEntries(const ChatMessageRecord &message);
    // An id the server never gave: a record made here that it has not confirmed
    // ("local_", "temp_file_") or a shared record that kept its own ("shared_...").
    static bool isLocalId(const QString &messageId);
    // The notice after a file was shared, saying what the share sheet did with it.
    static QString sharedFileText(ShareOutcome outcome, const QString &fileName);

    QCoro::Task<> handleMessageAction(MessageAction action, ChatMessageRecord message);
    QCoro::Task<> copyMessage(ChatMessageRecord message);
    QCoro::Task<> deleteMessage(QString messageId);
    void removeMessageFromLocal(const QString &messageId);
    QCoro::Task<> deleteSingleMessage(ChatMessageRecord message);
    QCoro::Task<> shareMessageToSystem(ChatMessageRecord message);
    QCoro::Task<> shareFile(ChatMessageRecord message);
    QCoro::Task<> openFileLocationFromMessage(ChatMessageRecord message);
    // Opens the folder of a local file: "已打开文件位置", or the red "无法打开文件位置".
    QCoro::Task<> openFileLocation(QString path);
    void showErrorMessage(const QString &text);

private:
    Backend m_backend;
};
