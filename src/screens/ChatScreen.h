#pragma once

#include "models/ChatScreenState.h"

#include <QWidget>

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
    void chooseFiles();

    ChatScreenState *m_state = nullptr;
    MessageListModel *m_model = nullptr;
    MessageListView *m_list = nullptr;
    ChatInputArea *m_input = nullptr;
};
