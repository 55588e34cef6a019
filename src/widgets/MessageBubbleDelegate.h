#pragma once

#include <QCache>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <QTimer>

#include "widgets/MessageTextLayout.h"

class MessageListModel;
class QAbstractItemView;

// Paints one message row: the bubble on the sender's side (this device's messages on
// the right), its file part, its text, and beneath it the time with, under this
// device's messages, the delivery mark.
//
// Heights must be known for every row before the list can be laid out, yet measuring
// a text means shaping it, which costs tens of microseconds (a hundred with emoji): far
// too much for 100,000 rows at once. So a row's height is first estimated from the
// widths of its characters (TextLineEstimator: exact for a text of one line, close for
// longer ones); a row is measured exactly when it is painted (MessageTextLayout, the one
// text path of every message), and only when that differs does the list lay out again
// (MessageListView keeps the rows on screen in place). A long text is measured in
// pieces a few milliseconds at a time, its row's height corrected as they come in.
// Both numbers are kept per row in the model's layout hints, so a layout of the whole
// list reads them.
//
// The file part is a slot: fileContentSize() and paintFileContent() draw a plain file
// line (type icon, name, size) until the previews replace them.
class MessageBubbleDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // The measures of a row, in logical pixels.
    static constexpr double maxBubbleFraction = 0.75; // of the window's width
    static constexpr int textPadding = 10;
    static constexpr int filePadding = 6;
    static constexpr int fileTextGap = 6;
    static constexpr int cornerRadius = 16;
    static constexpr int senderCornerRadius = 4;
    static constexpr double borderWidth = 0.5;
    static constexpr int timeGap = 2;
    static constexpr int markGap = 3;
    static constexpr int markSize = 10;
    static constexpr int rowSpacing = 8;
    static constexpr int textPixelSize = 13;
    static constexpr double textLineHeight = 1.4; // times the text size
    static constexpr int timePixelSize = 11;
    static constexpr int maxFileWidth = 300;
    static constexpr int fileLineHeight = 56;

    // What a point in a row falls on, for the view's clicks and menus.
    enum class Area { none, row, bubble, file, text };

    struct RowGeometry
    {
        QRect bubble;
        QRect file; // empty without a file part
        QRect text; // empty without text
        QRect time; // the time line, the mark included
        QRect mark; // empty without a mark
    };

    explicit MessageBubbleDelegate(QAbstractItemView *view);
    ~MessageBubbleDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The geometry of the row shown in rowRect (measuring its text exactly).
    RowGeometry geometry(const QRect &rowRect, const QModelIndex &index) const;
    Area hitTest(const QRect &rowRect, const QModelIndex &index, const QPoint &position) const;
    // The normalised address of the link under a point of the text, or empty.
    QString linkAt(const QRect &rowRect, const QModelIndex &index, const QPoint &position) const;

    // Selecting text with the pointer: the position in the row's text (0 to its length)
    // nearest a point, a point above the text giving 0 and one below it the length; -1
    // for a row without text. The selection (the characters from start to end of the
    // row with that key) is painted beneath its text; an empty key paints none.
    int textPositionAt(const QRect &rowRect, const QModelIndex &index, const QPoint &position) const;
    void setTextSelection(const QString &rowKey, int start, int end);
    QString selectedRowKey() const { return m_selectionKey; }
    // The selected characters of the row's text, line breaks as typed ("\n").
    QString selectedText(const QModelIndex &index) const;

    // The exact height of the row at the current width, measured now and remembered;
    // answers whether it differed from what the list laid the row out with. A row
    // measured before is measured again only when forced (its record changed).
    bool measureExactly(const QModelIndex &index, bool force = false) const;
    // The widths changed (a resize): every height is estimated anew.
    void invalidateLayout() const;
    // The height a row's layout hint (MessageListModel::layoutHint) carries, estimated or
    // measured; 0 for a row not asked about yet.
    static int hintedHeight(quint32 hint);
    // Whether a layout hint carries the row's measured height (not an estimate).
    static bool isMeasuredHint(quint32 hint);
    // What a row not asked about yet stands at in the list: one line of text. The list
    // asks for the real heights of the rows it shows, and of the rest when it is idle.
    int placeholderHeight() const;
    // The angle of the upload spinners, advanced by the view while one is shown.
    void setSpinnerAngle(int degrees) { m_spinnerAngle = degrees; }

    // The maximum bubble width for the current view and window.
    int maxBubbleWidth() const;
    QFont textFont() const { return m_textFont; }

    // A bubble with its hairline border: the outline in the border colour with the body
    // over it, half a pixel in. paintBubble gives the same pixels as paintBubblePath (the
    // paths filled) from corners rendered once per look, with the straight runs filled as
    // rectangles (RoundedBox), so that painting never waits on the painter's worker threads.
    static void paintBubble(QPainter *painter, const QRect &rect, bool isMe, const QColor &border, const QColor &body);
    static void paintBubblePath(QPainter *painter, const QRect &rect, bool isMe, const QColor &border,
                                const QColor &body);

    // The file part: its size within maxWidth and its painting. Previews override them.
    virtual QSize fileContentSize(const QModelIndex &index, int maxWidth) const;
    virtual void paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const;
    // What a click at a point of the file part does: "open" (the file) by default;
    // previews answer their buttons' actions, or nothing.
    virtual QString fileActionAt(const QRect &fileRect, const QModelIndex &index, const QPoint &position) const;
    // What the file part says of the file's state, as text (a screen reader's name of the
    // row): the plain file line's size, or its download's progress or failure.
    virtual QString fileStateText(const QModelIndex &index) const;

Q_SIGNALS:
    // A painted row's exact height differed from the estimate the list used.
    void rowHeightCorrected(int row) const;

protected:
    QString plainFileStateText(const QModelIndex &index) const;

private:
    MessageTextLayout &textBlock(const QModelIndex &index, int width) const;
    // Lays out more of the long texts measured in part, a few milliseconds at a time.
    void layOutWaitingTexts() const;
    int textHeightForLines(int lines) const;
    int timeLineHeight() const;
    int rowHeight(const QModelIndex &index, int textLines) const;
    void paintStatusMark(QPainter *painter, const QRect &rect, int mark) const;
    QPixmap icon(const QString &name, QRgb color, int size, qreal ratio) const;
    const MessageListModel *modelOf(const QModelIndex &index) const;
    int contentWidthFor(const QModelIndex &index, int rowWidth) const;

    QPointer<QAbstractItemView> m_view;
    mutable QPointer<const QAbstractItemModel> m_castFrom;
    mutable const MessageListModel *m_castTo = nullptr;
    QFont m_textFont;
    QFont m_timeFont;
    QFont m_fileNameFont;
    QFont m_fileSizeFont;
    TextLineEstimator m_estimator;
    int m_spinnerAngle = 0;
    // Laid-out texts of the rows painted lately, by row key, width and text; a long one
    // costs more room in the cache.
    mutable QCache<QString, MessageTextLayout> m_textBlocks;
    // Rows whose long text is laid out in part, with the cache key of their layout.
    mutable QList<std::pair<QPersistentModelIndex, QString>> m_waitingTexts;
    mutable QTimer m_waitingTextsTimer;
    mutable QHash<QString, QPixmap> m_icons;
    QString m_selectionKey;
    int m_selectionStart = 0;
    int m_selectionEnd = 0;
};
