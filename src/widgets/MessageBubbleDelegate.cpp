/*
 * Measures, paints and hit-tests the rows of the chat list. Heights come in two grades: sizeHint
 * answers quickly with an estimate, and painting a row replaces it with a measured height,
 * reported through rowHeightCorrected when it differs. Both grades are kept in the model as packed
 * layout hints, while laid-out texts sit in a cache keyed by row, width and text. Long texts are
 * finished in short timed steps between events. Painting, hit tests, links and text positions all
 * take their rectangles from geometry, so what is drawn and what is clicked agree. When the fonts
 * or the width change, invalidateLayout has to drop the hints and the texts together.
 */
#include "widgets/MessageBubbleDelegate.h"

#include "l10n/AppLocalizations.h"

#include "models/MessageListModel.h"
#include "services/MessageKeys.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/ChatFormat.h"
#include "utils/TimeUtils.h"
#include "utils/UrlUtils.h"
#include "widgets/RoundedBox.h"
#include "widgets/TextShaping.h"

#include <QFontMetricsF>
#include <QAbstractItemView>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// A layout hint packs the row's height with a flag saying it was measured exactly.
constexpr quint32 exactFlag = 1;
// The height sits above the lowest bit, which holds the flag: 40 measured exactly packs to 81, 40
// estimated to 80. Raising the height to at least 1 means a packed hint is never 0, the value that
// sizeHint and measureExactly read as "no hint yet".
quint32 packHint(int height, bool exact)
{
    return (quint32(std::max(height, 1)) << 1) | (exact ? exactFlag : 0);
}
// The shift drops the flag, so 81 and 80 both give 40.
int hintHeight(quint32 hint)
{
    return int(hint >> 1);
}
bool hintIsExact(quint32 hint)
{
    return hint & exactFlag;
}

// A laid-out text's room in the cache of laid-out texts: one for a short text.
int cacheCost(const QString &text)
{
    // Whole division: 999 characters cost 1, 1000 cost 2 and 25 000 cost 26, counted against the
    // cache's limit of 2000. A few huge texts therefore push out many short ones.
    return 1 + int(text.size() / 1000);
}

// How long one step of laying out a long text's pieces may take: the window's thread
// turns between steps, so a frame or a key waits no longer than that.
constexpr qint64 layoutStepNs = 4'000'000;

// A rounded rectangle whose lower corner on the sender's side is tighter, so the
// bubble points at its sender.
QPainterPath bubblePath(const QRectF &r, bool isMe, double radius, double senderRadius)
{
    // Both upper corners take the plain radius; the tighter one goes to the lower right for own
    // messages and to the lower left for others.
    const double tl = radius;
    const double tr = radius;
    const double br = isMe ? senderRadius : radius;
    const double bl = isMe ? radius : senderRadius;
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    // arcTo wants the box around the whole circle, hence twice the radius, and angles counted
    // anticlockwise from three o'clock. Starting at 90 and sweeping -90 runs clockwise from the
    // top edge to the right one; the other three corners go on the same way. A rectangle narrower
    // or lower than its two radii would make the straight parts run backwards.
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

} // namespace

// Members are initialised in the order the class declares them, so m_textFont has to be declared
// before m_estimator, which is built from it. The 2000 is the text cache's total cost, in the
// units of cacheCost.
MessageBubbleDelegate::MessageBubbleDelegate(QAbstractItemView *view)
    : QStyledItemDelegate(view)
    , m_view(view)
    , m_textFont(AppTheme::fontOf(textPixelSize, 400))
    , m_timeFont(AppTheme::fontOf(timePixelSize, 400))
    , m_fileNameFont(AppTheme::fontOf(13, 500))
    , m_fileSizeFont(AppTheme::fontOf(11, 400))
    , m_estimator(m_textFont)
    , m_textBlocks(2000)
{
    m_waitingTextsTimer.setSingleShot(true);
    // A zero interval fires once the events already waiting have been handled, so input and
    // painting come before the next layout step.
    m_waitingTextsTimer.setInterval(0);
    connect(&m_waitingTextsTimer, &QTimer::timeout, this, [this] { layOutWaitingTexts(); });
}

MessageBubbleDelegate::~MessageBubbleDelegate() = default;

// A model of another type is remembered as null, so callers must cope with null: sizeHint then
// estimates on each call and measureExactly gives up.
const MessageListModel *MessageBubbleDelegate::modelOf(const QModelIndex &index) const
{
    // A layout asks for every row's size: the cast is made once per model, not per row.
    const QAbstractItemModel *model = index.model();
    if (model != m_castFrom) {
        m_castFrom = model;
        m_castTo = qobject_cast<const MessageListModel *>(model);
    }
    return m_castTo;
}

// The key holds all that changes the pixels: the same icon at ratios 1 and 1.5 takes two entries.
QPixmap MessageBubbleDelegate::icon(const QString &name, QRgb color, int size, qreal ratio) const
{
    // Rendering an icon means rendering its SVG; a frame shows the same few many times.
    const QString key =
        name + u'|' + QString::number(color, 16) + u'|' + QString::number(size) + u'|' + QString::number(ratio);
    auto it = m_icons.constFind(key);
    if (it != m_icons.cend())
        return it.value();
    const QPixmap pixmap = Icons::pixmap(name, AppColors::color(color), size, ratio);
    m_icons.insert(key, pixmap);
    return pixmap;
}

// The narrower of the viewport and a fraction of the window's width, but at least 48: a viewport
// of 30 still gives 48. Without a view the answer is 300.
int MessageBubbleDelegate::maxBubbleWidth() const
{
    if (!m_view)
        return 300;
    const int available = m_view->viewport()->width();
    const QWidget *window = m_view->window();
    const int byWindow = int(std::floor(window->width() * maxBubbleFraction));
    return std::max(48, std::min(available, byWindow));
}

// Rounds up the whole sum and not each line, so the error stays under one pixel. With lines of
// 22.4, three make 67.2 and give 68, where rounding each would give 69.
int MessageBubbleDelegate::textHeightForLines(int lines) const
{
    return lines <= 0 ? 0 : int(std::ceil(lines * textPixelSize * textLineHeight));
}

// Takes the taller of the text and the status mark, so that the mark fits beside the time in any
// font.
int MessageBubbleDelegate::timeLineHeight() const
{
    return std::max(markSize, int(std::ceil(QFontMetricsF(m_timeFont).height())));
}

// Returns the cached layout or builds one. The cache owns it and may delete it when another text
// is inserted or the cache is cleared, so a caller must not keep the reference across either.
MessageTextLayout &MessageBubbleDelegate::textBlock(const QModelIndex &index, int width) const
{
    const QString text = index.data(MessageListModel::TextRole).toString();
    // With the width and the text's hash in the key, a resized window or an edited message finds
    // no old layout; the outdated entry stays until the cache evicts it.
    const QString key = index.data(MessageListModel::RowKeyRole).toString() + u'|' + QString::number(width) + u'|'
                        + QString::number(qHash(text), 16);
    if (MessageTextLayout *cached = m_textBlocks.object(key))
        return *cached;
    MessageTextLayout::Style style;
    style.font = m_textFont;
    style.lineHeight = textPixelSize * textLineHeight;
    const bool accent =
        index.data(MessageListModel::IsMeRole).toBool() && !index.data(MessageListModel::HasFileRole).toBool();
    // Links on the accent bubble take the surface colour, since the brand colour would vanish on a
    // bubble painted in it.
    const QColor linkColor = AppColors::color(accent ? AppColors::surface : AppColors::brand);
    style.linkFormat.setForeground(linkColor);
    style.linkFormat.setFontUnderline(true);
    style.linkFormat.setUnderlineColor(linkColor);
    style.linkFormat.setFontWeight(QFont::Medium);
    auto *block = new MessageTextLayout(text, style, width, m_estimator);
    m_textBlocks.insert(key, block, cacheCost(text));
    // An unfinished text is queued by persistent index and key: the index follows its row as
    // others are inserted or removed, and the key lets the queue notice that the cache has dropped
    // the layout.
    if (!block->isComplete()) {
        m_waitingTexts.append({QPersistentModelIndex(index), key});
        if (!m_waitingTextsTimer.isActive())
            m_waitingTextsTimer.start();
    }
    return *block;
}

// Does one step of real work per timer turn. Entries with nothing left to do are dropped along the
// way without using up the turn.
void MessageBubbleDelegate::layOutWaitingTexts() const
{
    while (!m_waitingTexts.isEmpty()) {
        // Copied and not referenced, because removeFirst destroys the queue's entry while the
        // index is still needed below.
        const auto [index, key] = m_waitingTexts.first();
        // A dropped entry is not lost for good: when its row is next shown, textBlock builds the
        // layout anew and queues it again if needed.
        MessageTextLayout *block = index.isValid() ? m_textBlocks.object(key) : nullptr;
        if (!block || block->isComplete()) {
            m_waitingTexts.removeFirst();
            continue;
        }
        // An unfinished text stays at the head of the queue, so one that needs 20 ms in all takes
        // about five turns before the next text begins.
        block->layOutMore(layoutStepNs);
        if (block->isComplete())
            m_waitingTexts.removeFirst();
        // The row's height follows what is laid out so far; exact once all of it is.
        if (measureExactly(index, true))
            Q_EMIT rowHeightCorrected(index.row());
        // Leaves after a single step, so the event loop gets its turn; the timer is started again
        // below while entries remain.
        break;
    }
    if (!m_waitingTexts.isEmpty())
        m_waitingTextsTimer.start();
}

// Both rowHeight and geometry ask here, so the reserved height and the drawn card cannot drift
// apart.
QSize MessageBubbleDelegate::fileContentSize(const QModelIndex &, int maxWidth) const
{
    return QSize(std::min(maxFileWidth, maxWidth), fileLineHeight);
}

// Draws the card from left to right: an icon tile, then the name above the size or the download's
// state, with a progress bar at the foot.
void MessageBubbleDelegate::paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const
{
    const QString type = index.data(MessageListModel::FileTypeRole).toString();
    const QString name = index.data(MessageListModel::FileNameRole).toString();
    const qint64 size = index.data(MessageListModel::FileSizeRole).toLongLong();

    painter->save();
    RoundedBox::fill(painter, rect, AppTheme::cardRadius, AppColors::color(AppColors::lightGrey));

    // The tile is centred vertically: in a card 60 high it starts 10 below the top.
    const QRect tile(rect.left() + 8, rect.top() + (rect.height() - 40) / 2, 40, 40);
    RoundedBox::fill(painter, tile, AppTheme::buttonRadius, AppColors::withOpacity(AppColors::brand, 0.1));
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // For a tile of 40, center() lies 19 from its left because QRect counts whole pixels; 19 less
    // 11 is 8, which leaves 8 on each side of the 24 pixel icon.
    painter->drawPixmap(QRect(tile.center() - QPoint(11, 11), QSize(24, 24)),
                        icon(Icons::forFileType(type), AppColors::brand, 24, ratio));

    const int textLeft = tile.right() + 10;
    const int textWidth = rect.right() - 8 - textLeft;
    const QFontMetricsF nameMetrics(m_fileNameFont);
    const QFontMetricsF sizeMetrics(m_fileSizeFont);
    const double nameHeight = std::ceil(nameMetrics.ascent() + nameMetrics.descent());
    const double sizeHeight = std::ceil(sizeMetrics.ascent() + sizeMetrics.descent());
    // The lines are centred as one block. With a name of 16 and a size line of 14 it is 32 high,
    // so in a card of 60 it starts at 14. A negative size stands for an unknown one and adds no
    // second line.
    const double blockHeight = nameHeight + 2 + (size >= 0 ? sizeHeight : 0);
    double y = rect.top() + std::floor((rect.height() - blockHeight) / 2);
    painter->setPen(AppColors::color(AppColors::textPrimary));
    const QString shownName = name.isEmpty() ? QStringLiteral("unknown_file") : name;
    painter->setFont(m_fileNameFont);
    // Cutting in the middle keeps the file's extension in view.
    TextShaping::drawOneLine(painter, QRectF(textLeft, y, textWidth, nameHeight), shownName, Qt::ElideMiddle,
                             Qt::AlignLeft | Qt::AlignVCenter);
    y += nameHeight + 2;
    // A received file's download: its state instead of the size while it runs or failed,
    // and a thin bar along the card's foot while it runs.
    const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
    // A negative value means no download is running. The model has to supply it, because a missing
    // value converts to 0 and would count as a download at 0 %.
    const double progress = index.data(MessageListModel::DownloadProgressRole).toDouble();
    const bool failed = record.value(MessageKeys::downloadFailed).toBool();
    const QString sizeText = plainFileStateText(index);
    const QRgb sizeColour = failed ? AppColors::red : AppColors::textSecondary;
    if (!sizeText.isEmpty()) {
        painter->setPen(AppColors::color(sizeColour));
        painter->setFont(m_fileSizeFont);
        painter->drawText(QRectF(textLeft, y, textWidth, sizeHeight), Qt::AlignLeft | Qt::AlignVCenter, sizeText);
    }
    // A failed download can still carry its last progress, so the failure is tested as well.
    if (progress >= 0 && !failed) {
        // The bar is 3 high and leaves 3 rows of pixels free beneath it.
        const QRectF track(rect.left() + 8, rect.bottom() - 5, rect.width() - 16, 3);
        painter->fillRect(track, AppColors::color(AppColors::border));
        painter->fillRect(QRectF(track.left(), track.top(), track.width() * std::clamp(progress, 0.0, 1.0), 3),
                          AppColors::color(AppColors::brand));
    }
    painter->restore();
}

// The first state that applies wins: failed, then downloading, then the size, and an empty text
// when the size is unknown.
QString MessageBubbleDelegate::plainFileStateText(const QModelIndex &index) const
{
    // A received file's download: its state instead of the size while it runs or failed.
    const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
    const qint64 size = index.data(MessageListModel::FileSizeRole).toLongLong();
    const double progress = index.data(MessageListModel::DownloadProgressRole).toDouble();
    if (record.value(MessageKeys::downloadFailed).toBool())
        return AppLocalizations::current().downloadFailed();
    if (progress >= 0) {
        const double speed = record.value(MessageKeys::transferSpeed).toDouble();
        // The percentage is cut off and not rounded, so 0.999 shows 99 % and 100 % waits for the
        // full value.
        QString text = AppLocalizations::current().downloading() + QLatin1Char(' ')
                       + QString::number(int(progress * 100)) + QLatin1Char('%');
        // The factor shows that the record keeps its speed in units of 1024 bytes: 1.5 is
        // formatted as 1536 bytes a second. A speed of 0 is left out.
        if (speed > 0)
            text += QStringLiteral(" · ") + ChatFormat::formatBytes(qint64(speed * 1024)) + QStringLiteral("/s");
        return text;
    }
    return size >= 0 ? ChatFormat::formatBytes(size) : QString();
}

QString MessageBubbleDelegate::fileStateText(const QModelIndex &index) const
{
    return plainFileStateText(index);
}

// The whole card is one target here, so the position makes no difference.
QString MessageBubbleDelegate::fileActionAt(const QRect &, const QModelIndex &, const QPoint &) const
{
    return QStringLiteral("open");
}

// Adds up the row from top to bottom. The same paddings and gaps appear in geometry, and a change
// to one needs the same change in the other, or rows overlap or gape.
int MessageBubbleDelegate::rowHeight(const QModelIndex &index, int textLines) const
{
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int padding = hasFile ? filePadding : textPadding;
    const int contentWidth = maxBubbleWidth() - 2 * padding;
    int bubble = 2 * padding;
    if (hasFile)
        bubble += fileContentSize(index, std::min(maxFileWidth, contentWidth)).height();
    // The gap belongs between a card and its caption, so a row with text alone or a file alone has
    // none.
    if (textLines > 0)
        bubble += (hasFile ? fileTextGap : 0) + textHeightForLines(textLines);
    return bubble + timeGap + timeLineHeight() + rowSpacing;
}

// Must stay cheap, as a layout asks for the size of each row: no text is laid out here, and a
// stored hint is returned whether exact or estimated.
QSize MessageBubbleDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    const int width = m_view ? m_view->viewport()->width() : 0;
    const MessageListModel *model = modelOf(index);
    if (model) {
        const quint32 hint = model->layoutHint(index.row());
        if (hint)
            return QSize(width, hintHeight(hint));
    }
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int contentWidth = maxBubbleWidth() - 2 * (hasFile ? filePadding : textPadding);
    const int lines = m_estimator.lines(index.data(MessageListModel::TextRole).toString(), contentWidth);
    const int height = rowHeight(index, lines);
    // Stored as an estimate, which is what later makes paint measure the row.
    if (model)
        model->setLayoutHint(index.row(), packHint(height, false));
    return QSize(width, height);
}

// Lays out the row's text and stores the resulting height. The return value tells whether the
// height differs from the stored one, not whether anything was measured; callers report a
// correction on true. With force, a row already marked exact is measured again.
bool MessageBubbleDelegate::measureExactly(const QModelIndex &index, bool force) const
{
    const MessageListModel *model = modelOf(index);
    if (!model)
        return false;
    const quint32 hint = model->layoutHint(index.row());
    if (hintIsExact(hint) && !force)
        return false;
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int contentWidth = maxBubbleWidth() - 2 * (hasFile ? filePadding : textPadding);
    const MessageTextLayout &text = textBlock(index, contentWidth);
    const int height = rowHeight(index, text.lineCount());
    // A long text laid out in part gives a provisional height, so it stays marked as inexact and
    // is measured again later.
    model->setLayoutHint(index.row(), packHint(height, text.isComplete()));
    // An estimate of 60 confirmed as 60 gains the flag but returns false, which spares the view a
    // new layout.
    return hint == 0 || hintHeight(hint) != height;
}

// Together with isMeasuredHint, this lets callers outside read a packed hint without knowing its
// format; 0 means no height is known.
int MessageBubbleDelegate::hintedHeight(quint32 hint)
{
    return hint ? hintHeight(hint) : 0;
}

bool MessageBubbleDelegate::isMeasuredHint(quint32 hint)
{
    return hintIsExact(hint);
}

// The height of a one-line text message without a file, the same sum that rowHeight makes for it.
int MessageBubbleDelegate::placeholderHeight() const
{
    return 2 * textPadding + textHeightForLines(1) + timeGap + timeLineHeight() + rowSpacing;
}

// Hints and texts must go together: an exact hint left over from an old width would stop paint
// from measuring the row again. Queued texts need no clearing, because layOutWaitingTexts drops
// entries whose layout is gone.
void MessageBubbleDelegate::invalidateLayout() const
{
    m_textBlocks.clear();
    if (m_view) {
        if (const auto *model = qobject_cast<const MessageListModel *>(m_view->model()))
            model->clearLayoutHints();
    }
}

// Places the parts of a row within its rectangle. Parts that are absent keep an empty rectangle,
// which callers test for. The row's height is not read, so a row whose stored height is still an
// estimate is laid out correctly from its top.
MessageBubbleDelegate::RowGeometry MessageBubbleDelegate::geometry(const QRect &rowRect, const QModelIndex &index) const
{
    RowGeometry g;
    const bool isMe = index.data(MessageListModel::IsMeRole).toBool();
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int padding = hasFile ? filePadding : textPadding;
    const int maxWidth = std::min(maxBubbleWidth(), rowRect.width());
    const int contentMax = maxWidth - 2 * padding;

    QSize file;
    if (hasFile)
        file = fileContentSize(index, std::min(maxFileWidth, contentMax));
    const MessageTextLayout &text = textBlock(index, contentMax);
    const int textHeight = textHeightForLines(text.lineCount());
    // The bubble shrinks to its content: with 280 allowed, a text 90.3 wide takes 91, while a text
    // of that width under a card of 240 takes 240.
    const int contentWidth = std::min(contentMax, std::max(file.width(), int(std::ceil(text.naturalWidth()))));
    const int bubbleWidth = contentWidth + 2 * padding;
    int bubbleHeight = 2 * padding + file.height();
    if (text.lineCount() > 0)
        bubbleHeight += (hasFile ? fileTextGap : 0) + textHeight;

    // QRect's right() is the last pixel inside, hence the + 1: in a row 400 wide starting at 0, an
    // own bubble of 100 starts at 300.
    const int left = isMe ? rowRect.right() + 1 - bubbleWidth : rowRect.left();
    g.bubble = QRect(left, rowRect.top(), bubbleWidth, bubbleHeight);
    int y = rowRect.top() + padding;
    if (hasFile) {
        g.file = QRect(left + padding, y, file.width(), file.height());
        y += file.height() + fileTextGap;
    }
    if (text.lineCount() > 0)
        g.text = QRect(left + padding, y, contentWidth, textHeight);

    const int timeTop = g.bubble.bottom() + 1 + timeGap;
    // The time gets the full width of the row; paint cuts off the mark's share.
    g.time = QRect(rowRect.left(), timeTop, rowRect.width(), timeLineHeight());
    if (messageStatusMark(index.data(MessageListModel::RecordRole).value<ChatMessageRecord>())
        != MessageStatusMark::none) {
        const int markLeft = isMe ? rowRect.right() + 1 - markSize : rowRect.left();
        g.mark = QRect(markLeft, timeTop + (g.time.height() - markSize) / 2, markSize, markSize);
    }
    return g;
}

// Tests from the inside out, since the file and the text lie within the bubble and would otherwise
// be hidden by it. A point on the time line or beside the bubble counts as the row.
MessageBubbleDelegate::Area MessageBubbleDelegate::hitTest(const QRect &rowRect, const QModelIndex &index,
                                                           const QPoint &position) const
{
    if (!rowRect.contains(position))
        return Area::none;
    const RowGeometry g = geometry(rowRect, index);
    if (g.file.contains(position))
        return Area::file;
    if (g.text.contains(position))
        return Area::text;
    if (g.bubble.contains(position))
        return Area::bubble;
    return Area::row;
}

QString MessageBubbleDelegate::linkAt(const QRect &rowRect, const QModelIndex &index, const QPoint &position) const
{
    if (!rowRect.contains(position))
        return {};
    const RowGeometry g = geometry(rowRect, index);
    if (!g.text.contains(position))
        return {};
    // Asks with the width that geometry used, so the cache returns the very layout the rectangle
    // was made from. The point is then made relative to the text's corner.
    MessageTextLayout &text = textBlock(index, contentWidthFor(index, rowRect.width()));
    return text.linkAt(QPointF(position - g.text.topLeft()));
}

// Must equal the content width computed in geometry and paint: a difference of one pixel would
// make another cache key and another set of line breaks.
int MessageBubbleDelegate::contentWidthFor(const QModelIndex &index, int rowWidth) const
{
    const int padding = index.data(MessageListModel::HasFileRole).toBool() ? filePadding : textPadding;
    return std::min(maxBubbleWidth(), rowWidth) - 2 * padding;
}

// Answers -1 for a row without text. Unlike linkAt, it passes on points outside the text too, with
// negative coordinates above or to the left of it.
int MessageBubbleDelegate::textPositionAt(const QRect &rowRect, const QModelIndex &index, const QPoint &position) const
{
    const RowGeometry g = geometry(rowRect, index);
    if (g.text.isEmpty())
        return -1;
    MessageTextLayout &text = textBlock(index, contentWidthFor(index, rowRect.width()));
    return text.cursorAt(QPointF(position - g.text.topLeft()));
}

// Accepts the ends in either order, so 9 and 4 are kept as 4 to 9; equal ends clear the selection.
// One row at a time can hold a selection, and no repaint is requested here.
void MessageBubbleDelegate::setTextSelection(const QString &rowKey, int start, int end)
{
    m_selectionKey = start == end ? QString() : rowKey;
    m_selectionStart = std::min(start, end);
    m_selectionEnd = std::max(start, end);
}

// Gives an empty text for a row other than the selected one.
QString MessageBubbleDelegate::selectedText(const QModelIndex &index) const
{
    if (m_selectionKey.isEmpty() || index.data(MessageListModel::RowKeyRole).toString() != m_selectionKey)
        return {};
    // Positions count in the laid-out text, whose line breaks are one character each.
    const MessageTextLayout &text = textBlock(index, contentWidthFor(index, m_view ? m_view->viewport()->width() : 0));
    return text.textBetween(m_selectionStart, m_selectionEnd);
}

void MessageBubbleDelegate::paintStatusMark(QPainter *painter, const QRect &rect, int mark) const
{
    // The neutral marks (upload spinner, plain tick) would be white on the bubble's
    // accent; beneath the bubble they stand on the page's near-white, where white
    // cannot be seen, so they take the time's grey at the same 80 %.
    const QColor neutral = AppColors::withOpacity(AppColors::textFaint, 0.8);
    const QColor green = AppColors::color(AppColors::green);
    const QRectF r(rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Draws one tick, moved sideways by dx: the horizontal steps are in pixels, the vertical ones
    // are shares of the height.
    const auto tick = [&](const QColor &color, double dx) {
        QPainterPath path;
        path.moveTo(r.left() + 1.0 + dx, r.top() + r.height() * 0.55);
        path.lineTo(r.left() + 3.6 + dx, r.top() + r.height() * 0.8);
        path.lineTo(r.left() + 8.6 + dx, r.top() + r.height() * 0.25);
        painter->setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(path);
    };
    switch (MessageStatusMark(mark)) {
    case MessageStatusMark::uploading: {
        painter->setPen(QPen(neutral, 1.5, Qt::SolidLine, Qt::RoundCap));
        // Inset by half the pen's width of 1.5, so the stroke stays inside the rectangle.
        const QRectF ring = r.adjusted(0.75, 0.75, -0.75, -0.75);
        // drawArc counts in sixteenths of a degree, anticlockwise; the minus sign makes the ring
        // turn clockwise as the angle grows. The 270 degrees leave a quarter open, which makes the
        // turning visible.
        painter->drawArc(ring, -m_spinnerAngle * 16, 270 * 16);
        break;
    }
    case MessageStatusMark::failed: {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, icon(QStringLiteral("error_outline"), AppColors::red, markSize, ratio));
        break;
    }
    case MessageStatusMark::read:
        // Two ticks 3 pixels apart form the double tick.
        tick(green, -1.5);
        tick(green, 1.5);
        break;
    case MessageStatusMark::sentComplete:
        tick(AppColors::withOpacity(AppColors::green, 0.8), 0);
        break;
    case MessageStatusMark::sent:
        tick(neutral, 0);
        break;
    case MessageStatusMark::none:
        break;
    }
    painter->restore();
}

void MessageBubbleDelegate::paintBubblePath(QPainter *painter, const QRect &rect, bool isMe, const QColor &border,
                                            const QColor &body)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF outer(rect);
    const QRectF inner = outer.adjusted(borderWidth, borderWidth, -borderWidth, -borderWidth);
    painter->fillPath(bubblePath(outer, isMe, cornerRadius, senderCornerRadius), border);
    // The inner radii are smaller by the border's width, so the border is equally thick around the
    // corners. A translucent body would let the border colour beneath show through.
    painter->fillPath(bubblePath(inner, isMe, cornerRadius - borderWidth, senderCornerRadius - borderWidth), body);
    painter->restore();
}

void MessageBubbleDelegate::paintBubble(QPainter *painter, const QRect &rect, bool isMe, const QColor &border,
                                        const QColor &body)
{
    // Both outlines' corners lie within cornerRadius of the sides.
    const QString look = QLatin1String("bubble|") + QString::number(isMe) + u'|' + QString::number(border.rgba(), 16)
                         + u'|' + QString::number(body.rgba(), 16);
    // The callback must draw with the painter and rectangle it is handed, not with those of this
    // call.
    RoundedBox::paint(painter, rect, cornerRadius, look,
                      [&](QPainter *p, const QRect &r) { paintBubblePath(p, r, isMe, border, body); });
}

// Measures first, then draws, then measures again. A correction is only signalled: this pass goes
// on in the rectangle it was given.
void MessageBubbleDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (const MessageListModel *model = modelOf(index)) {
        const quint32 hint = model->layoutHint(index.row());
        if (!hintIsExact(hint) && measureExactly(index))
            Q_EMIT rowHeightCorrected(index.row());
    }
    const RowGeometry g = geometry(option.rect, index);
    const bool isMe = index.data(MessageListModel::IsMeRole).toBool();
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    // Own messages with a file use the plain surface, so the accent is for own text alone.
    const bool accent = isMe && !hasFile;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The hairline border is the outline filled in the border colour with the body
    // filled over it, half a pixel in: stroking a curved outline costs several times
    // more than filling it, and a page paints dozens of bubbles.
    paintBubble(painter, g.bubble, isMe, AppColors::color(AppColors::border),
                AppColors::color(accent ? AppColors::brand : AppColors::surface));

    if (!g.file.isEmpty())
        paintFileContent(painter, g.file, index);

    if (!g.text.isEmpty()) {
        const int padding = hasFile ? filePadding : textPadding;
        const int contentMax = std::min(maxBubbleWidth(), option.rect.width()) - 2 * padding;
        MessageTextLayout &text = textBlock(index, contentMax);
        const bool selected =
            !m_selectionKey.isEmpty() && index.data(MessageListModel::RowKeyRole).toString() == m_selectionKey;
        // White text on the accent stays readable over a light veil; dark text over the
        // accent's own tint.
        const QColor veil =
            accent ? AppColors::withOpacity(AppColors::surface, 0.35) : AppColors::withOpacity(AppColors::brand, 0.22);
        // Only what shows is drawn (and laid out, for a long text).
        QRectF visible(option.rect);
        // For a row 5000 high in a viewport of 800, at most 800 of it is drawn; a painter's clip
        // narrows that further.
        if (m_view)
            visible &= QRectF(m_view->viewport()->rect());
        if (painter->hasClipping())
            visible &= painter->clipBoundingRect();
        painter->setPen(accent ? AppColors::color(AppColors::surface) : AppColors::color(AppColors::textPrimary));
        // An equal start and end stand for no selection.
        text.draw(painter, g.text.topLeft(), visible, selected ? m_selectionStart : 0, selected ? m_selectionEnd : 0,
                  veil);
    }

    // The time on the sender's side, and after it the mark.
    const QString time = index.data(MessageListModel::TimeTextRole).toString();
    painter->setPen(AppColors::color(AppColors::textFaint));
    QRect timeRect = g.time;
    // Makes room for the mark. Since right() is inclusive, a mark at 390 with a gap of 4 ends the
    // time at 385, leaving 386 to 389 free.
    if (!g.mark.isEmpty()) {
        if (isMe)
            timeRect.setRight(g.mark.left() - markGap - 1);
        else
            timeRect.setLeft(g.mark.right() + markGap + 1);
    }
    painter->setFont(m_timeFont);
    painter->drawText(timeRect, int((isMe ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter), time);
    // geometry reserves the place from the record while the kind of mark comes from the model's
    // role, so both have to agree on whether there is one.
    if (!g.mark.isEmpty())
        paintStatusMark(painter, g.mark, index.data(MessageListModel::StatusMarkRole).toInt());
    painter->restore();
    // Drawing a long text lays out the pieces that show, which may change its height.
    if (const MessageListModel *model = modelOf(index)) {
        // The hint is read afresh, as the first measurement may have made it exact. A text still
        // incomplete is measured again on each paint until it is done.
        if (!hintIsExact(model->layoutHint(index.row())) && measureExactly(index))
            Q_EMIT rowHeightCorrected(index.row());
    }
}
