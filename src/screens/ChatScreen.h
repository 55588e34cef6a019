#pragma once

#include "models/ChatScreenState.h"

#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class BottomSheet;
class ChatAttachments;
class ChatMessageActions;
class ChatInputArea;
class ChatInputField;
class MessageListModel;
class FilePreviewDelegate;
class MessageFilterWidget;
class PreviewImages;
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

    // The filter the home screen keeps, and whether it shows the filter panel.
    void setFilterParams(std::optional<MessageFilterParams> params);
    void setShowFilterPanel(bool show);
    // The filter panel: none until it is first shown.
    MessageFilterWidget *filterPanel() const { return m_filterPanel; }
    QToolButton *filterButton() const { return m_filterButton; }
    FilePreviewDelegate *previewDelegate() const { return m_previews; }
    PreviewImages *previewImages() const { return m_images; }
    // The actions of a file part (open, the placeholders' and panels' buttons) and its menu.
    void runFileAction(const QString &messageId, const QString &action);
    void showFileMenu(const QString &messageId, const QPoint &globalPosition);

Q_SIGNALS:
    // For the home screen: the filter to keep, the panel to hide, the panel to show or hide.
    void filterChanged(const MessageFilterParams &params);
    void filterPanelCloseRequested();
    void filterPanelToggleRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeFilterButton();
    void updateFilterButtonShown();
    void buildFilterPanel();
    void buildPreviews();
    std::optional<ChatMessageRecord> recordOf(const QString &messageId) const;
    void triggerFileDownload(const ChatMessageRecord &record);
    void showLoadingDialog(const ChatMessageRecord &record);
    void updateFilterButton();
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
    MessageFilterWidget *m_filterPanel = nullptr;
    QToolButton *m_filterButton = nullptr;
    bool m_showFilterPanel = false;
    // What the filter switch was last drawn for: a filter in force, the panel shown.
    struct FilterButtonLook
    {
        bool active = false;
        bool panelShown = false;
        bool operator==(const FilterButtonLook &) const = default;
    };
    std::optional<FilterButtonLook> m_filterButtonLook;
    PreviewImages *m_images = nullptr;
    FilePreviewDelegate *m_previews = nullptr;
};
