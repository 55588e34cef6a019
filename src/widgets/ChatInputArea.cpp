/*
 * Handles composing a message: a text field that sizes itself to its content, a row of buttons and
 * a strip of cards for files waiting to go. Key presses, clicks and long presses become signals
 * that the area passes outwards; nothing is sent, pasted or removed here. New content comes back
 * in through setText and setPendingFiles. The stored entries decide the strip, the hint and,
 * together with the field's text, the send button's look, so they must be stored before those
 * parts are refreshed.
 */
#include "widgets/ChatInputArea.h"

#include "config/DebugConfig.h"
#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/ChatFormat.h"
#include "widgets/ElidedLabel.h"
#include "widgets/FocusChain.h"
#include "widgets/ImageDecoding.h"
#include "widgets/ScrollArea.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDragEnterEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QBuffer>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSet>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int fieldPixelSize = 13;
constexpr int fieldVerticalPadding = 6;
constexpr int fieldHorizontalPadding = 10;

// Makes the buttons on both sides of the field. They share one fixed size, and the parent owns
// them.
QToolButton *tileButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setFixedSize(ChatInputArea::buttonSize, ChatInputArea::buttonSize);
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click leaves the focus in the message field.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// A pending file's name and size under its preview.
WidgetStyle pendingCardText(QRgb colour)
{
    return {.text = AppColors::color(colour),
            .background = Qt::transparent,
            .borderWidth = 0,
            .padding = QMargins(6, 0, 6, 0)};
}

// The hover shade is derived from the fill: darker(106) divides its brightness by 1.06, so one of
// 212 becomes 200.
WidgetStyle tileStyle(QRgb fill)
{
    return {.background = AppColors::color(fill),
            .borderWidth = 0,
            .radius = 8,
            .hoverBackground = AppColors::color(fill).darker(106)};
}

// Any URL counts, not just a local file, so a dragged web link is also left to the parent widgets.
// Missing mime data counts as no files.
bool carriesFiles(const QMimeData *mime)
{
    return mime && mime->hasUrls();
}

} // namespace

// Fonts, style and document margin are set before the first fixed height is computed at the end,
// because heightForLines reads the font and the margin.
ChatInputField::ChatInputField(QWidget *parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("messageInput"));
    setAcceptRichText(false);
    setTabChangesFocus(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // With the horizontal scroll bar off, a long unbroken word such as a link must be able to
    // break anywhere, or its end could not be seen.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFont(AppTheme::fontOf(fieldPixelSize, 400));
    // The theme's fields change border and padding when focused; this one keeps its look.
    AppTheme::setStyle(this, {.text = AppColors::color(AppColors::textPrimary),
                              .background = AppColors::color(AppColors::lightGrey),
                              .borderWidth = 0,
                              .radius = 16,
                              .padding = QMargins(fieldHorizontalPadding, fieldVerticalPadding, fieldHorizontalPadding,
                                                  fieldVerticalPadding),
                              .fontSize = fieldPixelSize,
                              .sameWhenFocused = true});
    document()->setDocumentMargin(2);
    // Its look does not change with the focus, so the focus ring shows it.
    setProperty("focusRing", QStringLiteral("ring"));
    // The vertical policy is fixed because the field's height comes from its own setFixedHeight
    // calls, not from spare room in the layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_longPress.setSingleShot(true);
    m_longPress.setInterval(longPressMs);
    connect(&m_longPress, &QTimer::timeout, this, &ChatInputField::longPressed);
    // The document's size changes both when text is edited and when a new width wraps it
    // differently, so this one connection covers either case.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ChatInputField::fitToContent);
    setFixedHeight(heightForLines(1));
}

// Turns a number of text lines into a widget height. With a line spacing of 16, a document margin
// of 2 and 12 of surrounding padding, one line needs 16 + 4 + 12 = 32 and four lines need 80.
int ChatInputField::heightForLines(int lines) const
{
    const QFontMetrics metrics(font());
    // What surrounds the text: the style's padding and frame as the viewport's margins
    // show them, once the field has been laid out.
    const int chrome = viewport()->height() > 0 && height() > viewport()->height() ? height() - viewport()->height()
                                                                                   : 2 * fieldVerticalPadding;
    return lines * metrics.lineSpacing() + 2 * int(document()->documentMargin()) + chrome;
}

// Fits the height to the wrapped text, from one line up to maxVisibleLines; beyond that the
// vertical scroll bar takes over.
void ChatInputField::fitToContent()
{
    const QFontMetrics metrics(font());
    const double contentHeight = document()->size().height() - 2 * document()->documentMargin();
    // Subtracting 0.2 absorbs small rounding excess: content 33 high at a spacing of 16 is 2.06
    // lines, which would round up to 3 but becomes 1.86 and gives 2. An empty result is raised to
    // 1.
    const int lines = std::clamp(int(std::ceil(contentHeight / metrics.lineSpacing() - 0.2)), 1, maxVisibleLines);
    const int height = heightForLines(lines);
    // Setting the height causes another resizeEvent, which calls this method again; the comparison
    // ends that cycle once the height has settled.
    if (height != this->height())
        setFixedHeight(height);
}

// Reports the current height, so the layout follows the field as it grows and shrinks.
QSize ChatInputField::sizeHint() const
{
    return QSize(200, height());
}

QSize ChatInputField::minimumSizeHint() const
{
    return QSize(60, heightForLines(1));
}

// A new width can change both the number of wrapped lines and how much of the hint fits, so both
// are worked out again after the base class has updated the viewport.
void ChatInputField::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    fitToContent();
    fitHint();
}

// A new font or style changes the width of the hint's letters or the room around them, so the cut
// is made again from the full hint.
void ChatInputField::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitHint();
}

void ChatInputField::setHint(const QString &hint)
{
    m_hint = hint;
    fitHint();
}

void ChatInputField::fitHint()
{
    // The field draws its placeholder wrapped at words, and a one-line field shows only
    // the first line of it, cut without a sign: the hint is cut to the line's width
    // instead, ending in an ellipsis.
    const int margin = int(document()->documentMargin());
    // The document margin lies on both sides of the text: a viewport 200 wide leaves 196 for the
    // hint. Before the field has a usable width the whole hint is set, and a later resize cuts it.
    const int width = viewport()->width() - 2 * margin;
    const QString shown = width > 0 ? fontMetrics().elidedText(m_hint, Qt::ElideRight, width) : m_hint;
    if (shown != placeholderText())
        setPlaceholderText(shown);
}

// Keys are tested from the most specific case down, and whatever is not handled here goes to the
// editor. Return with Control also sends, since only Shift is excluded.
void ChatInputField::keyPressEvent(QKeyEvent *event)
{
    // The keypad's key arrives as Key_Enter, so it does not match and reaches the editor, which
    // breaks the line.
    const bool enter = event->key() == Qt::Key_Return && !(event->modifiers() & Qt::KeypadModifier);
    if (enter && !event->isAutoRepeat() && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        Q_EMIT sendRequested();
        return;
    }
    if (enter && (event->modifiers() & Qt::ShiftModifier)) {
        // A plain newline, not the editor's line separator, so the text sent is plain.
        textCursor().insertText(QStringLiteral("\n"));
        ensureCursorVisible();
        event->accept();
        return;
    }
    // The modifiers must be exactly Control; Control+Shift+V does not match and goes on to the
    // editor. Accepting the event without calling the base class keeps the editor from pasting as
    // well.
    if (event->key() == Qt::Key_V && event->modifiers() == Qt::ControlModifier) {
        DebugConfig::copyPasteDebug(QStringLiteral("检测到粘贴快捷键，开始处理粘贴..."));
        event->accept();
        Q_EMIT pasteRequested();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// Starts the long-press timer and remembers where the press began. The base class still gets the
// event, so placing the cursor and selecting text work as usual.
void ChatInputField::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressPosition = event->position().toPoint();
        m_longPress.start();
    }
    QTextEdit::mousePressEvent(event);
}

// A pointer that has moved too far means a selection, not a long press. With a drag distance of
// 10, moving 6 across and 5 down adds up to 11 and stops the timer, while smaller trembling is
// tolerated.
void ChatInputField::mouseMoveEvent(QMouseEvent *event)
{
    if (m_longPress.isActive()
        && (event->position().toPoint() - m_pressPosition).manhattanLength() > QApplication::startDragDistance())
        m_longPress.stop();
    QTextEdit::mouseMoveEvent(event);
}

// Releasing before longPressMs has passed makes it a plain click; after the timer has fired,
// stopping it does nothing.
void ChatInputField::mouseReleaseEvent(QMouseEvent *event)
{
    m_longPress.stop();
    QTextEdit::mouseReleaseEvent(event);
}

// Ignoring the event lets Qt offer the drag to the parent widgets. The move and drop handlers
// repeat the test, because the editor's own handlers could otherwise take the files as text.
void ChatInputField::dragEnterEvent(QDragEnterEvent *event)
{
    // Dropped files belong to the screen's pending strip, not into the text.
    if (carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    QTextEdit::dragEnterEvent(event);
}

void ChatInputField::dragMoveEvent(QDragMoveEvent *event)
{
    if (carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    QTextEdit::dragMoveEvent(event);
}

void ChatInputField::dropEvent(QDropEvent *event)
{
    if (carriesFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    QTextEdit::dropEvent(event);
}

ChatInputArea::ChatInputArea(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chatInputArea"));
    // A plain QWidget subclass does not paint a style sheet's background or border unless this
    // attribute is set.
    setAttribute(Qt::WA_StyledBackground, true);
    AppTheme::setStyle(this, {.background = AppColors::color(AppColors::surface),
                              .border = AppColors::color(AppColors::border),
                              .borderSide = WidgetStyle::BorderSide::top});

    // This must stay a QVBoxLayout: pendingStrip casts layout() to that type to insert the strip
    // at the top.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(8);

    // The strip of pending files above the row is made when files first wait (pendingStrip).

    auto *row = new QHBoxLayout;
    row->setSpacing(rowSpacing);
    row->setContentsMargins(0, 0, 0, 0);

    m_attach = tileButton(QStringLiteral("attachButton"), this);
    AppTheme::setStyle(m_attach, tileStyle(AppColors::lightGrey));
    m_attach->setIcon(Icons::icon(QStringLiteral("add"), AppColors::color(AppColors::textSecondary)));
    m_attach->setToolTip(AppLocalizations::of(this).selectFileType());
    m_attach->setAccessibleName(AppLocalizations::of(this).selectFileType());
    connect(m_attach, &QToolButton::clicked, this, &ChatInputArea::attachRequested);
    // Bottom alignment keeps the buttons level with the field's last line while the field grows
    // upwards.
    row->addWidget(m_attach, 0, Qt::AlignBottom);

    m_field = new ChatInputField(this);
    row->addWidget(m_field, 1, Qt::AlignBottom);

    m_send = tileButton(QStringLiteral("sendButton"), this);
    m_send->setAccessibleName(QStringLiteral("Send"));
    connect(m_send, &QToolButton::clicked, this, &ChatInputArea::sendRequested);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    column->addLayout(row);

    // Enter and the send button end in the same signal, so a receiver need not tell them apart.
    connect(m_field, &ChatInputField::sendRequested, this, &ChatInputArea::sendRequested);
    connect(m_field, &ChatInputField::pasteRequested, this, &ChatInputArea::pasteRequested);
    connect(m_field, &ChatInputField::longPressed, this, &ChatInputArea::maintenanceMenuRequested);
    // The text state is refreshed first, so hasText() is already right when textEdited arrives.
    // While setText is running textEdited is held back, so it reports the user's edits and not
    // text set by the program.
    connect(m_field, &QTextEdit::textChanged, this, [this] {
        recomputeHasText();
        if (!m_settingText)
            Q_EMIT textEdited(m_field->toPlainText());
    });

    updateHint();
    updateSendButton();
}

// Builds the strip on first use and returns the same one afterwards. It starts hidden, since
// asking for it does not mean there are files; rebuildStrip decides whether it shows.
QWidget *ChatInputArea::pendingStrip()
{
    // Most conversations are opened and left without attaching anything: the strip costs
    // the open nothing until files wait.
    if (!m_strip) {
        m_strip = buildStrip();
        m_strip->hide();
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, m_strip);
        // The strip is created after the row, so by default Tab would reach it last; this puts it
        // before the attach button, matching its place on the screen.
        placeBeforeInFocusChain(m_strip, m_attach);
    }
    return m_strip;
}

// Builds the frame, its header and an empty card list, and fills the member pointers that
// rebuildStrip uses. The cards themselves come later.
QWidget *ChatInputArea::buildStrip()
{
    auto *strip = new QFrame(this);
    strip->setObjectName(QStringLiteral("pendingStrip"));
    AppTheme::setStyle(strip, {.background = AppColors::color(AppColors::fieldFill),
                               .border = AppColors::color(AppColors::border),
                               .radius = 12});
    auto *layout = new QVBoxLayout(strip);
    layout->setContentsMargins(10, 6, 6, 8);
    layout->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    auto *clip = new QLabel(strip);
    clip->setPixmap(Icons::pixmap(QStringLiteral("attach_file"), AppColors::color(AppColors::textSecondary), 16,
                                  devicePixelRatioF()));
    AppTheme::setClear(clip);
    header->addWidget(clip);
    m_stripTitle = new QLabel(strip);
    m_stripTitle->setObjectName(QStringLiteral("pendingStripTitle"));
    m_stripTitle->setFont(AppTheme::fontOf(12, 500));
    AppTheme::setTextColour(m_stripTitle, AppColors::textSecondary);
    header->addWidget(m_stripTitle, 1);
    m_clearStrip = new QToolButton(strip);
    m_clearStrip->setObjectName(QStringLiteral("clearPendingFiles"));
    m_clearStrip->setIcon(Icons::icon(QStringLiteral("close"), AppColors::color(AppColors::textSecondary)));
    m_clearStrip->setIconSize(QSize(16, 16));
    m_clearStrip->setAccessibleName(AppLocalizations::of(this).close());
    m_clearStrip->setToolTip(AppLocalizations::of(this).close());
    m_clearStrip->setCursor(Qt::PointingHandCursor);
    connect(m_clearStrip, &QToolButton::clicked, this, &ChatInputArea::clearPendingFilesRequested);
    header->addWidget(m_clearStrip);
    layout->addLayout(header);

    auto *scroll = new ScrollArea(strip);
    scroll->setObjectName(QStringLiteral("pendingStripList"));
    scroll->setFixedHeight(stripListHeight + 4);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    m_cards = new QWidget;
    m_cards->setObjectName(QStringLiteral("pendingCards"));
    m_cardLayout = new QHBoxLayout(m_cards);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(8);
    // This stretch stays the layout's last item and pushes the cards to the left; rebuildStrip
    // counts on it being there.
    m_cardLayout->addStretch(1);
    // The scroll area takes ownership of the card container, which was created without a parent.
    scroll->setWidget(m_cards);
    layout->addWidget(scroll);
    return strip;
}

// Returns the entry's picture scaled to cover the card's preview, or a null pixmap when there is
// none. The cache is keyed by id alone, so new bytes under the same id are not read while that
// entry stays in the list.
QPixmap ChatInputArea::thumbnailFor(const QJsonObject &entry)
{
    const QString id = entry.value(QLatin1String("id")).toString();
    auto it = m_thumbnails.constFind(id);
    if (it != m_thumbnails.cend())
        return it.value();
    QPixmap pixmap;
    const QJsonValue value = entry.value(QLatin1String("thumbnail"));
    if (value.isString()) {
        QByteArray bytes = QByteArray::fromBase64(value.toString().toLatin1());
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        // Decode at the card's size: a photo of 20 megapixels is not needed whole.
        const QSize full = reader.size();
        const qreal ratio = devicePixelRatioF();
        // The target is in device pixels: 120 by 42 at a ratio of 1, and 240 by 84 at a ratio of
        // 2.
        const QSize target(int(cardWidth * ratio), int((stripListHeight - 38) * ratio));
        QSize decoded;
        // Decoding at twice the target leaves detail for the smooth scaling below. At a ratio of
        // 1, a 4000 by 3000 photo is decoded at 240 by 180 and then scaled to 120 by 90, which
        // still covers 120 by 42. Smaller pictures leave the size invalid.
        if (full.isValid() && (full.width() > target.width() * 2 || full.height() > target.height() * 2))
            decoded = full.scaled(target * 2, Qt::KeepAspectRatioByExpanding);
        const QImage image = ImageDecoding::readScaled(reader, decoded);
        if (!image.isNull()) {
            // Scaled in colour: a 1-bit picture scaled as it is comes out dithered.
            pixmap = QPixmap::fromImage(image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                            .scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
        }
    }
    // Failures are stored too, so a picture that cannot be decoded is not tried again at each
    // rebuild.
    m_thumbnails.insert(id, pixmap);
    return pixmap;
}

// Builds one card from top to bottom: preview, name, size, and a remove button laid over the
// corner. The entryId property is how pendingCard finds it again.
QWidget *ChatInputArea::buildCard(const QJsonObject &entry)
{
    const QString id = entry.value(QLatin1String("id")).toString();
    const QString type = entry.value(QLatin1String("type")).toString();
    auto *card = new QFrame(m_cards);
    card->setObjectName(QStringLiteral("pendingCard"));
    card->setProperty("entryId", id);
    card->setFixedSize(cardWidth, stripListHeight);
    AppTheme::setStyle(card, {.background = AppColors::color(AppColors::surface),
                              .border = AppColors::color(AppColors::border),
                              .radius = 8});
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(1, 1, 1, 4);
    layout->setSpacing(1);

    // The card's 80 are split into 42 for the preview and 38 for the margins, the gaps and the two
    // text lines. thumbnailFor subtracts the same 38, so both must change together.
    const int upperHeight = stripListHeight - 38;
    auto *upper = new QLabel(card);
    upper->setObjectName(QStringLiteral("pendingCardPreview"));
    upper->setFixedSize(cardWidth - 2, upperHeight);
    upper->setAlignment(Qt::AlignCenter);
    // Only images are decoded; other types, and images that fail to decode, take the icon branch.
    const QPixmap thumbnail = type == QLatin1String("image") ? thumbnailFor(entry) : QPixmap();
    if (!thumbnail.isNull()) {
        // The picture fills the upper part, clipped to the card's top corners.
        const qreal ratio = devicePixelRatioF();
        QPixmap clipped(QSize(upper->width(), upper->height()) * ratio);
        clipped.setDevicePixelRatio(ratio);
        clipped.fill(Qt::transparent);
        QPainter painter(&clipped);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF area(0, 0, upper->width(), upper->height());
        // The path reaches 8 below the preview: it ends at 50 while the pixmap ends at 42, so the
        // bottom curves of radius 7 fall outside and only the top corners are rounded.
        path.addRoundedRect(area.adjusted(0, 0, 0, 8), 7, 7);
        painter.setClipPath(path);
        const QSizeF shown = QSizeF(thumbnail.size()) / thumbnail.devicePixelRatio();
        // Centres the picture and lets the excess be cut: one of 120 by 90 in an area of 118 by 42
        // is drawn at (-1, -24).
        painter.drawPixmap(QPointF((area.width() - shown.width()) / 2, (area.height() - shown.height()) / 2),
                           thumbnail);
        // Painting must end before the label takes the pixmap.
        painter.end();
        upper->setPixmap(clipped);
        AppTheme::setClear(upper);
    } else {
        upper->setPixmap(
            Icons::pixmap(Icons::forFileType(type), AppColors::color(AppColors::grey), 24, devicePixelRatioF()));
        AppTheme::setStyle(upper, {.background = AppColors::color(AppColors::lightGrey),
                                   .borderWidth = 0,
                                   .radius = 7,
                                   .topCornersOnly = true});
    }
    layout->addWidget(upper);

    layout->addSpacing(3);
    auto *name = new ElidedLabel(entry.value(QLatin1String("name")).toString(), card);
    name->setObjectName(QStringLiteral("pendingCardName"));
    name->setFont(AppTheme::fontOf(11, 500));
    AppTheme::setStyle(name, pendingCardText(AppColors::textPrimary));
    layout->addWidget(name);
    auto *size = new QLabel(ChatFormat::formatBytes(qint64(entry.value(QLatin1String("size")).toDouble())), card);
    size->setObjectName(QStringLiteral("pendingCardSize"));
    size->setFont(AppTheme::fontOf(10, 400));
    AppTheme::setStyle(size, pendingCardText(AppColors::textFaint));
    layout->addWidget(size);

    auto *remove = new QToolButton(card);
    remove->setObjectName(QStringLiteral("removePendingFile"));
    remove->setFixedSize(badgeSize, badgeSize);
    remove->setIcon(Icons::icon(QStringLiteral("close"), AppColors::color(AppColors::surface)));
    remove->setIconSize(QSize(12, 12));
    remove->setCursor(Qt::PointingHandCursor);
    // Each named for its file: a reader hears which one a button removes.
    const QString removeName =
        AppLocalizations::of(this).delete_() + QLatin1Char(' ') + entry.value(QLatin1String("name")).toString();
    remove->setAccessibleName(removeName);
    remove->setToolTip(removeName);
    AppTheme::setStyle(remove, {.background = AppColors::color(AppColors::red),
                                .borderWidth = 0,
                                .radius = badgeSize / 2,
                                .padding = QMargins()});
    // The button is in no layout, so it is placed by hand: its left edge is at 120 - 16 - 3 = 101,
    // which leaves 3 to the card's right edge. raise() keeps it above the preview.
    remove->move(cardWidth - badgeSize - 3, 3);
    remove->raise();
    // The id is captured by value, because the entry reference does not outlive the rebuild that
    // created the card.
    connect(remove, &QToolButton::clicked, this, [this, id] { Q_EMIT removePendingFileRequested(id); });
    return card;
}

// Replaces all the cards with new ones made from the stored entries, in their order; decoded
// pictures come from the cache.
void ChatInputArea::rebuildStrip()
{
    // Nothing is built while there is nothing to show, but an existing strip goes on, so that old
    // cards are cleared and it gets hidden.
    if (!m_strip && !isStripShown())
        return;
    pendingStrip();
    // Stops at one item, the trailing stretch. takeAt hands over the layout item but does not
    // delete its widget, so both are deleted here.
    while (m_cardLayout->count() > 1) {
        QLayoutItem *item = m_cardLayout->takeAt(0);
        delete item->widget();
        delete item;
    }
    // Inserting just before the stretch keeps the order: the first card goes to index 0, the
    // second to index 1.
    for (const QJsonObject &entry : m_entries)
        m_cardLayout->insertWidget(m_cardLayout->count() - 1, buildCard(entry));
    m_stripTitle->setText(QStringLiteral("待发送文件 (%1)").arg(m_entries.size()));
    m_strip->setVisible(isStripShown());
}

// Takes the full list each time, not a change to it. The files count towards hasText() even when
// showFilePreview is false and the strip stays hidden.
void ChatInputArea::setPendingFiles(const QList<QJsonObject> &entries, bool showFilePreview)
{
    m_entries = entries;
    m_showFilePreview = showFilePreview;
    // Forget the pictures of entries that left.
    QSet<QString> ids;
    for (const QJsonObject &entry : entries)
        ids.insert(entry.value(QLatin1String("id")).toString());
    for (auto it = m_thumbnails.begin(); it != m_thumbnails.end();) {
        if (ids.contains(it.key()))
            ++it;
        else
            it = m_thumbnails.erase(it);
    }
    rebuildStrip();
    updateHint();
    recomputeHasText();
}

bool ChatInputArea::isStripShown() const
{
    return m_showFilePreview && !m_entries.isEmpty();
}

// Searches the cards that exist now. The pointer holds only until the next rebuild, which deletes
// every card.
QWidget *ChatInputArea::pendingCard(const QString &id) const
{
    if (!m_cards)
        return nullptr;
    for (QFrame *card : m_cards->findChildren<QFrame *>(QStringLiteral("pendingCard"))) {
        if (card->property("entryId").toString() == id)
            return card;
    }
    return nullptr;
}

QToolButton *ChatInputArea::removeButton(const QString &id) const
{
    QWidget *card = pendingCard(id);
    return card ? card->findChild<QToolButton *>(QStringLiteral("removePendingFile")) : nullptr;
}

QString ChatInputArea::text() const
{
    return m_field->toPlainText();
}

void ChatInputArea::setText(const QString &text)
{
    // Text equal to the field's is left alone, which keeps the cursor where it is when the user's
    // own edit is handed back.
    if (text == m_field->toPlainText())
        return;
    m_settingText = true;
    m_field->setPlainText(text);
    // Replacing the text moves the cursor to the start, so it is put at the end for typing to go
    // on.
    QTextCursor cursor = m_field->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_field->setTextCursor(cursor);
    m_settingText = false;
    recomputeHasText();
}

// Going through setText means the cursor ends after the added text and textEdited is not emitted.
void ChatInputArea::appendText(const QString &text)
{
    setText(m_field->toPlainText() + text);
}

// Called after every change of text or entries, but acts only when the answer flips. Two spaces
// with no files give false; adding one file gives true. The button is restyled before the signal
// goes out.
void ChatInputArea::recomputeHasText()
{
    const bool hasText = !m_field->toPlainText().trimmed().isEmpty() || !m_entries.isEmpty();
    if (hasText == m_hasText)
        return;
    m_hasText = hasText;
    updateSendButton();
    Q_EMIT hasTextChanged(hasText);
}

void ChatInputArea::updateSendButton()
{
    const QRgb fill = m_hasText ? AppColors::brand : AppColors::lightGrey;
    const QRgb icon = m_hasText ? AppColors::surface : AppColors::grey;
    AppTheme::setStyle(m_send, tileStyle(fill));
    m_send->setIcon(Icons::icon(QStringLiteral("send"), AppColors::color(icon)));
    m_send->setProperty("active", m_hasText);
}

// With files waiting, the hint asks for a description instead of a message. The accessible name
// gets the full hint, while the visible one may be cut.
void ChatInputArea::updateHint()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const QString hint = m_entries.isEmpty() ? l10n.inputMessageHintDesktop() : l10n.addDescriptionText();
    m_field->setHint(hint);
    m_field->setAccessibleName(hint);
}
