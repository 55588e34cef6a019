#include "screens/ChatScreen.h"

#include "l10n/AppLocalizations.h"
#include "models/ChatAttachments.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatMessageActions.h"
#include "models/MessageListModel.h"
#include "screens/ScreenNotices.h"
#include "services/MessageKeys.h"
#include "theme/AppColors.h"
#include "theme/Icons.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "platform/UrlOpener.h"
#include "widgets/AfterNextFrame.h"
#include "widgets/AttachmentDialogs.h"
#include "widgets/ChatInputArea.h"
#include "widgets/ChatScreenInputFilter.h"
#include "widgets/DownloadDiagnosticsDialogs.h"
#include "widgets/FilePreviewDelegate.h"
#include "widgets/FloatingNotice.h"
#include "widgets/FocusChain.h"
#include "widgets/MediaViewer.h"
#include "widgets/MessageActionMenu.h"
#include "widgets/MessageFilterWidget.h"
#include "widgets/MessageListView.h"
#include "widgets/ModalDialog.h"
#include "widgets/OverlayToolButton.h"
#include "widgets/PreviewImages.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QKeyEvent>
#include <QMenu>
#include <QSaveFile>
#include <QTimer>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

ChatScreen::ChatScreen(ConversationRecord conversation, QWidget *parent)
    : ChatScreen(new ChatScreenState(std::move(conversation)), parent)
{
}

ChatScreen::ChatScreen(ChatScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    m_state->setParent(this);
    // The file is read while the widgets are built; the state takes the records in only
    // from initState on, once every signal is connected.
    m_state->startReadingConversation();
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
    // The filter panel above the list is built when it is first shown (buildFilterPanel).
    m_model = new MessageListModel(this);
    m_list = new MessageListView(this);
    m_list->setObjectName(QStringLiteral("messageList"));
    m_list->setMessageModel(m_model);
    layout->addWidget(m_list, 1);
    buildPreviews();
    // A tapped link opens on its own; whatever happens is logged, nothing is shown.
    connect(m_list, &MessageListView::linkActivated, this, [](const QString &, const QString &address) {
        auto opening = UrlOpener::openUrl(address);
        Q_UNUSED(opening); // runs to its end after this handle goes
    });
    // The filter panel's switch, over the list's top right corner (repainted with every
    // frame of the list beneath it, so it keeps a picture of itself). It is the screen's,
    // not the list's: the list's accessible children are its rows.
    m_filterButton = new OverlayToolButton(this);
    m_filterButton->setObjectName(QStringLiteral("messageFilterButton"));
    m_filterButton->setToolTip(AppLocalizations::of(this).messageFilter());
    m_filterButton->setAccessibleName(AppLocalizations::of(this).messageFilter());
    m_filterButton->setIconSize(QSize(18, 18));
    m_filterButton->setFixedSize(32, 32);
    m_filterButton->setCursor(Qt::PointingHandCursor);
    m_filterButton->setCheckable(true);
    // The rows start below the switch: it stands over the list's top edge, where it would
    // cover the end of the bubbles on the right.
    m_list->setTopInset(m_filterButton->height());
    // Its mark shows whether the panel is up, which the home screen decides: a click, or
    // the toggle a screen reader sends (toggled without a click), asks it and the mark
    // goes back until the answer comes.
    connect(m_filterButton, &QToolButton::toggled, this, [this](bool checked) {
        if (checked == m_showFilterPanel)
            return;
        m_filterButton->setChecked(m_showFilterPanel);
        Q_EMIT filterPanelToggleRequested();
    });
    updateFilterButton();
    // It follows the list when the filter panel above pushes the list down, and shows
    // only while there is something to filter (or a filter to undo).
    m_list->installEventFilter(this);
    connect(m_model, &QAbstractItemModel::modelReset, this, &ChatScreen::updateFilterButtonShown);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &ChatScreen::updateFilterButtonShown);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &ChatScreen::updateFilterButtonShown);
    m_input = new ChatInputArea(this);
    layout->addWidget(m_input);
    // Tab reads the pane from the top: the filter switch over the list's corner, the
    // list, then the input strip.
    QWidget::setTabOrder(m_filterButton, m_list);
    // Readers hear which device sent a message by the name the group gives it.
    m_list->setSenderNames([state = QPointer<ChatScreenState>(m_state)](const QString &deviceId) -> QString {
        if (!state)
            return {};
        const QJsonArray devices = state->conversation()
                                       .value(QStringLiteral("groupData"))
                                       .toObject()
                                       .value(QStringLiteral("devices"))
                                       .toArray();
        for (const QJsonValue &device : devices) {
            if (idText(device.toObject().value(QStringLiteral("id"))) == deviceId)
                return device.toObject().value(QStringLiteral("name")).toString();
        }
        return {};
    });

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

    // The list shows what passes the filter; the state keeps it in step with the conversation.
    connect(m_state, &ChatScreenState::displayReset, this, [this]() {
        // The conversation opens at its newest message: its first rows are laid out at the
        // end, so the first frame shows the end and the scroll after the load finds it there.
        if (m_model->rowCount() == 0 && !m_state->initialScrollDone())
            m_list->startAtEndOnNextReset();
        m_model->setMessages(m_state->displayMessages(), m_state->displayIds());
        updateFilterButton();
    });
    // Until the first load answers, an empty list is no empty conversation: no placeholder.
    m_list->setLoadPending(!m_state->firstLoadDone());
    connect(m_state, &ChatScreenState::firstLoadFinished, m_list, [this]() { m_list->setLoadPending(false); });
    connect(m_state, &ChatScreenState::displayAppended, m_model, &MessageListModel::appendMessages);
    connect(m_state, &ChatScreenState::displayChanged, this,
            [this](const QString &id, const ChatMessageRecord &record) { m_model->replaceRecord(id, record); });
    connect(m_state, &ChatScreenState::displayRemoved, this, [this](const QString &id) { m_model->removeById(id); });
    connect(m_state, &ChatScreenState::filterChanged, this, &ChatScreen::filterChanged);
    connect(m_state, &ChatScreenState::filterPanelCloseRequested, this, &ChatScreen::filterPanelCloseRequested);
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
            m_actions->openFileLocationFromMessage(m_state->messages().at(index));
    });
    connect(m_list, &MessageListView::deleteMessageRequested, this, [this](const QString &id) {
        if (const int index = m_state->indexOfMessage(id); index >= 0)
            m_actions->deleteSingleMessage(m_state->messages().at(index));
    });
    connect(m_state, &ChatScreenState::scrollToEndRequested, m_list, [this]() { m_list->scrollToEnd(); });
    QPointer<MessageListView> list(m_list);
    m_state->setScrollMetricsSource([list]() -> std::optional<ChatScrollMetrics> {
        if (!list || !list->isVisible() || list->messageModel()->rowCount() == 0)
            return std::nullopt;
        return ChatScrollMetrics{double(list->scrollOffset()), double(list->maxScrollOffset())};
    });
    // What the state leaves until the list has shown the loaded conversation.
    m_state->setAfterNextFrame([list](std::function<void()> step) {
        if (list)
            runAfterNextFrame(list->viewport(), std::move(step));
    });
    m_state->setAfterNextPaint([list](std::function<void()> step) {
        if (list)
            runAfterNextPaint(list->viewport(), std::move(step));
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
                   self->m_state->liveEvents().forceClearDuplicationRecords();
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
    DownloadDiagnosticsDialogs::showStorageInfo(
        this, *figures,
        {[self]() {
             if (self)
                 self->m_state->downloads().resetAllDownloadStates();
         },
         [self]() {
             if (!self)
                 return;
             self->m_state->liveEvents().forceClearDuplicationRecords();
             self->showNotice(ChatNotice(AppLocalizations::current().forcedCleanupComplete()));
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
                                                                  self->m_state->downloads().manualRetryDownload(
                                                                      record);
                                                          }});
}

void ChatScreen::onFileActivated(const QString &messageId)
{
    const int index = m_state->indexOfMessage(messageId);
    if (index < 0)
        return;
    const ChatMessageRecord record = m_state->messages().at(index);
    // A failed download opens its details (with the retry); a received file without a
    // local copy is fetched now.
    if (record.value(MessageKeys::downloadFailed).toBool()) {
        showDownloadErrorDetails(record);
        return;
    }
    const QString local = record.value(MessageKeys::localFilePath).toString();
    if (record.value(MessageKeys::isMe) != QJsonValue(true) && record.contains(MessageKeys::fileUrl)
        && (local.isEmpty() || !QFileInfo(local).isFile())) {
        m_state->downloads().triggerFileDownload(record);
        return;
    }
    runFileAction(messageId, QStringLiteral("open"));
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
    const ChatMessageRecord message = m_state->messages().at(index);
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

void ChatScreen::setFilterParams(std::optional<MessageFilterParams> params)
{
    m_state->setFilterParams(std::move(params));
    if (m_filterPanel)
        m_filterPanel->setFilter(m_state->currentFilter());
    updateFilterButton();
}

void ChatScreen::setShowFilterPanel(bool show)
{
    m_showFilterPanel = show;
    if (show) {
        buildFilterPanel();
        // Shown anew, the panel starts from the held filter: what was edited and not
        // confirmed went with its close.
        m_filterPanel->reset(m_state->currentFilter());
        m_filterPanel->show();
        m_filterPanel->searchField()->setFocus(Qt::OtherFocusReason);
    } else if (m_filterPanel) {
        m_filterPanel->hide();
    }
    updateFilterButton();
}

void ChatScreen::buildFilterPanel()
{
    // Most conversations are opened and left without filtering: the panel costs the open
    // nothing until it is asked for.
    if (m_filterPanel)
        return;
    m_filterPanel = new MessageFilterWidget(m_state->currentFilter(), this);
    m_filterPanel->hide();
    static_cast<QVBoxLayout *>(layout())->insertWidget(0, m_filterPanel);
    connect(m_filterPanel, &MessageFilterWidget::filterChanged, m_state, &ChatScreenState::onFilterChanged);
    connect(m_filterPanel, &MessageFilterWidget::closeRequested, m_state, &ChatScreenState::onFilterPanelClose);
    // Tab reads the pane from the top: the panel's controls come before the switch over
    // the list.
    placeBeforeInFocusChain(m_filterPanel, m_filterButton);
}

void ChatScreen::updateFilterButton()
{
    if (!m_filterButton)
        return;
    const bool active = m_state->currentFilter().hasActiveFilters();
    m_filterButton->setChecked(m_showFilterPanel);
    // Every reset of the list comes through here: a new icon or style sheet would make the
    // switch work out its look again (a style sheet's polish, the icon drawn anew), so
    // they change only with it.
    const FilterButtonLook look{active, m_showFilterPanel};
    if (look != m_filterButtonLook) {
        m_filterButtonLook = look;
        const QRgb colour = active || m_showFilterPanel ? AppColors::brand : AppColors::textSecondary;
        m_filterButton->setIcon(Icons::icon(QStringLiteral("filter_list"), AppColors::color(colour)));
        m_filterButton->setStyleSheet(
            QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 16px; background: %2; }")
                .arg(AppColors::css(active ? AppColors::brand : AppColors::border),
                     AppColors::css(AppColors::withOpacity(AppColors::surface, 0.92))));
    }
    placeFilterButton();
}

void ChatScreen::placeFilterButton()
{
    if (!m_filterButton || !m_list)
        return;
    const QRect list = m_list->geometry();
    m_filterButton->move(list.right() + 1 - m_filterButton->width() - 12, list.top() + 8);
    m_filterButton->raise();
    updateFilterButtonShown();
}

void ChatScreen::updateFilterButtonShown()
{
    if (!m_filterButton || !m_model)
        return;
    // An empty conversation has nothing to filter: the switch is hidden, so neither Tab
    // nor a reader finds a control that is not seen. A filter that matches nothing keeps
    // it, so the filter can be changed back.
    const bool shown =
        m_model->rowCount() > 0 || m_showFilterPanel || m_state->currentFilter().hasActiveFilters();
    if (m_filterButton->isHidden() == shown)
        m_filterButton->setVisible(shown);
}

bool ChatScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeFilterButton();
    return QWidget::eventFilter(watched, event);
}

void ChatScreen::keyPressEvent(QKeyEvent *event)
{
    // Escape that no control inside the screen took closes the filter panel, as its close
    // icon does; a dialog or menu over the screen takes its own Escape first.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_showFilterPanel
        && !ModalDialog::topDialog(window())) {
        event->accept();
        m_filterPanel->discardAndClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ChatScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeFilterButton();
}

void ChatScreen::buildPreviews()
{
    // Pictures are decoded at twice their tile's box, on workers.
    m_images = new PreviewImages(
        [](const QSize &picture) { return (FilePreviewDelegate::imageTileBox(QSizeF(picture)) * 2).toSize(); }, this);
    m_images->setFileStates(&m_state->fileStates());
    m_images->setTileSize(&FilePreviewDelegate::imageTileSize);
    m_previews = new FilePreviewDelegate(m_list, m_state, m_images);
    m_list->setBubbleDelegate(m_previews);
    QPointer<MessageListView> list(m_list);
    auto repaint = [list]() {
        if (list)
            list->viewport()->update();
    };
    // A picture that arrived repaints the rows showing it, not the whole list.
    connect(m_images, &PreviewImages::ready, this, [this](const QString &path) {
        for (const QRect &rect : m_previews->rowsShowing(path))
            m_list->viewport()->update(rect);
    });
    connect(m_state, &ChatScreenState::filePreviewChanged, this, repaint);
    // Rings and the elapsed minutes move while they are on screen: their own rects are
    // repainted, nothing else, and the timer stops when none is left on screen.
    auto *animation = new QTimer(this);
    animation->setInterval(50);
    connect(m_previews, &FilePreviewDelegate::animationShown, animation, [animation]() {
        if (!animation->isActive())
            animation->start();
    });
    connect(animation, &QTimer::timeout, this, [this, animation]() {
        const QList<QRect> rects = m_previews->animatedRects();
        if (rects.isEmpty()) {
            animation->stop();
            return;
        }
        for (const QRect &rect : rects)
            m_list->viewport()->update(rect);
    });

    connect(m_list, &MessageListView::fileActionRequested, this, &ChatScreen::runFileAction);
    connect(m_list, &MessageListView::fileContextMenuRequested, this, &ChatScreen::showFileMenu);
    connect(m_state, &ChatScreenState::mediaViewerRequested, this,
            [this](const ChatMessageList &media, int start) { MediaViewer::open(this, media, start); });
}

std::optional<ChatMessageRecord> ChatScreen::recordOf(const QString &messageId) const
{
    const int index = m_state->indexOfMessage(messageId);
    if (index < 0)
        return std::nullopt;
    return m_state->messages().at(index);
}

void ChatScreen::triggerFileDownload(const ChatMessageRecord &record)
{
    m_state->downloads().triggerFileDownload(record);
}

void ChatScreen::runFileAction(const QString &messageId, const QString &action)
{
    const std::optional<ChatMessageRecord> found = recordOf(messageId);
    if (!found)
        return;
    const ChatMessageRecord &record = *found;
    const QString fileUrl = record.value(MessageKeys::fileUrl).toString();
    if (action == QLatin1String("open")) {
        const std::optional<FilePreviewChoice> choice = m_previews->shownChoice(messageId);
        const QString path = choice && choice->kind == FilePreviewKind::present
                                 ? choice->path
                                 : MediaViewer::getMediaFilePath(record).value_or(QString());
        m_state->openFile(path, fileUrl, record.value(MessageKeys::fileType).toString(), messageId);
    } else if (action == QLatin1String("loadingDialog")) {
        showLoadingDialog(record);
    } else if (action == QLatin1String("triggerDownload")) {
        triggerFileDownload(record);
    } else if (action == QLatin1String("forceRetry")) {
        m_state->downloads().forceRetryDownload(record);
    } else if (action == QLatin1String("retry")) {
        m_state->downloads().manualRetryDownload(record);
    } else if (action == QLatin1String("details")) {
        showDownloadErrorDetails(record);
    } else if (action == QLatin1String("notFoundRetry")) {
        if (fileUrl.isEmpty()) {
            NoticeOptions options;
            options.text = QStringLiteral("文件信息缺失，无法重新下载");
            options.tone = NoticeTone::warning;
            options.actionLabel = QStringLiteral("刷新");
            QPointer<MessageListView> list(m_list);
            options.action = [list]() {
                if (list)
                    list->viewport()->update();
            };
            FloatingNotice::show(this, options);
            return;
        }
        // A fresh record for the address; it keeps the file's own name and extension, so
        // the copy lands under the name the conversation shows.
        const QString name = record.value(MessageKeys::fileName).toString();
        triggerFileDownload(ChatMessageRecord{
            {MessageKeys::id, QStringLiteral("retry_") + QString::number(QDateTime::currentMSecsSinceEpoch())},
            {MessageKeys::fileUrl, fileUrl},
            {MessageKeys::fileName, name.isEmpty() ? QStringLiteral("unknown_file") : name}});
    } else if (action == QLatin1String("cancelUpload") || action == QLatin1String("cancelDownload")) {
        // The panel's close button asks first, as every cancel does.
        cancelTransfer(messageId, action == QLatin1String("cancelUpload"));
    }
}

void ChatScreen::showLoadingDialog(const ChatMessageRecord &record)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *dialog = new ModalDialog(this);
    dialog->setTitle(l10n.fileLoading());
    dialog->setMessage(l10n.fileLoadingContent());
    dialog->addButton(l10n.continueWaiting(), QStringLiteral("textGrey"), [dialog]() { dialog->done(); });
    QPointer<ChatScreen> self(this);
    dialog->addButton(l10n.redownload(), QStringLiteral("raised"), [dialog, self, record]() {
        dialog->done();
        if (self)
            self->triggerFileDownload(record);
    });
    dialog->open();
}

void ChatScreen::showFileMenu(const QString &messageId, const QPoint &globalPosition)
{
    const std::optional<FilePreviewChoice> choice = m_previews->shownChoice(messageId);
    const std::optional<ChatMessageRecord> record = recordOf(messageId);
    if (!choice || choice->kind != FilePreviewKind::present || !record)
        return;
    const QString path = choice->path;
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QString &entry : ChatScreenState::fileContextMenuEntries(path)) {
        if (entry == QStringLiteral("复制文件"))
            menu->addAction(entry, this, [this, path]() { m_state->copyFileToClipboard(path); });
        else if (entry == QStringLiteral("打开文件位置"))
            menu->addAction(entry, this, [this, path]() { m_state->openFileLocation(path); });
        else
            menu->addAction(entry, this, [this, item = *record]() { m_actions->deleteSingleMessage(item); });
    }
    menu->popup(globalPosition);
}
