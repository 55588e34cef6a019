#pragma once

#include "models/ChatScreenState.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

class BottomSheet;
class ChatAttachments;
class ChatMessageActions;
class ChatInputArea;
class ChatInputField;
class MessageListModel;
class MessageListView;
class QToolButton;

// The conversation view of one group: the message list (its placeholder while the
// conversation is empty) above the input area, inside the screen's paste key and file
// drop target. It draws what its ChatScreenState reports and forwards input to it.
class ChatScreen : public QWidget
{
    Q_OBJECT
public:
    explicit ChatScreen(ConversationRecord conversation, QWidget *parent = nullptr);
    // Tests give a state of their own (the screen takes it over).
    explicit ChatScreen(ChatScreenState *state, QWidget *parent = nullptr);
    ~ChatScreen() override;

    ChatScreenState *state() const { return m_state; }
    ChatInputArea *inputArea() const { return m_input; }
    ChatInputField *inputField() const;
    QToolButton *sendButton() const;
    QToolButton *attachButton() const;
    QWidget *emptyState() const;
    MessageListView *messageList() const { return m_list; }
    MessageListModel *messageModel() const { return m_model; }
    QWidget *pendingStrip() const;
    ChatAttachments *attachments() const { return m_attachments; }
    ChatMessageActions *messageActions() const { return m_actions; }

    // The attachment sheet of the input area's attachment button.
    BottomSheet *showFileOptions();
    // The cancel action of a file's transfer progress: asks, then cancels.
    void cancelTransfer(const QString &messageId, bool isUpload);
    // A long press on a message: its action menu, then the chosen action.
    QCoro::Task<> showMessageActionMenu(QString messageId);

    // The input area's maintenance sheet and the two diagnostics dialogs.
    void showMaintenanceSheet();
    QCoro::Task<> showStorageInfo();
    void showDownloadErrorDetails(const ChatMessageRecord &record);

private:
    void build();
    void bindState();
    void writeListSnapshots();
    void showNotice(const ChatNotice &notice);
    void onFileActivated(const QString &messageId);

    ChatScreenState *m_state = nullptr;
    MessageListModel *m_model = nullptr;
    MessageListView *m_list = nullptr;
    ChatInputArea *m_input = nullptr;
    ChatAttachments *m_attachments = nullptr;
    ChatMessageActions *m_actions = nullptr;
};
