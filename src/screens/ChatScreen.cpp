#include "screens/ChatScreen.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/Icons.h"
#include "utils/TimeUtils.h"
#include "widgets/CenteredPlaceholder.h"
#include "widgets/FloatingNotice.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

NoticeTone toneOf(ChatNotice::Kind kind)
{
    switch (kind) {
    case ChatNotice::Kind::error: return NoticeTone::error;
    case ChatNotice::Kind::warning: return NoticeTone::warning;
    case ChatNotice::Kind::success: return NoticeTone::success;
    case ChatNotice::Kind::info: return NoticeTone::info;
    case ChatNotice::Kind::plain: break;
    }
    return NoticeTone::plain;
}

QToolButton *tileButton(const QString &icon, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setFixedSize(32, 32);
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("iconName", icon);
    return button;
}

// The local files of a drop, in order.
QStringList droppedPaths(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

} // namespace

ChatInputField::ChatInputField(QWidget *parent) : QPlainTextEdit(parent)
{
    // Files dropped on the field belong to the screen's strip, not into the text.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont font = this->font();
    font.setPixelSize(13);
    setFont(font);
    // One to four visible lines: the field grows with its text, then scrolls.
    connect(document(), &QTextDocument::contentsChanged, this, [this]() { updateGeometry(); });
}

QSize ChatInputField::sizeHint() const
{
    const int lineHeight = fontMetrics().lineSpacing();
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, 4);
    const QMargins margins = contentsMargins();
    const int height = lines * lineHeight + int(document()->documentMargin() * 2) + margins.top() + margins.bottom();
    return {QPlainTextEdit::sizeHint().width(), height};
}

void ChatInputField::keyPressEvent(QKeyEvent *event)
{
    // The keypad's Enter is another key and a held key's repeats do not send.
    if (event->key() == Qt::Key_Return && !event->isAutoRepeat() && !(event->modifiers() & Qt::ShiftModifier)) {
        Q_EMIT sendRequested();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier)
        && !(event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier))) {
        Q_EMIT pasteRequested();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

ChatScreen::ChatScreen(ConversationRecord conversation, QWidget *parent)
    : ChatScreen(new ChatScreenState(std::move(conversation)), parent)
{
}

ChatScreen::ChatScreen(ChatScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    m_state->setParent(this);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    build();
    bindState();
    m_state->initState();
}

ChatScreen::~ChatScreen()
{
    // The state's timers and subscriptions end with the screen, before its widgets go.
    m_state->dispose();
}

QWidget *ChatScreen::messageList() const
{
    return m_list;
}

void ChatScreen::build()
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, AppColors::color(AppColors::fieldFill));
    setPalette(palette);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_listArea = new QStackedWidget(this);
    m_emptyState = buildEmptyState();
    m_listArea->addWidget(m_emptyState);

    auto *listPage = new QWidget(m_listArea);
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(16, 8, 16, 8);
    m_list = new QListWidget(listPage);
    m_list->setObjectName(QStringLiteral("messageList"));
    m_list->setAccessibleName(QStringLiteral("messages"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWordWrap(true);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setAcceptDrops(false);
    m_list->viewport()->setAcceptDrops(false);
    listLayout->addWidget(m_list);
    m_listArea->addWidget(listPage);
    layout->addWidget(m_listArea, 1);
    layout->addWidget(buildInputArea());
}

QWidget *ChatScreen::buildEmptyState()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    QWidget *page = buildCenteredPlaceholder(this, QStringLiteral("message"), 80, l10n.startConversation(),
                                             l10n.sendMessageOrFileToStart());
    page->setObjectName(QStringLiteral("emptyState"));
    return page;
}

QWidget *ChatScreen::buildInputArea()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    auto *area = new QFrame(this);
    area->setObjectName(QStringLiteral("inputArea"));
    area->setStyleSheet(QStringLiteral("QFrame#inputArea { background: white; border-top: 1px solid %1; }")
                            .arg(AppColors::css(AppColors::border)));
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(6);

    m_strip = new QFrame(area);
    m_strip->setObjectName(QStringLiteral("pendingStrip"));
    m_strip->setStyleSheet(QStringLiteral("QFrame#pendingStrip { background: %1; border: 1px solid %2; border-radius: 8px; }")
                               .arg(AppColors::css(AppColors::fieldFill), AppColors::css(AppColors::border)));
    auto *stripColumn = new QVBoxLayout(m_strip);
    stripColumn->setContentsMargins(8, 6, 8, 6);
    auto *header = new QHBoxLayout;
    m_stripTitle = new QLabel(m_strip);
    header->addWidget(m_stripTitle, 1);
    auto *clear = new QToolButton(m_strip);
    clear->setIcon(Icons::icon(QStringLiteral("close"), AppColors::color(AppColors::textSecondary)));
    clear->setToolTip(QStringLiteral("清空"));
    clear->setAccessibleName(QStringLiteral("清空"));
    connect(clear, &QToolButton::clicked, this, [this]() { m_state->clearFilePreview(); });
    header->addWidget(clear);
    stripColumn->addLayout(header);
    m_stripItems = new QHBoxLayout;
    m_stripItems->setSpacing(6);
    stripColumn->addLayout(m_stripItems);
    m_strip->hide();
    column->addWidget(m_strip);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    m_attachButton = tileButton(QStringLiteral("add"), l10n.selectFileType(), area);
    m_attachButton->setIcon(Icons::icon(QStringLiteral("add"), AppColors::color(AppColors::textSecondary)));
    m_attachButton->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 8px; }")
                                      .arg(AppColors::css(AppColors::lightGrey)));
    connect(m_attachButton, &QToolButton::clicked, this, &ChatScreen::chooseFiles);
    row->addWidget(m_attachButton, 0, Qt::AlignBottom);

    m_input = new ChatInputField(area);
    m_input->setObjectName(QStringLiteral("messageInput"));
    m_input->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border-radius: 8px; padding: 2px 6px; }")
                               .arg(AppColors::css(AppColors::lightGrey)));
    m_input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_input, 1);

    m_sendButton = tileButton(QStringLiteral("send"), QStringLiteral("发送"), area);
    row->addWidget(m_sendButton, 0, Qt::AlignBottom);
    column->addLayout(row);

    connect(m_input, &QPlainTextEdit::textChanged, this, [this]() {
        if (!m_settingText)
            m_state->setMessageText(m_input->toPlainText());
    });
    connect(m_input, &ChatInputField::sendRequested, this, [this]() { m_state->sendMessageWithFiles(); });
    connect(m_input, &ChatInputField::pasteRequested, this, [this]() { m_state->handlePasteFiles(); });
    connect(m_sendButton, &QToolButton::clicked, this, [this]() { m_state->sendMessageWithFiles(); });
    refreshHint();
    refreshSendButton();
    return area;
}

void ChatScreen::bindState()
{
    connect(m_state, &ChatScreenState::messagesReset, this, &ChatScreen::refreshList);
    connect(m_state, &ChatScreenState::messagesAppended, this, &ChatScreen::refreshList);
    connect(m_state, &ChatScreenState::messageChanged, this, &ChatScreen::refreshList);
    connect(m_state, &ChatScreenState::messageRemoved, this, &ChatScreen::refreshList);
    connect(m_state, &ChatScreenState::pendingFilesChanged, this, [this]() {
        refreshStrip();
        refreshHint();
    });
    connect(m_state, &ChatScreenState::hasTextChanged, this, &ChatScreen::refreshSendButton);
    connect(m_state, &ChatScreenState::messageTextChanged, this, [this](const QString &text) {
        if (m_input->toPlainText() == text)
            return;
        m_settingText = true;
        m_input->setPlainText(text);
        m_input->moveCursor(QTextCursor::End);
        m_settingText = false;
    });
    connect(m_state, &ChatScreenState::notice, this, &ChatScreen::showNotice);
    connect(m_state, &ChatScreenState::scrollToEndRequested, this, [this]() {
        if (QScrollBar *bar = m_list->verticalScrollBar())
            bar->setValue(bar->maximum());
    });
    QPointer<QListWidget> list(m_list);
    m_state->setScrollMetricsSource([list]() -> std::optional<ChatScrollMetrics> {
        if (!list || !list->isVisible())
            return std::nullopt;
        const QScrollBar *bar = list->verticalScrollBar();
        return ChatScrollMetrics{double(bar->value()), double(bar->maximum())};
    });
    refreshList();
}

void ChatScreen::refreshList()
{
    const ChatMessageList &messages = m_state->displayMessages();
    m_listArea->setCurrentIndex(messages.isEmpty() ? 0 : 1);
    m_list->setUpdatesEnabled(false);
    m_list->clear();
    for (const ChatMessageRecord &record : messages) {
        QString text = record.value(QStringLiteral("text")).toString();
        const QString fileName = record.value(QStringLiteral("fileName")).toString();
        if (!fileName.isEmpty())
            text = (text.isEmpty() ? QString() : text + QLatin1Char('\n')) + QStringLiteral("📎 ") + fileName;
        const QString status = record.value(QStringLiteral("status")).toString();
        const QString time = TimeUtils::formatChatDateTime(record.value(QStringLiteral("timestamp")));
        auto *item = new QListWidgetItem(text + QStringLiteral("\n") + time
                                         + (status == QLatin1String("failed") ? QStringLiteral("  ⚠ ") + status : QString()));
        const bool mine = record.value(QStringLiteral("isMe")) == QJsonValue(true);
        item->setTextAlignment(mine ? Qt::AlignRight : Qt::AlignLeft);
        item->setData(Qt::UserRole, record.value(QStringLiteral("id")).toVariant());
        m_list->addItem(item);
    }
    m_list->setUpdatesEnabled(true);
}

void ChatScreen::refreshStrip()
{
    const QList<PendingFileEntry> &files = m_state->pendingFiles();
    m_strip->setVisible(m_state->isStripShown());
    m_stripTitle->setText(QStringLiteral("待发送文件 (") + QString::number(files.size()) + QLatin1Char(')'));
    while (QLayoutItem *item = m_stripItems->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PendingFileEntry &entry : files) {
        auto *chip = new QToolButton(m_strip);
        const QString name = entry.value(QStringLiteral("name")).toString();
        chip->setText(name + QStringLiteral("  ✕"));
        chip->setToolTip(name);
        chip->setAccessibleName(name);
        const QString id = entry.value(QStringLiteral("id")).toString();
        connect(chip, &QToolButton::clicked, this, [this, id]() { m_state->removeFileFromPreview(id); });
        m_stripItems->addWidget(chip);
    }
    m_stripItems->addStretch(1);
}

void ChatScreen::refreshSendButton()
{
    const bool active = m_state->hasText();
    m_sendButton->setIcon(Icons::icon(QStringLiteral("send"), active ? QColor(Qt::white)
                                                                    : AppColors::color(AppColors::textSecondary)));
    m_sendButton->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 8px; }")
                                    .arg(AppColors::css(active ? AppColors::brand : AppColors::lightGrey)));
}

void ChatScreen::refreshHint()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const QString hint = m_state->pendingFiles().isEmpty() ? l10n.inputMessageHintDesktop() : l10n.addDescriptionText();
    m_input->setPlaceholderText(hint);
    m_input->setAccessibleName(hint);
}

void ChatScreen::showNotice(const ChatNotice &notice)
{
    NoticeOptions options;
    options.text = notice.text;
    options.tone = toneOf(notice.kind);
    options.durationMs = notice.durationMs;
    options.actionLabel = notice.actionLabel;
    options.action = notice.action;
    FloatingNotice::show(this, options);
}

void ChatScreen::chooseFiles()
{
    const QStringList paths = QFileDialog::getOpenFileNames(this, AppLocalizations::current().selectFileType());
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.size() > ChatScreenState::maxFileBytes) {
            FloatingNotice::show(this, AppLocalizations::current().fileTooLarge(
                                           info.fileName(), QString::number(double(info.size()) / 1048576.0, 'f', 1)),
                                 NoticeTone::warning);
            continue;
        }
        m_state->sendFileMessage(path, info.fileName(), ChatScreenState::getFileType(info.fileName()));
    }
}

void ChatScreen::keyPressEvent(QKeyEvent *event)
{
    // Reached only by keys the focused field declined: the screen's paste appends text.
    if (event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier)) {
        m_state->handleClipboardPaste();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ChatScreen::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ChatScreen::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ChatScreen::dropEvent(QDropEvent *event)
{
    const QStringList paths = droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    m_state->handleDroppedFiles(paths);
}

void ChatScreen::mousePressEvent(QMouseEvent *event)
{
    // A tap that no row claims takes the focus away from the field.
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    QWidget::mousePressEvent(event);
}
