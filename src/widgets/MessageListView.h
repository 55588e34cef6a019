#pragma once

#include "models/MessageListModel.h"
#include "widgets/LiveAnnouncer.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QAbstractItemView>
#include <QPointer>
#include <QStyleOptionViewItem>
#include <QTimer>

#include <optional>
#include <functional>
#include <vector>

class MessageBubbleDelegate;

// The conversation area: the scrolling list of message rows over a MessageListModel,
// painted by MessageBubbleDelegate, with 16 pixels of margin at the sides and 8 above
// and below the rows; the placeholder (buildEmptyState) stands in for it while the
// model has no rows. The list keeps the row under the top edge in place when rows
// above it change height, so a message measured late or inserted earlier never makes
// the reading position jump.
//
// What the user does on a row is reported by id (the text form of the record's "id"):
// the text's context menu (right-click or long press on the text) offers "Open File
// Location" for a file message and "Delete"; a long press elsewhere on the row asks for
// the message action menu; a click on the file part activates the file and its
// right-click asks for the file menu. A click anywhere else takes the keyboard focus
// away from the input field.
//
// From the keyboard the list is one Tab stop: the arrow keys move between messages (the
// current one wears the focus ring around its bubble), Home and End go to the first and
// the last, Enter opens a message's file, and the context menu key or Shift+F10 asks
// for the current message's action menu. Screen readers read it as a list of its
// messages (MessageListAccessible); a message that arrives is announced (LiveAnnouncer).
//
// The rows are laid out by the view itself, one column of heights with their running
// tops: a new message, a removal or a row whose height changed costs the rows after it
// (a few additions each), not a pass over the whole conversation asking every row its
// size. A reset or a new width lays every row out again, but asks the delegate only
// for the rows on screen: the others stand at a placeholder height until they scroll
// into view or the list is idle, when their estimates come in a few milliseconds at a
// time from the end upwards, the reading position held in place.
class MessageListView : public QAbstractItemView
{
    Q_OBJECT
public:
    static constexpr int sideMargin = 16;
    static constexpr int verticalPadding = 8;
    static constexpr int longPressMs = 500;
    static constexpr int spinnerFrameMs = 50;
    static constexpr int firstEstimateDelayMs = 20;

    explicit MessageListView(QWidget *parent = nullptr);
    ~MessageListView() override;

    void setMessageModel(MessageListModel *model);
    MessageListModel *messageModel() const { return m_model; }
    MessageBubbleDelegate *bubbleDelegate() const { return m_delegate; }
    // The file-preview slot: a delegate that draws richer file parts (owned by the view).
    void setBubbleDelegate(MessageBubbleDelegate *delegate);

    // The placeholder of an empty conversation: a tinted tile with a chat-bubble icon,
    // startConversation and, smaller, sendMessageOrFileToStart, centred.
    static QWidget *buildEmptyState(QWidget *parent);
    // This list's placeholder, made the first time it is shown or asked for.
    QWidget *emptyState();
    // The placeholder if it has been made (null before), without making it.
    QWidget *builtEmptyState() const { return m_emptyState; }
    // While the conversation's first load runs the list stays plain: an empty model says
    // nothing yet, so the placeholder waits until the load has answered.
    void setLoadPending(bool pending);

    // Room kept above the rows (beyond the padding) for a control over the list's top
    // edge, so that no row ever passes beneath it.
    void setTopInset(int pixels);

    // Jumps to the last row; answers whether the list is now at its end.
    bool scrollToEnd();
    // The rows of the next reset are laid out at the list's end, not its top: a list that
    // shows nothing yet opens at its newest row. No reading position is kept by it.
    void startAtEndOnNextReset();
    // Runs a layout that is due now instead of at the next turn of the event loop.
    void layoutNow();
    bool isAtEnd() const;
    // The scroll position and the largest one it can take, in pixels.
    int scrollOffset() const;
    int maxScrollOffset() const;

    // The row key (id text, or "msg_" + row) at a point of the viewport; empty for none.
    QString rowKeyAt(const QPoint &viewportPosition) const;

    // Who sent a message of another device, by its "sourceDeviceId" (empty: unknown).
    void setSenderNames(std::function<QString(const QString &deviceId)> lookup) { m_senderNames = std::move(lookup); }
    // What a sighted reader sees of a row, as one text (MessageListAccessible's names).
    QString rowDescription(const QModelIndex &index) const;
    // The delivery state a reader hears of one of this device's messages ("failed",
    // "sending", ...), empty for a sent one and for others' messages.
    static QString deliveryStateText(const QModelIndex &index);
    // The current message's action menu (the context menu key, Shift+F10, a reader).
    void openMessageMenu(const QModelIndex &index);
    // The announcer of arrivals. It lives beside the list (a child of the list's parent
    // while it has one), so that the list's accessible children are its rows alone.
    LiveAnnouncer *announcer() const { return m_announcer; }

    // The part of a message's text selected with the pointer (a press in the text, then
    // a drag); Ctrl+C puts it on the clipboard. A press elsewhere ends the selection.
    QString selectedText() const;
    bool copySelectedText();
    void clearTextSelection();

    // Measures the rows on screen exactly and lays the list out again when one of them
    // was estimated wrongly, keeping the reading position. The view does this itself
    // after painting; a caller that needs exact geometry at once (a benchmark, a test)
    // may run it.
    void settleVisibleRows();

    void doItemsLayout() override;
    // How many layouts of the whole list ran (each costs a pass over every row).
    int layoutCount() const { return m_layoutCount; }

    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    // Rows still at the placeholder height, waiting for their estimate.
    int placeholderRows() const;
    QModelIndex indexAt(const QPoint &point) const override;
    void reset() override;

Q_SIGNALS:
    void openFileLocationRequested(const QString &messageId);
    void deleteMessageRequested(const QString &messageId);
    // A long press on the row outside its text and file: the message action menu.
    void actionMenuRequested(const QString &messageId, bool isMe, const QPoint &globalPosition);
    void fileActivated(const QString &messageId);
    // A click on one of the file part's own buttons (retry, details, cancel...), named by
    // the delegate's fileActionAt.
    void fileActionRequested(const QString &messageId, const QString &action);
    void fileContextMenuRequested(const QString &messageId, const QPoint &globalPosition);
    // A click on a link in a message's text (for the link recognition to fill).
    void linkActivated(const QString &messageId, const QString &address);

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &) const override { return false; }
    void setSelection(const QRect &, QItemSelectionModel::SelectionFlags) override { }
    QRegion visualRegionForSelection(const QItemSelection &) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;

private:
    void updateEmptyState();
    void onRowHeightCorrected(int row);
    void applyHeightCorrections();
    void onRowsRemoved(const QModelIndex &parent, int start, int end);
    void showTextMenu(const QModelIndex &index, const QPoint &globalPosition);
    void onLongPress();
    void updateSpinners();
    void updateFocusPolicy();
    // The message the keyboard starts from: the lowest one on screen.
    QModelIndex lowestRowOnScreen() const;
    void moveCurrentTo(int row);
    void paintCurrentRing(QPainter *painter);
    void announceArrivals(int start, int end);
    QModelIndex indexAtViewport(const QPoint &position) const;

    // The layout: every row's height and, from them, its top (tops has one more entry,
    // the total). Tops are valid up to row m_validTops; what follows is summed on demand.
    int rowHeightOf(int row) const;
    void measureAllRows();
    void ensureTops() const;
    qint64 topOf(int row) const;
    qint64 contentHeight() const;
    int rowAtContentY(qint64 y) const;
    void invalidateTopsFrom(int row);
    bool layoutPending() const { return m_needsFullLayout; }
    // Measures exactly the rows on screen that are not yet, keeping the reading position;
    // answers whether any of them moved (the caller repaints).
    bool measureRowsOnScreen();
    // Measures exactly the rows within a page above and below row.
    void measureRowsAround(int row);
    // The row's exact height when the delegate asks for one; answers whether it changed.
    bool measureExactly(int row);
    // One slice of the idle estimates of the rows at the placeholder height.
    void estimateWaitingRows();

    // The reading position to keep across a change: the row under the top edge and how
    // far into it the edge lies, or the end.
    struct Anchor
    {
        int row = -1;
        qint64 within = 0;
        bool atEnd = false;
    };
    Anchor currentAnchor(bool keepEnd) const;
    void restoreAnchor(const Anchor &anchor);
    // A reset replaces every row, so the reading position is kept by the rows' keys: the
    // row under the top edge, then the rows after it (should that one be gone), how far
    // into the first the edge lies, or the end. Noted before the model resets, taken up
    // by the layout that follows; a second reset before that layout keeps the first note.
    struct KeyedAnchor
    {
        QStringList keys;
        qint64 within = 0;
        bool atEnd = false;
    };
    void noteAnchorBeforeReset();
    Anchor resolveKeyedAnchor(const KeyedAnchor &anchor) const;
    // After rows moved: the scroll range, the reading position, a repaint.
    void showChangedLayout(const Anchor &anchor);
    // Rows from changedFrom on changed height: the scroll range follows and the reading
    // position is held, leaving what is painted where it is.
    void holdReadingPosition(int changedFrom, const Anchor &anchor);
    void layoutAllLater();

    QPointer<MessageListModel> m_model;
    MessageBubbleDelegate *m_delegate = nullptr;
    QWidget *m_emptyState = nullptr;
    bool m_loadPending = false;
    QTimer m_correctionTimer;
    QTimer m_estimateTimer;
    // Rows before this one may still be at the placeholder height; the idle estimates
    // walk it up to the first row.
    int m_estimateCursor = 0;
    // The offset changes with the rows (the reading position held): what is painted
    // stays right, so a scroll of the pixels would be wrong.
    bool m_keepPixels = false;
    QTimer m_longPressTimer;
    QBasicTimer m_spinnerTimer;
    QElapsedTimer m_spinnerClock;
    QPoint m_pressPosition;
    QPersistentModelIndex m_pressIndex;
    bool m_longPressFired = false;
    // The text being selected: its row and where the press put the selection's anchor.
    QPersistentModelIndex m_selectionIndex;
    int m_selectionAnchor = -1;
    bool m_selecting = false;
    int m_laidOutBubbleWidth = -1;
    int m_layoutCount = 0;
    QStyleOptionViewItem m_rowOption;
    std::vector<int> m_heights;
    mutable std::vector<qint64> m_tops;
    mutable int m_validTops = 0;
    bool m_needsFullLayout = true;
    int m_firstCorrectedRow = -1;
    std::optional<KeyedAnchor> m_resetAnchor;
    std::function<QString(const QString &)> m_senderNames;
    QPointer<LiveAnnouncer> m_announcer;
};
