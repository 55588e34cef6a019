#include "screens/ChatScreen.h"

#include "l10n/AppLocalizations.h"
#include "models/ChatAttachments.h"
#include "models/ChatMessageActions.h"
#include "models/MessageListModel.h"
#include "screens/ScreenNotices.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/UrlUtils.h"
#include "widgets/AttachmentDialogs.h"
#include "widgets/ChatInputArea.h"
#include "widgets/ChatScreenInputFilter.h"
#include "widgets/DownloadDiagnosticsDialogs.h"
#include "widgets/FloatingNotice.h"
#include "widgets/MessageActionMenu.h"
#include "widgets/MessageListView.h"

#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>

ChatScreen::ChatScreen(ConversationRecord conversation, QWidget *parent)
    : ChatScreen(new ChatScreenState(std::move(conversation)), parent)
{
}

ChatScreen::ChatScreen(ChatScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    m_state->setParent(this);
    build();
    bindState();
    m_state->initState();
}

ChatScreen::~ChatScreen()
{
    // The state's timers and subscriptions end with the screen, before its widgets go.
    m_state->dispose();
}

ChatInputField *ChatScreen::inputField() const
{
    return m_input->textField();
}

QToolButton *ChatScreen::sendButton() const
{
    return m_input->sendButton();
}

QToolButton *ChatScreen::attachButton() const
{
    return m_input->attachButton();
}

QWidget *ChatScreen::emptyState() const
{
    return m_list->emptyState();
}

QWidget *ChatScreen::pendingStrip() const
{
    return m_input->pendingStrip();
}

void ChatScreen::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_model = new MessageListModel(this);
    m_list = new MessageListView(this);
    m_list->setObjectName(QStringLiteral("messageList"));
    m_list->setMessageModel(m_model);
    layout->addWidget(m_list, 1);
    // A tapped link opens on its own; whatever happens is logged, nothing is shown.
    connect(m_list, &MessageListView::linkActivated, this, [](const QString &, const QString &address) {
        auto opening = UrlUtils::openUrl(address);
        Q_UNUSED(opening); // runs to its end after this handle goes
    });
    m_input = new ChatInputArea(this);
    layout->addWidget(m_input);

    // Ctrl+V that the field declined, and files dropped anywhere on the screen.
    auto *filter = new ChatScreenInputFilter(this);
    connect(filter, &ChatScreenInputFilter::pasteRequested, this, [this]() { m_state->handleClipboardPaste(); });
    connect(filter, &ChatScreenInputFilter::filesDropped, this,
            [this](const QStringList &paths) { m_state->handleDroppedFiles(paths); });
}

void ChatScreen::bindState()
{
    connect(m_input, &ChatInputArea::textEdited, m_state, &ChatScreenState::setMessageText);
    connect(m_input, &ChatInputArea::sendRequested, this, [this]() { m_state->sendMessageWithFiles(); });
    connect(m_input, &ChatInputArea::pasteRequested, this, [this]() { m_state->handlePasteFiles(); });
    connect(m_input, &ChatInputArea::attachRequested, this, [this]() { showFileOptions(); });
    connect(m_input, &ChatInputArea::removePendingFileRequested, m_state, &ChatScreenState::removeFileFromPreview);
    connect(m_input, &ChatInputArea::clearPendingFilesRequested, m_state, &ChatScreenState::clearFilePreview);
    connect(m_input, &ChatInputArea::maintenanceMenuRequested, this, &ChatScreen::showMaintenanceSheet);
    connect(m_list, &MessageListView::fileActivated, this, &ChatScreen::onFileActivated);

    connect(m_state, &ChatScreenState::messagesReset, this, [this]() { m_model->setMessages(m_state->displayMessages()); });
    connect(m_state, &ChatScreenState::messagesAppended, m_model, &MessageListModel::appendMessages);
    connect(m_state, &ChatScreenState::messageChanged, this,
            [this](const QString &id, const ChatMessageRecord &record) { m_model->replaceRecord(id, record); });
    connect(m_state, &ChatScreenState::messageRemoved, this, [this](const QString &id) { m_model->removeById(id); });
    connect(m_state, &ChatScreenState::pendingFilesChanged, this,
            [this]() { m_input->setPendingFiles(m_state->pendingFiles(), m_state->showFilePreview()); });
    connect(m_state, &ChatScreenState::messageTextChanged, this, [this](const QString &text) {
        if (m_input->text() != text)
            m_input->setText(text);
    });
    connect(m_state, &ChatScreenState::notice, this, &ChatScreen::showNotice);
    m_attachments = new ChatAttachments(m_state, AttachmentDialogs::desktopBackend(this), this);
    connect(m_attachments, &ChatAttachments::notice, this, &ChatScreen::showNotice);
    m_actions = new ChatMessageActions(m_state, desktopMessageActionsBackend(this, m_state), this);
    connect(m_actions, &ChatMessageActions::notice, this, &ChatScreen::showNotice);
    // The list reports by id; the record is looked up when the user acts.
    connect(m_list, &MessageListView::actionMenuRequested, this,
            [this](const QString &id, bool, const QPoint &) { showMessageActionMenu(id); });
    connect(m_list, &MessageListView::openFileLocationRequested, this, [this](const QString &id) {
        if (const int index = m_state->indexOfMessage(id); index >= 0)
            m_actions->openFileLocationFromMessage(m_state->displayMessages().at(index));
    });
    connect(m_list, &MessageListView::deleteMessageRequested, this, [this](const QString &id) {
        if (const int index = m_state->indexOfMessage(id); index >= 0)
            m_actions->deleteSingleMessage(m_state->displayMessages().at(index));
    });
    connect(m_state, &ChatScreenState::scrollToEndRequested, m_list, [this]() { m_list->scrollToEnd(); });
    QPointer<MessageListView> list(m_list);
    m_state->setScrollMetricsSource([list]() -> std::optional<ChatScrollMetrics> {
        if (!list || !list->isVisible() || list->messageModel()->rowCount() == 0)
            return std::nullopt;
        return ChatScrollMetrics{double(list->scrollOffset()), double(list->maxScrollOffset())};
    });
    m_model->setMessages(m_state->displayMessages());
    writeListSnapshots();
}

void ChatScreen::writeListSnapshots()
{
    // The program's end-to-end tests read what the list shows from outside the process:
    // with VELMORA_LIST_SNAPSHOT naming a file, the row keys of the list are written
    // there, one per line, shortly after they change.
    const QString path = qEnvironmentVariable("VELMORA_LIST_SNAPSHOT");
    if (path.isEmpty())
        return;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, [this, path]() {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        for (int row = 0; row < m_model->rowCount(); ++row)
            file.write(m_model->rowKey(row).toUtf8() + '\n');
        file.commit();
    });
    const auto schedule = [timer]() { timer->start(); };
    connect(m_model, &QAbstractItemModel::modelReset, timer, schedule);
    connect(m_model, &QAbstractItemModel::rowsInserted, timer, schedule);
    connect(m_model, &QAbstractItemModel::rowsRemoved, timer, schedule);
    connect(m_model, &QAbstractItemModel::dataChanged, timer, schedule);
    timer->start();
}

void ChatScreen::showMaintenanceSheet()
{
    QPointer<ChatScreen> self(this);
    DownloadDiagnosticsDialogs::showMaintenanceSheet(
        this, {[self]() {
                   if (self)
                       self->m_state->downloads().resetAllDownloadStates();
               },
               [self]() {
                   if (self)
                       self->showStorageInfo();
               },
               [self]() {
                   if (!self)
                       return;
                   self->m_state->forceClearDuplicationRecords();
                   self->showNotice(ChatNotice(AppLocalizations::current().forcedCleanupComplete()));
               }});
}

QCoro::Task<> ChatScreen::showStorageInfo()
{
    QPointer<ChatScreen> self(this);
    std::optional<StorageDiagnostics> figures;
    QString failure;
    try {
        auto collecting = m_state->collectStorageDiagnostics();
        figures = co_await collecting;
    } catch (...) {
        failure = currentErrorText(std::current_exception());
    }
    if (!self || !m_state->isShown())
        co_return;
    if (!figures) {
        showNotice(ChatNotice(AppLocalizations::current().getDebugInfoFailed(failure)));
        co_return;
    }
    DownloadDiagnosticsDialogs::showStorageInfo(this, *figures,
                                                {[self]() {
                                                     if (self)
                                                         self->m_state->downloads().resetAllDownloadStates();
                                                 },
                                                 [self]() {
                                                     if (!self)
                                                         return;
                                                     self->m_state->forceClearDuplicationRecords();
                                                     self->showNotice(ChatNotice(
                                                         AppLocalizations::current().forcedCleanupComplete()));
                                                 }});
}

void ChatScreen::showDownloadErrorDetails(const ChatMessageRecord &record)
{
    QPointer<ChatScreen> self(this);
    DownloadDiagnosticsDialogs::showDownloadErrorDetails(this, m_state->downloadErrorDetails(record),
                                                         {[self]() {
                                                              if (self)
                                                                  self->m_state->downloads().resetAllDownloadStates();
                                                          },
                                                          [self, record]() {
                                                              if (self)
                                                                  self->m_state->downloads().manualRetryDownload(record);
                                                          }});
}

void ChatScreen::onFileActivated(const QString &messageId)
{
    const int index = m_state->indexOfMessage(messageId);
    if (index < 0)
        return;
    const ChatMessageRecord record = m_state->displayMessages().at(index);
    // A failed download opens its details (with the retry); a received file without a
    // local copy is fetched now.
    if (record.value(QStringLiteral("downloadFailed")).toBool()) {
        showDownloadErrorDetails(record);
        return;
    }
    const QString local = record.value(QStringLiteral("localFilePath")).toString();
    if (record.value(QStringLiteral("isMe")) != QJsonValue(true) && record.contains(QStringLiteral("fileUrl"))
        && (local.isEmpty() || !QFileInfo(local).isFile()))
        m_state->downloads().triggerFileDownload(record);
}

void ChatScreen::showNotice(const ChatNotice &notice)
{
    showScreenNotice(this, notice, notice.actionLabel, notice.action);
}

BottomSheet *ChatScreen::showFileOptions()
{
    QPointer<ChatAttachments> attachments(m_attachments);
    return AttachmentDialogs::showAttachmentSheet(this, [attachments](ChatAttachments::Option option) {
        if (attachments)
            attachments->runOption(option);
    });
}

QCoro::Task<> ChatScreen::showMessageActionMenu(QString messageId)
{
    QPointer<ChatScreen> self(this);
    const int index = m_state->indexOfMessage(messageId);
    if (index < 0)
        co_return;
    const ChatMessageRecord message = m_state->displayMessages().at(index);
    auto choosing = ::showMessageActionMenu(this, message);
    const std::optional<MessageAction> action = co_await choosing;
    if (!self || !action)
        co_return;
    auto handling = m_actions->handleMessageAction(*action, message);
    co_await handling;
}

void ChatScreen::cancelTransfer(const QString &messageId, bool isUpload)
{
    m_attachments->cancelTransfer(messageId, isUpload);
}
