#pragma once

#include "screens/ChatScreenState.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

class QLabel;
class QListWidget;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;

// The message field of the chat screen: Enter (the main key, without Shift) asks to
// send and inserts nothing; Shift+Enter is a new line; Ctrl+V asks the screen to paste
// files or text instead of the field's own paste. Drops are left to the screen.
class ChatInputField : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit ChatInputField(QWidget *parent = nullptr);

    QSize sizeHint() const override;

Q_SIGNALS:
    void sendRequested();
    void pasteRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The conversation view of one group: the list area (the empty-state placeholder or the
// message list) above the input area, inside a drop target for files. It draws what its
// ChatScreenState reports and forwards input to it.
class ChatScreen : public QWidget
{
    Q_OBJECT
public:
    explicit ChatScreen(ConversationRecord conversation, QWidget *parent = nullptr);
    // Tests give a state of their own (the screen takes it over).
    explicit ChatScreen(ChatScreenState *state, QWidget *parent = nullptr);
    ~ChatScreen() override;

    ChatScreenState *state() const { return m_state; }
    ChatInputField *inputField() const { return m_input; }
    QToolButton *sendButton() const { return m_sendButton; }
    QToolButton *attachButton() const { return m_attachButton; }
    QWidget *emptyState() const { return m_emptyState; }
    QWidget *messageList() const;
    QWidget *pendingStrip() const { return m_strip; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void build();
    void bindState();
    QWidget *buildEmptyState();
    QWidget *buildInputArea();
    void refreshList();
    void refreshStrip();
    void refreshSendButton();
    void refreshHint();
    void showNotice(const ChatNotice &notice);
    void chooseFiles();

    ChatScreenState *m_state = nullptr;
    QStackedWidget *m_listArea = nullptr;
    QWidget *m_emptyState = nullptr;
    QListWidget *m_list = nullptr;
    QWidget *m_strip = nullptr;
    QLabel *m_stripTitle = nullptr;
    QHBoxLayout *m_stripItems = nullptr;
    ChatInputField *m_input = nullptr;
    QToolButton *m_sendButton = nullptr;
    QToolButton *m_attachButton = nullptr;
    bool m_settingText = false;
};
