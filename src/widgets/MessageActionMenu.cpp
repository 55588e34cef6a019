/*
 * Shows the menu and the yes-or-no dialogs of a chat message, and builds the set of callbacks
 * through which the message actions reach the desktop. The menu runs inside a modal bottom sheet:
 * a tapped row writes its action into a slot shared with the waiting coroutine and then closes the
 * sheet, after which the coroutine reads the slot. The two dialogs work alike, except that the
 * pressed button's answer travels back as the dialog's own result. Widgets that may vanish during
 * a wait are held through QPointer and checked before use.
 */
#include "widgets/MessageActionMenu.h"

#include "l10n/AppLocalizations.h"
#include "platform/FileOpener.h"
#include "services/LocalStorageService.h"
#include "widgets/ShareSheet.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "widgets/ModalDialog.h"
#include "widgets/OptionSheet.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace {

// Holds the sheet opened last. The QPointer turns null once that sheet is destroyed, so a reader
// gets null and not a dangling pointer; it is also null before the first menu opens.
QPointer<BottomSheet> &shownSheet()
{
    static QPointer<BottomSheet> sheet;
    return sheet;
}

} // namespace

// Builds the rows once from the record's entries. Icons, labels and colours are fixed here, so a
// changed record or language needs a new menu.
MessageActionMenu::MessageActionMenu(ChatMessageRecord message, std::function<void(MessageAction)> onActionSelected,
                                     QWidget *parent)
    : QWidget(parent), m_message(std::move(message)), m_onActionSelected(std::move(onActionSelected))
{
    setObjectName(QStringLiteral("messageActionMenu"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("messageActionCard"));
    AppTheme::setStyle(card, {.background = AppColors::color(AppColors::white), .radius = 12});
    auto *shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 2);
    // An alpha of 26 out of 255 is about 10 % black.
    shadow->setColor(QColor(0, 0, 0, 26));
    card->setGraphicsEffect(shadow);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    layout->addWidget(buildGrabHandle(card));

    QList<SheetOption> options;
    for (const MessageAction action : ChatMessageActions::menuEntries(m_message)) {
        // The action is captured by value because the loop variable is gone by the time a row is
        // tapped.
        options.append({iconName(action), label(action), color(action), [this, action]() {
                            // Calling an empty std::function throws, so a menu built without a
                            // handler ignores the tap.
                            if (m_onActionSelected)
                                m_onActionSelected(action);
                        }});
    }
    layout->addWidget(new OptionList(options, card));
    outer->addWidget(card);
}

QString MessageActionMenu::iconName(MessageAction action)
{
    // There is no default case, which lets a compiler with switch warnings point at an action
    // added later; such a value would fall through to the empty string.
    switch (action) {
    case MessageAction::copy:
        return QStringLiteral("content_copy");
    case MessageAction::shareToSystem:
        return QStringLiteral("share");
    case MessageAction::openFileLocation:
        return QStringLiteral("folder_open");
    case MessageAction::delete_:
        return QStringLiteral("delete");
    }
    return {};
}

QString MessageActionMenu::label(MessageAction action)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    switch (action) {
    case MessageAction::copy:
        return l10n.actionCopy();
    case MessageAction::shareToSystem:
        return l10n.share();
    case MessageAction::openFileLocation:
        return l10n.openFileLocation();
    case MessageAction::delete_:
        return l10n.delete_();
    }
    return {};
}

// A value outside the four cases gives an invalid QColor.
QColor MessageActionMenu::color(MessageAction action)
{
    switch (action) {
    case MessageAction::copy:
        return AppColors::color(AppColors::darkGrey);
    case MessageAction::shareToSystem:
        return QColor(AppColors::green);
    case MessageAction::openFileLocation:
        return QColor(AppColors::blue);
    case MessageAction::delete_:
        return QColor(AppColors::red);
    }
    return {};
}

// Without a context it answers none at once and opens nothing.
QCoro::Task<std::optional<MessageAction>> showMessageActionMenu(QWidget *context, ChatMessageRecord message)
{
    if (!context)
        co_return std::nullopt;
    auto *sheet = new BottomSheet(context);
    shownSheet() = sheet;
    QPointer<BottomSheet> guard(sheet);
    // Starts empty, so a sheet closed without a tap answers none. It is shared because the tap
    // handler and this coroutine both need it, and it stays readable even if the sheet has been
    // destroyed.
    auto chosen = std::make_shared<std::optional<MessageAction>>();
    // The sheet's own card is plain; the menu draws the card the design gives.
    AppTheme::setStyle(sheet->card(), {.background = Qt::transparent});
    sheet->card()->setGraphicsEffect(nullptr);
    // The choice must be stored before done() is called, since closing the sheet lets the
    // coroutine go on and read it.
    sheet->setContent(new MessageActionMenu(message, [guard, chosen](MessageAction action) {
        *chosen = action;
        if (guard)
            guard->done(true);
    }));
    auto waiting = sheet->exec();
    // The sheet's own result is dropped; the answer comes from the slot.
    co_await waiting;
    const std::optional<MessageAction> answer = *chosen;
    co_return answer;
}

BottomSheet *lastMessageActionSheet()
{
    return shownSheet();
}

// Answers false at once when the context is already gone.
QCoro::Task<bool> showConfirmDialog(QPointer<QWidget> context, ChatMessageActions::ConfirmRequest request)
{
    if (!context)
        co_return false;
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(request.title);
    dialog->setMessage(request.content);
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(AppLocalizations::current().cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done(false);
    });
    QPushButton *confirm = dialog->addButton(request.confirmLabel, QStringLiteral("text"), [guard]() {
        if (guard)
            guard->done(true);
    });
    // Changes the colour alone; the order of the buttons and their answers stay the same.
    if (request.isDestructive)
        AppTheme::setStyle(confirm, {.text = AppColors::color(AppColors::destructive)});
    auto asking = dialog->exec();
    const QVariant answer = co_await asking;
    // An empty QVariant converts to false, so a dialog closed without an answer counts as a
    // refusal.
    co_return answer.toBool();
}

// Unlike showConfirmDialog, both buttons have the same "text" look and neither is recoloured.
QCoro::Task<bool> showLocalDeleteDialog(QPointer<QWidget> context)
{
    if (!context)
        co_return false;
    const AppLocalizations &l10n = AppLocalizations::current();
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(l10n.deleteMessageTitle());
    dialog->setMessage(l10n.deleteMessageConfirm());
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.cancel(), QStringLiteral("text"), [guard]() {
        if (guard)
            guard->done(false);
    });
    dialog->addButton(l10n.delete_(), QStringLiteral("text"), [guard]() {
        if (guard)
            guard->done(true);
    });
    auto asking = dialog->exec();
    const QVariant answer = co_await asking;
    co_return answer.toBool();
}

// The context and the screen are held weakly, so the backend may outlive them: confirmations then
// answer false and downloads answer none.
ChatMessageActions::Backend desktopMessageActionsBackend(QWidget *context, ChatScreenState *state)
{
    QPointer<QWidget> guard(context);
    QPointer<ChatScreenState> screenState(state);
    ChatMessageActions::Backend backend;
    backend.copyText = [](QString text) -> QCoro::Task<bool> {
        // The service is a local of the coroutine, so it lives until the copy has finished.
        MessageActionsService service;
        auto copying = service.copyMessageText(text);
        const bool copied = co_await copying;
        co_return copied;
    };
    backend.deleteOnServer = [](QString messageId) -> QCoro::Task<ActionResult> {
        MessageActionsService service;
        auto deleting = service.deleteMessage(messageId);
        const ActionResult result = co_await deleting;
        co_return result;
    };
    // The lambda is no coroutine itself: it hands its QPointer by value to one, which keeps its
    // own copy during the wait.
    backend.confirm = [guard](ChatMessageActions::ConfirmRequest request) { return showConfirmDialog(guard, request); };
    backend.confirmLocalDelete = [guard]() { return showLocalDeleteDialog(guard); };
    backend.shareText = [guard](QString text, QString subject) { return ShareSheet::shareText(guard, text, subject); };
    backend.shareFiles = [guard](QStringList files, QString subject, QString text) {
        return ShareSheet::shareFiles(guard, files, subject, text);
    };
    backend.openFolder = [](QString path) { return FileOpener::instance().openFileLocation(path); };
    backend.getFileFromCache = [](QString address) {
        return LocalStorageService::instance().getFileFromCache(address);
    };
    // Through the screen's download queue, so a file already on its way is not fetched twice.
    backend.downloadFileForSaving = [screenState](QString address,
                                                  QString fileName) -> QCoro::Task<std::optional<QString>> {
        // The capture is read before the wait and not after it, because captures belong to the
        // lambda object and not to the coroutine's frame. Keep that order when adding steps.
        if (!screenState)
            co_return std::nullopt;
        auto downloading = screenState->downloads().downloadFileForSaving(address, fileName);
        const std::optional<QString> path = co_await downloading;
        co_return path;
    };
    return backend;
}
