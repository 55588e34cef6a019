#include "widgets/MessageListView.h"

#include "l10n/AppLocalizations.h"
#include "models/MessageListModel.h"
#include "services/MessageKeys.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/IdText.h"
#include "widgets/FocusRing.h"
#include "widgets/LiveAnnouncer.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

MessageListView::MessageListView(QWidget *parent) : QAbstractItemView(parent)
{
    // Before anything asks for the list's accessible interface (setting its name does).
    MessageListAccessible::ensureInstalled();
    setObjectName(QStringLiteral("messageList"));
    setAccessibleName(QStringLiteral("Messages"));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setAutoScroll(false);
    setViewportMargins(sideMargin, verticalPadding, sideMargin, verticalPadding);
    verticalScrollBar()->setSingleStep(24);
    // A click on the list takes the keyboard focus from the input field; the keys it
    // does not use go on to the screen around it. With messages it is a Tab stop too
    // (updateFocusPolicy), and it draws its focus around the current message.
    setFocusPolicy(Qt::ClickFocus);
    setProperty("focusRing", QStringLiteral("own"));
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Base, AppColors::color(AppColors::fieldFill));
    page.setColor(QPalette::Window, AppColors::color(AppColors::fieldFill));
    setPalette(page);
    viewport()->setPalette(page);

    m_delegate = new MessageBubbleDelegate(this);
    setItemDelegate(m_delegate);
    connect(m_delegate, &MessageBubbleDelegate::rowHeightCorrected, this, &MessageListView::onRowHeightCorrected);

    // Rows measured differently while painting are laid out again once the frame is done.
    m_correctionTimer.setSingleShot(true);
    m_correctionTimer.setInterval(0);
    connect(&m_correctionTimer, &QTimer::timeout, this, &MessageListView::applyHeightCorrections);
    // The estimates of rows not shown yet, a slice per turn of the event loop.
    m_estimateTimer.setSingleShot(true);
    connect(&m_estimateTimer, &QTimer::timeout, this, &MessageListView::estimateWaitingRows);

    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, &MessageListView::onLongPress);

    m_announcer = new LiveAnnouncer(parent ? parent : this);
    m_spinnerClock.start();
    updateEmptyState();
}

MessageListView::~MessageListView()
{
    // Beside the list, it goes with it.
    delete m_announcer.data();
}

void MessageListView::changeEvent(QEvent *event)
{
    QAbstractItemView::changeEvent(event);
    if (event->type() == QEvent::ParentChange && m_announcer) {
        QWidget *beside = parentWidget() ? parentWidget() : this;
        if (m_announcer->parentWidget() != beside)
            m_announcer->setParent(beside);
    }
}

void MessageListView::setMessageModel(MessageListModel *model)
{
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    setModel(model);
    m_resetAnchor.reset();
    m_needsFullLayout = true;
    m_heights.clear();
    m_validTops = 0;
    if (model) {
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &MessageListView::noteAnchorBeforeReset);
        connect(model, &QAbstractItemModel::modelReset, this, &MessageListView::updateEmptyState);
        // The rows were replaced: the selected text's row with them.
        connect(model, &QAbstractItemModel::modelReset, this, &MessageListView::clearTextSelection);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &MessageListView::onRowsRemoved);
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] {
            m_needsFullLayout = true;
            scheduleDelayedItemsLayout();
        });
    }
    scheduleDelayedItemsLayout();
    updateEmptyState();
}

void MessageListView::setBubbleDelegate(MessageBubbleDelegate *delegate)
{
    if (!delegate || delegate == m_delegate)
        return;
    MessageBubbleDelegate *old = m_delegate;
    m_delegate = delegate;
    delegate->setParent(this);
    connect(m_delegate, &MessageBubbleDelegate::rowHeightCorrected, this, &MessageListView::onRowHeightCorrected);
    setItemDelegate(delegate);
    m_delegate->invalidateLayout();
    delete old;
    m_needsFullLayout = true;
    scheduleDelayedItemsLayout();
}

QWidget *MessageListView::buildEmptyState(QWidget *parent)
{
    const AppLocalizations &l10n = AppLocalizations::of(parent);
    auto *placeholder = new QWidget(parent);
    placeholder->setObjectName(QStringLiteral("emptyState"));
    placeholder->setAutoFillBackground(true);
    QPalette palette = placeholder->palette();
    palette.setColor(QPalette::Window, AppColors::color(AppColors::fieldFill));
    placeholder->setPalette(palette);

    auto *layout = new QVBoxLayout(placeholder);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(0);

    auto *tile = new QLabel(placeholder);
    tile->setObjectName(QStringLiteral("emptyStateIcon"));
    tile->setFixedSize(64, 64);
    tile->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(tile, {.background = AppColors::withOpacity(AppColors::brand, 0.1), .radius = 16});
    tile->setPixmap(Icons::pixmap(QStringLiteral("chat_bubble_outline"), AppColors::color(AppColors::brand), 32,
                                  parent ? parent->devicePixelRatioF() : 1.0));
    layout->addWidget(tile, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto *title = new QLabel(l10n.startConversation(), placeholder);
    title->setObjectName(QStringLiteral("emptyStateTitle"));
    title->setFont(AppTheme::fontOf(16, 600));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addSpacing(6);

    auto *subtitle = new QLabel(l10n.sendMessageOrFileToStart(), placeholder);
    subtitle->setObjectName(QStringLiteral("emptyStateSubtitle"));
    subtitle->setFont(AppTheme::fontOf(13, 400));
    AppTheme::setTextColour(subtitle, AppColors::textSecondary);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    return placeholder;
}

void MessageListView::setLoadPending(bool pending)
{
    if (pending == m_loadPending)
        return;
    m_loadPending = pending;
    updateEmptyState();
}

QWidget *MessageListView::emptyState()
{
    // A conversation with messages never shows the placeholder: it is made when first
    // needed, so opening one does not pay for its widgets.
    if (!m_emptyState) {
        m_emptyState = buildEmptyState(this);
        m_emptyState->setGeometry(rect());
        m_emptyState->hide();
    }
    return m_emptyState;
}

void MessageListView::updateEmptyState()
{
    const bool empty = !m_loadPending && (!m_model || m_model->rowCount() == 0);
    // Until the list is shown nothing is seen: the next show decides.
    if (empty && isVisible()) {
        QWidget *placeholder = emptyState();
        placeholder->setGeometry(rect());
        placeholder->show();
        placeholder->raise();
    } else if (m_emptyState) {
        m_emptyState->hide();
    }
    updateFocusPolicy();
}

void MessageListView::showEvent(QShowEvent *event)
{
    QAbstractItemView::showEvent(event);
    updateEmptyState();
}

void MessageListView::updateFocusPolicy()
{
    // An empty conversation has nothing to move between: Tab passes it by.
    const bool rows = m_model && m_model->rowCount() > 0;
    setFocusPolicy(rows ? Qt::StrongFocus : Qt::ClickFocus);
}

QModelIndex MessageListView::moveCursor(CursorAction, Qt::KeyboardModifiers)
{
    // The current message moves in keyPressEvent; nothing is ever selected.
    return {};
}

void MessageListView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy) && copySelectedText()) {
        event->accept();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const int rows = m_model ? m_model->rowCount() : 0;
    if (modifiers || rows == 0) {
        event->ignore();
        return;
    }
    const QModelIndex current = currentIndex();
    // The context menu key arrives as a context menu event (contextMenuEvent) as well.
    if (event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier)) {
        openMessageMenu(current.isValid() ? current : lowestRowOnScreen());
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!current.isValid()) {
            moveCurrentTo(lowestRowOnScreen().row());
        } else {
            const int step = event->key() == Qt::Key_Up ? -1 : 1;
            moveCurrentTo(std::clamp(current.row() + step, 0, rows - 1));
        }
        break;
    }
    case Qt::Key_Home:
        moveCurrentTo(0);
        break;
    case Qt::Key_End:
        moveCurrentTo(rows - 1);
        break;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        verticalScrollBar()->triggerAction(event->key() == Qt::Key_PageUp ? QAbstractSlider::SliderPageStepSub
                                                                          : QAbstractSlider::SliderPageStepAdd);
        // The current message stays on screen with the page.
        const QRect shown = viewport()->rect();
        if (!current.isValid() || !visualRect(current).intersects(shown)) {
            const QModelIndex edge =
                event->key() == Qt::Key_PageUp ? indexAt(QPoint(shown.width() / 2, 0)) : lowestRowOnScreen();
            if (edge.isValid())
                moveCurrentTo(edge.row());
        }
        break;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // What a click on the message's file does; a text message has no such action.
        if (current.isValid() && current.data(MessageListModel::HasFileRole).toBool())
            Q_EMIT fileActivated(current.data(MessageListModel::IdRole).toString());
        break;
    default:
        event->ignore();
        return;
    }
    event->accept();
}

QModelIndex MessageListView::lowestRowOnScreen() const
{
    if (!m_model || m_model->rowCount() == 0)
        return {};
    const QRect shown = viewport()->rect();
    const QModelIndex bottom = indexAt(QPoint(shown.width() / 2, shown.bottom()));
    return bottom.isValid() ? bottom : m_model->index(m_model->rowCount() - 1);
}

void MessageListView::moveCurrentTo(int row)
{
    if (!m_model || row < 0 || row >= m_model->rowCount() || !selectionModel())
        return;
    const QModelIndex index = m_model->index(row);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index, EnsureVisible);
}

void MessageListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    // The ring stands outside the bubble, a few pixels beyond the row's own box.
    const int ringReach = FocusRing::ringGap + FocusRing::ringWidth + 1;
    for (const QModelIndex &index : {previous, current}) {
        if (index.isValid())
            viewport()->update(visualRect(index).adjusted(0, -ringReach, 0, ringReach));
    }
    if (current.isValid() && hasFocus() && QAccessible::isActive()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(current.row());
        QAccessible::updateAccessibility(&focus);
    }
}

void MessageListView::focusInEvent(QFocusEvent *event)
{
    // Past QAbstractItemView's own, which would make the first row current; the start row
    // is chosen below.
    QAbstractScrollArea::focusInEvent(event); // NOLINT(bugprone-parent-virtual-call)
    // The keyboard starts from a message on screen: the one it left when it is still
    // shown, else the lowest one (the newest a reader has before them).
    const QModelIndex current = currentIndex();
    if (event->reason() != Qt::MouseFocusReason
        && (!current.isValid() || !visualRect(current).intersects(viewport()->rect()))) {
        const QModelIndex start = lowestRowOnScreen();
        if (start.isValid() && selectionModel())
            selectionModel()->setCurrentIndex(start, QItemSelectionModel::NoUpdate);
    } else if (current.isValid()) {
        currentChanged(current, QModelIndex());
    }
    viewport()->update();
}

void MessageListView::focusOutEvent(QFocusEvent *event)
{
    // As on the way in, past QAbstractItemView's own (which only repaints, as this does).
    QAbstractScrollArea::focusOutEvent(event); // NOLINT(bugprone-parent-virtual-call)
    viewport()->update();
}

void MessageListView::openMessageMenu(const QModelIndex &index)
{
    if (!index.isValid() || index.model() != model())
        return;
    scrollTo(index, EnsureVisible);
    const QRect bubble = m_delegate->geometry(visualRect(index), index).bubble;
    Q_EMIT actionMenuRequested(index.data(MessageListModel::IdRole).toString(),
                               index.data(MessageListModel::IsMeRole).toBool(),
                               viewport()->mapToGlobal(bubble.center()));
}

QString MessageListView::deliveryStateText(const QModelIndex &index)
{
    // What the mark under one of this device's messages says, and the wait before it
    // shows one: a reader hears a failed send apart from a sent one, text or file. A sent
    // or read message reads plainly. The catalogue names a cancelled upload; for the other
    // states it has no word, and a reader hears them in English, as the other names only
    // readers hear ("Send", "Position").
    if (!index.data(MessageListModel::IsMeRole).toBool())
        return {};
    const QString status = index.data(MessageListModel::StatusRole).toString();
    if (status == QLatin1String("failed"))
        return QStringLiteral("failed");
    if (status == QLatin1String("sending"))
        return QStringLiteral("sending");
    if (status == QLatin1String("uploading"))
        return QStringLiteral("uploading");
    if (status == QLatin1String("cancelled"))
        return AppLocalizations::current().uploadCancelled();
    return {};
}

QString MessageListView::rowDescription(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QString sender;
    if (index.data(MessageListModel::IsMeRole).toBool()) {
        sender = l10n.myself();
    } else {
        const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
        const QString device = idText(record.value(MessageKeys::sourceDeviceId));
        if (m_senderNames && !device.isEmpty())
            sender = m_senderNames(device);
        if (sender.isEmpty())
            sender = l10n.unknownDevice();
    }
    QStringList parts;
    if (index.data(MessageListModel::HasFileRole).toBool()) {
        parts << index.data(MessageListModel::FileNameRole).toString() << m_delegate->fileStateText(index);
    }
    parts << index.data(MessageListModel::TextRole).toString() << deliveryStateText(index)
          << index.data(MessageListModel::TimeTextRole).toString();
    parts.removeAll(QString());
    return sender + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

void MessageListView::announceArrivals(int start, int end)
{
    // Only what others sent: this device's own messages were just typed by the reader.
    // A burst is announced by its latest message (LiveAnnouncer keeps to one a second).
    for (int row = end; row >= start; --row) {
        const QModelIndex index = m_model->index(row);
        if (!index.data(MessageListModel::IsMeRole).toBool()) {
            m_announcer->offer(rowDescription(index));
            return;
        }
    }
}

void MessageListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    if (m_pressIndex.isValid() && m_pressIndex.row() >= start && m_pressIndex.row() <= end)
        m_longPressTimer.stop();
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
}

void MessageListView::paintEvent(QPaintEvent *event)
{
    if (layoutPending())
        doItemsLayout();
    // Whatever brought rows on screen without measuring them (a change of the
    // viewport's size, a layout): this frame shows the rows where they will stay.
    if (measureRowsOnScreen())
        viewport()->update();
    QPainter painter(viewport());
    const QRect area = event->rect();
    if (m_model && !m_heights.empty()) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        const qint64 offset = verticalOffset();
        int row = rowAtContentY(offset + area.top());
        const int rows = std::min<int>(int(m_heights.size()), m_model->rowCount());
        for (row = std::max(row, 0); row < rows; ++row) {
            const qint64 top = topOf(row) - offset;
            if (top > area.bottom())
                break;
            option.rect = QRect(0, int(top), viewport()->width(), m_heights[std::size_t(row)]);
            if (option.rect.intersects(area))
                m_delegate->paint(&painter, option, m_model->index(row));
        }
        paintCurrentRing(&painter);
    }
    painter.end();
    updateSpinners();
}

void MessageListView::paintCurrentRing(QPainter *painter)
{
    const FocusRing *ring = FocusRing::instance();
    const QModelIndex current = currentIndex();
    if (!hasFocus() || !current.isValid() || (ring && !ring->keyboardNavigating()))
        return;
    const QRect rect = visualRect(current);
    if (!rect.isValid())
        return;
    const QRect bubble = m_delegate->geometry(rect, current).bubble;
    // This device's text bubbles are filled with the brand colour: a neutral ring stands
    // apart from them; the white bubbles take the brand ring.
    const bool brandBubble =
        current.data(MessageListModel::IsMeRole).toBool() && !current.data(MessageListModel::HasFileRole).toBool();
    FocusRing::paintAround(painter, QRectF(bubble),
                           AppColors::color(brandBubble ? AppColors::textPrimary : AppColors::brand),
                           QRectF(viewport()->rect()));
}

void MessageListView::updateSpinners()
{
    // The spinner turns only while an uploading row is on screen.
    if (!m_model || m_model->rowCount() == 0) {
        m_spinnerTimer.stop();
        return;
    }
    bool spinning = false;
    const QRect area = viewport()->rect();
    const QModelIndex first = indexAt(QPoint(area.width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        if (visualRect(index).top() > area.bottom())
            break;
        if (index.data(MessageListModel::StatusMarkRole).toInt() == int(MessageStatusMark::uploading)) {
            spinning = true;
            break;
        }
    }
    if (spinning && !m_spinnerTimer.isActive())
        m_spinnerTimer.start(spinnerFrameMs, this);
    else if (!spinning)
        m_spinnerTimer.stop();
}

void MessageListView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_spinnerTimer.timerId()) {
        QAbstractItemView::timerEvent(event);
        return;
    }
    m_delegate->setSpinnerAngle(int((m_spinnerClock.elapsed() * 360 / 1000) % 360));
    const QRect area = viewport()->rect();
    const QModelIndex first = indexAt(QPoint(area.width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; m_model && row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        const QRect rect = visualRect(index);
        if (rect.top() > area.bottom())
            break;
        if (index.data(MessageListModel::StatusMarkRole).toInt() == int(MessageStatusMark::uploading)) {
            const MessageBubbleDelegate::RowGeometry g = m_delegate->geometry(rect, index);
            viewport()->update(g.mark.adjusted(-1, -1, 1, 1));
        }
    }
}

void MessageListView::mousePressEvent(QMouseEvent *event)
{
    m_longPressFired = false;
    m_pressPosition = event->position().toPoint();
    m_pressIndex = indexAt(m_pressPosition);
    if (event->button() == Qt::LeftButton && m_pressIndex.isValid())
        m_longPressTimer.start();
    // A press of the left button starts a selection in a message's text and ends any
    // other; the right button keeps it for the text's menu.
    if (event->button() == Qt::LeftButton) {
        clearTextSelection();
        if (m_pressIndex.isValid()
            && m_delegate->hitTest(visualRect(m_pressIndex), m_pressIndex, m_pressPosition)
                   == MessageBubbleDelegate::Area::text) {
            m_selectionAnchor = m_delegate->textPositionAt(visualRect(m_pressIndex), m_pressIndex, m_pressPosition);
            if (m_selectionAnchor >= 0)
                m_selectionIndex = m_pressIndex;
        }
    }
    // Not QListView's press: it would select and move the current row.
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void MessageListView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint position = event->position().toPoint();
    const bool dragged = (position - m_pressPosition).manhattanLength() > QApplication::startDragDistance();
    if (m_longPressTimer.isActive() && dragged)
        m_longPressTimer.stop();
    // Dragging from a text selects in that text, whatever row the pointer is over.
    if (m_selectionIndex.isValid() && (event->buttons() & Qt::LeftButton) && (dragged || m_selecting)
        && !m_longPressFired) {
        m_selecting = true;
        const QRect rect = visualRect(m_selectionIndex);
        const int at = m_delegate->textPositionAt(rect, m_selectionIndex, position);
        m_delegate->setTextSelection(m_selectionIndex.data(MessageListModel::RowKeyRole).toString(), m_selectionAnchor,
                                     at);
        viewport()->update(rect);
        viewport()->setCursor(Qt::IBeamCursor);
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(position);
    const bool overFile =
        index.isValid() && m_delegate->hitTest(visualRect(index), index, position) == MessageBubbleDelegate::Area::file;
    const bool overLink = index.isValid() && !m_delegate->linkAt(visualRect(index), index, position).isEmpty();
    const bool overText =
        index.isValid() && m_delegate->hitTest(visualRect(index), index, position) == MessageBubbleDelegate::Area::text;
    viewport()->setCursor(overFile || overLink ? Qt::PointingHandCursor : overText ? Qt::IBeamCursor : Qt::ArrowCursor);
    event->accept();
}

void MessageListView::mouseReleaseEvent(QMouseEvent *event)
{
    m_longPressTimer.stop();
    const QPoint position = event->position().toPoint();
    // A drag that selected text is no click: a link under its end stays closed.
    const bool selected = std::exchange(m_selecting, false) && !m_delegate->selectedRowKey().isEmpty();
    if (event->button() == Qt::LeftButton && !selected && !m_longPressFired && m_pressIndex.isValid()
        && indexAt(position) == m_pressIndex) {
        const QModelIndex index = m_pressIndex;
        const MessageBubbleDelegate::Area area = m_delegate->hitTest(visualRect(index), index, position);
        if (area == MessageBubbleDelegate::Area::file) {
            const QString id = index.data(MessageListModel::IdRole).toString();
            const QString action =
                m_delegate->fileActionAt(m_delegate->geometry(visualRect(index), index).file, index, position);
            if (action == QLatin1String("open"))
                Q_EMIT fileActivated(id);
            else if (!action.isEmpty())
                Q_EMIT fileActionRequested(id, action);
        } else if (area == MessageBubbleDelegate::Area::text) {
            const QString address = m_delegate->linkAt(visualRect(index), index, position);
            if (!address.isEmpty())
                Q_EMIT linkActivated(index.data(MessageListModel::IdRole).toString(), address);
        }
    }
    m_pressIndex = QPersistentModelIndex();
    event->accept();
}

QString MessageListView::selectedText() const
{
    if (!m_selectionIndex.isValid())
        return {};
    return m_delegate->selectedText(m_selectionIndex);
}

bool MessageListView::copySelectedText()
{
    const QString text = selectedText();
    if (text.isEmpty())
        return false;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    return true;
}

void MessageListView::clearTextSelection()
{
    m_selecting = false;
    m_selectionAnchor = -1;
    const QModelIndex shown = m_selectionIndex;
    m_selectionIndex = QPersistentModelIndex();
    if (m_delegate->selectedRowKey().isEmpty())
        return;
    m_delegate->setTextSelection({}, 0, 0);
    if (shown.isValid())
        viewport()->update(visualRect(shown));
    else
        viewport()->update();
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
}

void MessageListView::onLongPress()
{
    if (!m_pressIndex.isValid())
        return;
    m_longPressFired = true;
    const QModelIndex index = m_pressIndex;
    const QPoint global = viewport()->mapToGlobal(m_pressPosition);
    switch (m_delegate->hitTest(visualRect(index), index, m_pressPosition)) {
    case MessageBubbleDelegate::Area::text:
        showTextMenu(index, global);
        break;
    case MessageBubbleDelegate::Area::file:
        Q_EMIT fileContextMenuRequested(index.data(MessageListModel::IdRole).toString(), global);
        break;
    case MessageBubbleDelegate::Area::bubble:
    case MessageBubbleDelegate::Area::row:
        Q_EMIT actionMenuRequested(index.data(MessageListModel::IdRole).toString(),
                                   index.data(MessageListModel::IsMeRole).toBool(), global);
        break;
    case MessageBubbleDelegate::Area::none:
        break;
    }
}

void MessageListView::contextMenuEvent(QContextMenuEvent *event)
{
    // The context menu key: the current message's action menu, wherever the pointer is.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        const QModelIndex current = currentIndex();
        openMessageMenu(current.isValid() ? current : lowestRowOnScreen());
        event->accept();
        return;
    }
    // Context menus of the viewport arrive here in its coordinates.
    const QPoint position = event->pos();
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    switch (m_delegate->hitTest(visualRect(index), index, position)) {
    case MessageBubbleDelegate::Area::text:
        showTextMenu(index, event->globalPos());
        break;
    case MessageBubbleDelegate::Area::file:
        Q_EMIT fileContextMenuRequested(index.data(MessageListModel::IdRole).toString(), event->globalPos());
        break;
    default:
        break;
    }
    event->accept();
}

void MessageListView::showTextMenu(const QModelIndex &index, const QPoint &globalPosition)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const QString id = index.data(MessageListModel::IdRole).toString();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (index.data(MessageListModel::HasFileRole).toBool()) {
        menu->addAction(l10n.openFileLocation(), this, [this, id] { Q_EMIT openFileLocationRequested(id); });
    }
    menu->addAction(l10n.delete_(), this, [this, id] { Q_EMIT deleteMessageRequested(id); });
    menu->popup(globalPosition);
}

void MessageListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    if (layoutPending() || !m_model || int(m_heights.size()) != m_model->rowCount())
        return;
    // A changed record may take another height (a text edited, a file part appearing);
    // measure it again and move the rows after it only when its height moved.
    const Anchor anchor = currentAnchor(true);
    bool corrected = false;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        if (m_delegate->measureExactly(m_model->index(row), true)) {
            const int height = rowHeightOf(row);
            if (height != m_heights[std::size_t(row)]) {
                m_heights[std::size_t(row)] = height;
                invalidateTopsFrom(row);
                corrected = true;
            }
        }
    }
    if (corrected) {
        updateGeometries();
        restoreAnchor(anchor);
    }
    viewport()->update();
}
