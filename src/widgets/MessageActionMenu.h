#pragma once

#include "models/ChatMessageActions.h"

#include <QColor>
#include <QPointer>
#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class BottomSheet;

// The menu of one message: a white card with 12 px corners and a light shadow, a grab
// handle, then the entries that the record offers (ChatMessageActions::menuEntries),
// each a full-width row of icon and label in the entry's colour. A tap reports the
// entry's action; the menu keeps no state.
class MessageActionMenu : public QWidget
{
    Q_OBJECT
public:
    MessageActionMenu(ChatMessageRecord message, std::function<void(MessageAction)> onActionSelected,
                      QWidget *parent = nullptr);

    const ChatMessageRecord &message() const { return m_message; }

    static QString iconName(MessageAction action);
    static QString label(MessageAction action);
    static QColor color(MessageAction action);

private:
    ChatMessageRecord m_message;
    std::function<void(MessageAction)> m_onActionSelected;
};

// Shows the menu for the record as a modal bottom sheet over the context's window and
// answers the chosen action, or none when the sheet was dismissed.
QCoro::Task<std::optional<MessageAction>> showMessageActionMenu(QWidget *context, ChatMessageRecord message);
// The sheet of the menu that opened last (tests, screenshots).
BottomSheet *lastMessageActionSheet();

// The confirmation of a message action: the title, the content, "Cancel" first (false)
// and the confirm label (true), drawn in red (0xFFEF4444) when destructive. Any other
// way of closing answers false.
QCoro::Task<bool> showConfirmDialog(QPointer<QWidget> context, ChatMessageActions::ConfirmRequest request);
// The local delete's dialog: deleteMessageTitle, deleteMessageConfirm, "Cancel" and
// "Delete" in the normal button colour; true for "Delete".
QCoro::Task<bool> showLocalDeleteDialog(QPointer<QWidget> context);

// The desktop's side of the message actions: the clipboard and the server through
// MessageActionsService, the dialogs above, the share sheet, the file manager, the file
// cache and the screen's download queue.
ChatMessageActions::Backend desktopMessageActionsBackend(QWidget *context, ChatScreenState *state);
