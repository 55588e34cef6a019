#include "widgets/MessageBubbleDelegate.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/ChatFormat.h"
#include "utils/TimeUtils.h"
#include "widgets/MessageListModel.h"

#include <QFontMetricsF>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QTextLine>

#include <cmath>

namespace {

// A layout hint packs the row's height with a flag saying it was measured exactly.
constexpr quint32 exactFlag = 1;
quint32 packHint(int height, bool exact)
{
    return (quint32(std::max(height, 1)) << 1) | (exact ? exactFlag : 0);
}
int hintHeight(quint32 hint)
{
    return int(hint >> 1);
}
bool hintIsExact(quint32 hint)
{
    return hint & exactFlag;
}

const MessageListModel *messageModel(const QModelIndex &index)
{
    return qobject_cast<const MessageListModel *>(index.model());
}

// Ideographs, kana, hangul and full-width forms: a line may break before and after
// each of them.
bool isWideBreakable(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF) || (c >= 0x1F000 && c <= 0x1FAFF);
}

// Closing punctuation never starts a line; opening punctuation never ends one.
bool isClosingPunctuation(char32_t c)
{
    switch (c) {
    case u'、': case u'。': case u'，': case u'．': case u'：': case u'；': case u'？': case u'！':
    case u'）': case u'」': case u'』': case u'】': case u'〉': case u'》': case u'〕': case u'］': case u'｝':
    case u'”': case u'’': case u'…': case u'ー': case u'〜':
    case u',': case u'.': case u':': case u';': case u'?': case u'!': case u')': case u']': case u'}':
        return true;
    default:
        return false;
    }
}
bool isOpeningPunctuation(char32_t c)
{
    switch (c) {
    case u'（': case u'「': case u'『': case u'【': case u'〈': case u'《': case u'〔': case u'［': case u'｛':
    case u'“': case u'‘': case u'(': case u'[': case u'{':
        return true;
    default:
        return false;
    }
}

bool isSpace(char32_t c)
{
    return c == u' ' || c == u'\t' || c == 0x3000;
}

QString layoutText(QString text)
{
    // A text layout breaks lines at line separators; a typed newline is one.
    text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    text.replace(u'\n', QChar::LineSeparator);
    return text;
}

// A rounded rectangle whose lower corner on the sender's side is tighter, so the
// bubble points at its sender.
QPainterPath bubblePath(const QRectF &r, bool isMe, double radius, double senderRadius)
{
    const double tl = radius;
    const double tr = radius;
    const double br = isMe ? senderRadius : radius;
    const double bl = isMe ? radius : senderRadius;
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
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

struct MessageBubbleDelegate::TextBlock
{
    QTextLayout layout;
    int lines = 0;
    double naturalWidth = 0;
};

MessageBubbleDelegate::MessageBubbleDelegate(QListView *view)
    : QStyledItemDelegate(view)
    , m_view(view)
    , m_textFont(AppTheme::fontOf(textPixelSize, 400))
    , m_timeFont(AppTheme::fontOf(timePixelSize, 400))
    , m_fileNameFont(AppTheme::fontOf(13, 500))
    , m_fileSizeFont(AppTheme::fontOf(11, 400))
    , m_textBlocks(400)
{
}

MessageBubbleDelegate::~MessageBubbleDelegate() = default;

int MessageBubbleDelegate::maxBubbleWidth() const
{
    if (!m_view)
        return 300;
    const int available = m_view->viewport()->width();
    const QWidget *window = m_view->window();
    const int byWindow = int(std::floor(window->width() * maxBubbleFraction));
    return std::max(48, std::min(available, byWindow));
}

int MessageBubbleDelegate::textHeightForLines(int lines) const
{
    return lines <= 0 ? 0 : int(std::ceil(lines * textPixelSize * textLineHeight));
}

int MessageBubbleDelegate::timeLineHeight() const
{
    return std::max(markSize, int(std::ceil(QFontMetricsF(m_timeFont).height())));
}

double MessageBubbleDelegate::advanceOf(char32_t codePoint) const
{
    if (codePoint < 0x10000) {
        if (m_bmpAdvances.empty())
            m_bmpAdvances.assign(0x10000, -1.0f);
        float &advance = m_bmpAdvances[codePoint];
        if (advance < 0)
            advance = float(QFontMetricsF(m_textFont).horizontalAdvance(QChar(char16_t(codePoint))));
        return advance;
    }
    auto it = m_otherAdvances.constFind(codePoint);
    if (it != m_otherAdvances.cend())
        return it.value();
    const double advance = QFontMetricsF(m_textFont).horizontalAdvance(QString::fromUcs4(&codePoint, 1));
    m_otherAdvances.insert(codePoint, advance);
    return advance;
}

int MessageBubbleDelegate::estimateTextLines(const QString &text, int width) const
{
    if (text.isEmpty())
        return 0;
    // Greedy filling with the breaking rules of the painted layout: breaks after
    // spaces and around wide characters, not before closing or after opening
    // punctuation, and anywhere inside a word longer than the line.
    int lines = 1;
    double x = 0;      // width of the current line so far
    double word = 0;   // the unbreakable run being collected
    double spaces = 0; // spaces after it (they may hang past the end of a line)
    const auto place = [&]() {
        if (word <= 0 && spaces <= 0)
            return;
        if (x + word > width && x > 0) {
            ++lines;
            x = 0;
        }
        while (word > width) { // a run longer than a line breaks anywhere
            ++lines;
            word -= width;
        }
        x += word + spaces;
        word = 0;
        spaces = 0;
    };
    char32_t previous = 0;
    bool previousWide = false;
    const char16_t *data = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = data[i];
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1])) {
            c = QChar::surrogateToUcs4(char16_t(c), data[i + 1]);
            ++i;
        }
        if (c == u'\r')
            continue;
        if (c == u'\n' || c == 0x2028 || c == 0x2029) {
            place();
            ++lines;
            x = 0;
            previous = 0;
            previousWide = false;
            continue;
        }
        const double advance = advanceOf(c);
        if (isSpace(c)) {
            spaces += advance;
            previous = c;
            previousWide = false;
            continue;
        }
        const bool wide = isWideBreakable(c);
        bool breakBefore = previous != 0 && (spaces > 0 || wide || previousWide);
        if (isClosingPunctuation(c) || isOpeningPunctuation(previous))
            breakBefore = false;
        if (breakBefore) {
            place();
        } else {
            word += spaces;
            spaces = 0;
        }
        word += advance;
        previous = c;
        previousWide = wide;
    }
    place();
    return lines;
}

const MessageBubbleDelegate::TextBlock &MessageBubbleDelegate::textBlock(const QModelIndex &index, int width) const
{
    const QString text = index.data(MessageListModel::TextRole).toString();
    const QString key = index.data(MessageListModel::RowKeyRole).toString() + u'|' + QString::number(width) + u'|'
        + QString::number(qHash(text), 16);
    if (TextBlock *cached = m_textBlocks.object(key))
        return *cached;
    auto *block = new TextBlock;
    block->layout.setText(layoutText(text));
    block->layout.setFont(m_textFont);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    block->layout.setTextOption(option);
    block->layout.setCacheEnabled(true);
    const double lineHeight = textPixelSize * textLineHeight;
    block->layout.beginLayout();
    for (;;) {
        QTextLine line = block->layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, block->lines * lineHeight + (lineHeight - line.height()) / 2));
        block->naturalWidth = std::max(block->naturalWidth, line.naturalTextWidth());
        ++block->lines;
    }
    block->layout.endLayout();
    if (text.isEmpty())
        block->lines = 0;
    m_textBlocks.insert(key, block);
    return *block;
}

QSize MessageBubbleDelegate::fileContentSize(const QModelIndex &, int maxWidth) const
{
    return QSize(std::min(maxFileWidth, maxWidth), fileLineHeight);
}

void MessageBubbleDelegate::paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const
{
    const QString type = index.data(MessageListModel::FileTypeRole).toString();
    const QString name = index.data(MessageListModel::FileNameRole).toString();
    const qint64 size = index.data(MessageListModel::FileSizeRole).toLongLong();

    painter->save();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect), AppTheme::cardRadius, AppTheme::cardRadius);
    painter->fillPath(clip, AppColors::color(AppColors::lightGrey));

    const QRect tile(rect.left() + 8, rect.top() + (rect.height() - 40) / 2, 40, 40);
    QPainterPath tilePath;
    tilePath.addRoundedRect(QRectF(tile), AppTheme::buttonRadius, AppTheme::buttonRadius);
    painter->fillPath(tilePath, AppColors::withOpacity(AppColors::brand, 0.1));
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(QRect(tile.center() - QPoint(11, 11), QSize(24, 24)),
                        Icons::pixmap(Icons::forFileType(type), AppColors::color(AppColors::brand), 24, ratio));

    const int textLeft = tile.right() + 10;
    const int textWidth = rect.right() - 8 - textLeft;
    const QFontMetrics nameMetrics(m_fileNameFont);
    const QFontMetrics sizeMetrics(m_fileSizeFont);
    const int blockHeight = nameMetrics.height() + 2 + (size >= 0 ? sizeMetrics.height() : 0);
    int y = rect.top() + (rect.height() - blockHeight) / 2;
    painter->setFont(m_fileNameFont);
    painter->setPen(AppColors::color(AppColors::textPrimary));
    const QString shownName = name.isEmpty() ? QStringLiteral("unknown_file") : name;
    painter->drawText(QRect(textLeft, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(shownName, Qt::ElideMiddle, textWidth));
    y += nameMetrics.height() + 2;
    if (size >= 0) {
        painter->setFont(m_fileSizeFont);
        painter->setPen(AppColors::color(AppColors::textSecondary));
        painter->drawText(QRect(textLeft, y, textWidth, sizeMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          ChatFormat::formatBytes(size));
    }
    painter->restore();
}

int MessageBubbleDelegate::rowHeight(const QModelIndex &index, int textLines) const
{
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int padding = hasFile ? filePadding : textPadding;
    const int contentWidth = maxBubbleWidth() - 2 * padding;
    int bubble = 2 * padding;
    if (hasFile)
        bubble += fileContentSize(index, std::min(maxFileWidth, contentWidth)).height();
    if (textLines > 0)
        bubble += (hasFile ? fileTextGap : 0) + textHeightForLines(textLines);
    return bubble + timeGap + timeLineHeight() + rowSpacing;
}

QSize MessageBubbleDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const
{
    const int width = m_view ? m_view->viewport()->width() : 0;
    const MessageListModel *model = messageModel(index);
    if (model) {
        const quint32 hint = model->layoutHint(index.row());
        if (hint)
            return QSize(width, hintHeight(hint));
    }
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int contentWidth = maxBubbleWidth() - 2 * (hasFile ? filePadding : textPadding);
    const int lines = estimateTextLines(index.data(MessageListModel::TextRole).toString(), contentWidth);
    const int height = rowHeight(index, lines);
    if (model)
        model->setLayoutHint(index.row(), packHint(height, false));
    return QSize(width, height);
}

bool MessageBubbleDelegate::measureExactly(const QModelIndex &index, bool force) const
{
    const MessageListModel *model = messageModel(index);
    if (!model)
        return false;
    const quint32 hint = model->layoutHint(index.row());
    if (hintIsExact(hint) && !force)
        return false;
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const int contentWidth = maxBubbleWidth() - 2 * (hasFile ? filePadding : textPadding);
    const int height = rowHeight(index, textBlock(index, contentWidth).lines);
    model->setLayoutHint(index.row(), packHint(height, true));
    return hint == 0 || hintHeight(hint) != height;
}

void MessageBubbleDelegate::invalidateLayout() const
{
    m_textBlocks.clear();
    if (m_view) {
        if (const auto *model = qobject_cast<const MessageListModel *>(m_view->model()))
            model->clearLayoutHints();
    }
}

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
    const TextBlock &text = textBlock(index, contentMax);
    const int textHeight = textHeightForLines(text.lines);
    const int contentWidth =
        std::min(contentMax, std::max(file.width(), int(std::ceil(text.naturalWidth))));
    const int bubbleWidth = contentWidth + 2 * padding;
    int bubbleHeight = 2 * padding + file.height();
    if (text.lines > 0)
        bubbleHeight += (hasFile ? fileTextGap : 0) + textHeight;

    const int left = isMe ? rowRect.right() + 1 - bubbleWidth : rowRect.left();
    g.bubble = QRect(left, rowRect.top(), bubbleWidth, bubbleHeight);
    int y = rowRect.top() + padding;
    if (hasFile) {
        g.file = QRect(left + padding, y, file.width(), file.height());
        y += file.height() + fileTextGap;
    }
    if (text.lines > 0)
        g.text = QRect(left + padding, y, contentWidth, textHeight);

    const int timeTop = g.bubble.bottom() + 1 + timeGap;
    g.time = QRect(rowRect.left(), timeTop, rowRect.width(), timeLineHeight());
    if (messageStatusMark(index.data(MessageListModel::RecordRole).toJsonObject()) != MessageStatusMark::none) {
        const int markLeft = isMe ? rowRect.right() + 1 - markSize : rowRect.left();
        g.mark = QRect(markLeft, timeTop + (g.time.height() - markSize) / 2, markSize, markSize);
    }
    return g;
}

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
        const QRectF ring = r.adjusted(0.75, 0.75, -0.75, -0.75);
        painter->drawArc(ring, -m_spinnerAngle * 16, 270 * 16);
        break;
    }
    case MessageStatusMark::failed: {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, Icons::pixmap(QStringLiteral("error_outline"), AppColors::color(AppColors::red),
                                                markSize, ratio));
        break;
    }
    case MessageStatusMark::read:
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

void MessageBubbleDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (const MessageListModel *model = messageModel(index)) {
        const quint32 hint = model->layoutHint(index.row());
        if (!hintIsExact(hint) && measureExactly(index))
            Q_EMIT rowHeightCorrected(index.row());
    }
    const RowGeometry g = geometry(option.rect, index);
    const bool isMe = index.data(MessageListModel::IsMeRole).toBool();
    const bool hasFile = index.data(MessageListModel::HasFileRole).toBool();
    const bool accent = isMe && !hasFile;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF bubble = QRectF(g.bubble).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    const QPainterPath path = bubblePath(bubble, isMe, cornerRadius, senderCornerRadius);
    painter->setPen(QPen(AppColors::color(AppColors::border), borderWidth));
    painter->setBrush(AppColors::color(accent ? AppColors::brand : AppColors::surface));
    painter->drawPath(path);

    if (!g.file.isEmpty())
        paintFileContent(painter, g.file, index);

    if (!g.text.isEmpty()) {
        const int padding = hasFile ? filePadding : textPadding;
        const int contentMax = std::min(maxBubbleWidth(), option.rect.width()) - 2 * padding;
        const TextBlock &text = textBlock(index, contentMax);
        painter->setPen(accent ? AppColors::color(AppColors::surface) : AppColors::color(AppColors::textPrimary));
        text.layout.draw(painter, g.text.topLeft());
    }

    // The time on the sender's side, and after it the mark.
    const QString time = index.data(MessageListModel::TimeTextRole).toString();
    painter->setFont(m_timeFont);
    painter->setPen(AppColors::color(AppColors::textFaint));
    QRect timeRect = g.time;
    if (!g.mark.isEmpty()) {
        if (isMe)
            timeRect.setRight(g.mark.left() - markGap - 1);
        else
            timeRect.setLeft(g.mark.right() + markGap + 1);
    }
    painter->drawText(timeRect, (isMe ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, time);
    if (!g.mark.isEmpty())
        paintStatusMark(painter, g.mark, index.data(MessageListModel::StatusMarkRole).toInt());
    painter->restore();
}
