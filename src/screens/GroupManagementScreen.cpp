/*
 * Shows a group with its members as a page and lets the user rename the group, rename this device
 * or remove a member. The state's changed signal runs rebuild(), which replaces the whole scrolled
 * content with cards made from the current data. A tap on a member opens a sheet of options, which
 * closes before it opens the matching dialog, and that dialog calls the state once the user
 * confirms. Callbacks that can run late hold weak pointers and check them first, since the screen,
 * the state or the dialog may be gone by then. build() has to precede rebuild(), which uses its
 * widgets.
 */
#include "screens/GroupManagementScreen.h"

#include "l10n/AppLocalizations.h"
#include "screens/AdoptScreenState.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/AppBar.h"
#include "widgets/BrandPanel.h"
#include "widgets/EmptyState.h"
#include "widgets/ElidedLabel.h"
#include "widgets/ModalDialog.h"
#include "widgets/ProgressDialog.h"
#include "widgets/ProgressRing.h"
#include "widgets/ScrollArea.h"

#include <QAbstractButton>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <memory>

namespace {

constexpr int contentMaxWidth = 720;

// A member's tile: the emoji on a tinted square, a status dot at its lower right.
class DeviceTile : public QWidget
{
public:
    // The fixed 48 pixels leave room for the status dot: the tile itself covers 44, and the dot's
    // white backing reaches from 33 to 47, past the tile's edge.
    DeviceTile(QString emoji, bool mine, bool online, QWidget *parent)
        : QWidget(parent), m_emoji(std::move(emoji)), m_mine(mine), m_online(online)
    {
        setFixedSize(48, 48);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The tint tells this device from the others and has nothing to do with being online; that
        // is left to the dot.
        painter.setBrush(m_mine ? AppColors::withOpacity(AppColors::brand, 0.12)
                                : AppColors::withOpacity(AppColors::green, 0.12));
        painter.drawRoundedRect(QRectF(0, 0, 44, 44), 12, 12);
        QFont font = AppTheme::appFont();
        // Sized in pixels and not points, so the emoji keeps its proportion to the 44-pixel tile
        // whatever the font resolution.
        font.setPixelSize(22);
        painter.setFont(font);
        painter.setPen(AppColors::color(AppColors::textPrimary));
        painter.drawText(QRectF(0, 0, 44, 44), Qt::AlignCenter, m_emoji);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(33, 33, 14, 14));
        painter.setBrush(m_online ? AppColors::color(AppColors::green) : AppColors::color(AppColors::grey));
        painter.drawEllipse(QRectF(35, 35, 10, 10));
    }

private:
    QString m_emoji;
    bool m_mine;
    bool m_online;
};

// A member card that opens the member's options when tapped anywhere.
class MemberCard : public QFrame
{
public:
    // The class has no Q_OBJECT and so no signals of its own; it reports a tap through this
    // callback. While it is empty, taps do nothing.
    std::function<void()> onTap;

    using QFrame::QFrame;

protected:
    // Acts on release and only inside the card, so pressing and then dragging off cancels the tap.
    // Labels in the card pass their mouse events up to it, while a click on the options button
    // stays with the button.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
            onTap();
        QFrame::mouseReleaseEvent(event);
    }
};

// The caption is the field's buddy, which ties the two together for assistive tools. The holder
// has no parent until the caller places it.
QWidget *labelledField(const QString &label, QLineEdit *field)
{
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *caption = new QLabel(label);
    caption->setFont(AppTheme::fontOf(12, 500));
    AppTheme::setTextColour(caption, AppColors::textSecondary);
    caption->setBuddy(field);
    layout->addWidget(caption);
    layout->addWidget(field);
    return holder;
}

// A dialog with one focused name field: Cancel closes it; OK (or Enter) hands the
// text to submit, which answers whether the dialog may close.
ModalDialog *nameDialog(QWidget *context, const QString &title, const QString &text, const QString &label,
                        const QString &hint, std::function<bool(const QString &)> submit)
{
    // The texts are looked up through the context widget, as the dialog itself does not exist yet.
    const AppLocalizations &l10n = AppLocalizations::of(context);
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(title);
    auto *field = new QLineEdit(text);
    field->setPlaceholderText(hint);
    field->setAccessibleName(label);
    field->setMinimumWidth(320);
    dialog->setContent(labelledField(label, field));
    // Becomes null when the dialog is deleted, so a button callback that runs late finds out
    // instead of using a dead pointer.
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    // Shared by the OK button and the Enter key, so both obey the same check. The guard is tested
    // first because field is a raw pointer that may be read only while the dialog exists. If
    // submit answers false, the dialog stays open with the text as typed.
    auto ok = [guard, field, submit]() {
        if (guard && submit(field->text()))
            guard->done(true);
    };
    dialog->addButton(l10n.ok(), QStringLiteral("raised"), ok);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, ok);
    dialog->open();
    // Done after open(), so the field ends up with the focus wherever opening put it. With the
    // whole text selected, typing replaces a name that was filled in.
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    return dialog;
}

} // namespace

// Only makes the state from the record; the constructor below does the setup for both.
GroupManagementScreen::GroupManagementScreen(GroupRecord group, QWidget *parent)
    : GroupManagementScreen(new GroupManagementScreenState(std::move(group)), parent)
{
}

// The progress opener is in place and the signal connected before loadGroupDetails() runs, so
// neither a waiting dialog nor a change is lost. The direct rebuild() gives the page its first
// look before that.
GroupManagementScreen::GroupManagementScreen(GroupManagementScreenState *state, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    adoptScreenState(this, m_state);
    // Each waiting dialog is this screen's own, and its closer closes exactly it.
    QPointer<GroupManagementScreen> self(this);
    // The state calls this to show a waiting dialog and gets back the function that closes it. If
    // the screen is already gone, it gets a function that does nothing, so it can call the result
    // without checking.
    m_state->setProgressOpener([self](const QString &text) -> std::function<void()> {
        if (!self)
            return [] {};
        // std::function needs a callable that can be copied, hence the shared pointer: all copies
        // of the closer refer to the one dialog, which lives until the last copy is dropped.
        auto dialog = std::make_shared<ProgressDialog>(self.data(), text);
        return [dialog]() { dialog->close(); };
    });
    build();
    connect(m_state, &GroupManagementScreenState::changed, this, &GroupManagementScreen::rebuild);
    rebuild();
    m_state->loadGroupDetails();
}

// Creates the parts that stay for the screen's whole life: the app bar with its refresh button,
// the spinner page and the scroll area. rebuild() later changes only the title, the scroll area's
// widget and which page is in front.
void GroupManagementScreen::build()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    AppTheme::setPageBackground(this, AppColors::color(AppColors::fieldFill));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_appBar = new AppBar(m_state->title(), true, this);
    m_refresh = new QToolButton(m_appBar);
    m_refresh->setIcon(Icons::icon(QStringLiteral("refresh"), AppColors::color(AppColors::textPrimary)));
    m_refresh->setIconSize(QSize(20, 20));
    m_refresh->setFixedSize(36, 36);
    m_refresh->setCursor(Qt::PointingHandCursor);
    // Only the tooltip mentions the key; the accessible name stays the plain action.
    m_refresh->setToolTip(l10n.refreshTooltip() + QStringLiteral(" (F5)"));
    m_refresh->setAccessibleName(l10n.refreshTooltip());
    m_appBar->layout()->addWidget(m_refresh);
    connect(m_refresh, &QToolButton::clicked, m_state, &GroupManagementScreenState::loadGroupDetails);
    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // F5 works only while the focus is on this screen or a child of it, so other screens in the
    // window can bind the same key.
    f5->setContext(Qt::WidgetWithChildrenShortcut);
    connect(f5, &QShortcut::activated, m_state, &GroupManagementScreenState::loadGroupDetails);
    outer->addWidget(m_appBar);

    auto *bodyHolder = new QWidget(this);
    m_body = new QStackedLayout(bodyHolder);
    m_spinnerPage = ProgressRing::loadingPage(AppColors::color(AppColors::brand));
    m_body->addWidget(m_spinnerPage);
    // The scroll area is a permanent page of the stack, and rebuild() swaps the widget inside it.
    // Nothing has to be added to or removed from the stack later.
    m_scroll = new ScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setAccessibleName(l10n.groupManagement());
    m_body->addWidget(m_scroll);
    outer->addWidget(bodyHolder, 1);
}

// Runs on every change. While loading it updates the title, brings the spinner forward and stops
// there, leaving the old content in the scroll area. Otherwise it builds everything anew, so the
// cards also play their entrance again.
void GroupManagementScreen::rebuild()
{
    m_appBar->setTitle(m_state->title());
    if (m_state->isLoading()) {
        m_body->setCurrentWidget(m_spinnerPage);
        return;
    }
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("managementContent"));
    AppTheme::setStyle(content, {.background = AppColors::color(AppColors::fieldFill)});
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(24, 24, 24, 24);
    auto *column = new QWidget(content);
    column->setMaximumWidth(contentMaxWidth);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addWidget(buildGroupCard());
    layout->addWidget(buildMembersSection());
    layout->addStretch(1);
    row->addStretch(1);
    // The column's stretch of 100 against 1 on each side gives it nearly all the width until it
    // meets its maximum of 720; beyond that the side stretches share the rest and keep it centred.
    // In a window 1000 wide, the margins leave 952 and roughly 116 goes to each side.
    row->addWidget(column, 100);
    row->addStretch(1);
    // setWidget() deletes the widget it replaces, and with it the old cards and their running
    // animations. Pointers to the old content are invalid from here on, so m_content is set again
    // at once.
    m_scroll->setWidget(content);
    m_content = content;
    m_body->setCurrentWidget(m_scroll);

    // The body fades in once, 600 ms, when it is first shown.
    if (!m_fadedIn) {
        // Set before the animation starts and never reset, so later rebuilds skip the fade, even
        // one that replaces the content halfway through it.
        m_fadedIn = true;
        auto *fade = new QGraphicsOpacityEffect(content);
        fade->setOpacity(0);
        content->setGraphicsEffect(fade);
        // A child of the content, as the effect is, so both go with it if a rebuild comes before
        // the end.
        auto *animation = new QVariantAnimation(content);
        animation->setDuration(600);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        // Fast at first, then slowing: after 300 of the 600 ms the opacity is already 1 - 0.5³ =
        // 0.875.
        animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(animation, &QVariantAnimation::valueChanged, fade,
                [fade](const QVariant &value) { fade->setOpacity(value.toDouble()); });
        // Clearing the effect deletes it and lets the content paint directly again. The animation
        // has sent its last value by now, so the captured fade pointer is not used afterwards.
        connect(animation, &QVariantAnimation::finished, content, [content]() { content->setGraphicsEffect(nullptr); });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// Returns a panel without a parent, which rebuild() places. Its texts are read once from the
// state; a new name shows up through the next rebuild(), not by updating these labels.
QWidget *GroupManagementScreen::buildGroupCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *card = new BrandPanel(16);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(12);
    auto *top = new QHBoxLayout;
    top->setSpacing(16);
    auto *icon = new QLabel(card);
    icon->setPixmap(Icons::pixmap(QStringLiteral("group"), Qt::white, 36, devicePixelRatioF()));
    icon->setFixedSize(56, 56);
    icon->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(icon, {.background = AppColors::withAlpha(AppColors::white, 51), .radius = 14});
    top->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *name = new ElidedLabel(m_state->cardName(), card);
    name->setFont(AppTheme::fontOf(20, 600, -0.3));
    AppTheme::setTextColour(name, AppColors::white);
    name->setAccessibleName(m_state->cardName());
    texts->addWidget(name);
    const QString description = m_state->cardDescription();
    // An empty description gets no label at all, so no blank line and no extra spacing appear
    // under the name.
    if (!description.isEmpty()) {
        auto *descriptionLabel = new QLabel(description, card);
        descriptionLabel->setWordWrap(true);
        descriptionLabel->setFont(AppTheme::fontOf(13, 400));
        AppTheme::setTextColour(descriptionLabel, AppColors::withAlpha(AppColors::white, 220));
        texts->addWidget(descriptionLabel);
    }
    top->addLayout(texts, 1);
    layout->addLayout(top);

    auto *created = new QHBoxLayout;
    created->setSpacing(8);
    auto *calendar = new QLabel(card);
    calendar->setPixmap(Icons::pixmap(QStringLiteral("calendar_today"), AppColors::withAlpha(AppColors::white, 220), 16,
                                      devicePixelRatioF()));
    AppTheme::setClear(calendar);
    created->addWidget(calendar);
    auto *createdLabel = new QLabel(l10n.createdOn(), card);
    createdLabel->setFont(AppTheme::fontOf(12, 400));
    AppTheme::setTextColour(createdLabel, AppColors::withAlpha(AppColors::white, 200));
    created->addWidget(createdLabel);
    auto *createdValue = new QLabel(m_state->createdOnText(), card);
    createdValue->setFont(AppTheme::fontOf(12, 600));
    AppTheme::setTextColour(createdValue, AppColors::white);
    created->addWidget(createdValue);
    created->addStretch(1);
    layout->addLayout(created);

    auto *rename = new QPushButton(Icons::icon(QStringLiteral("edit"), Qt::white), l10n.renameGroup(), card);
    rename->setCursor(Qt::PointingHandCursor);
    rename->setMinimumHeight(40);
    AppTheme::setStyle(rename, {.text = AppColors::color(AppColors::white),
                                .background = AppColors::withAlpha(AppColors::white, 51),
                                .border = AppColors::withAlpha(AppColors::white, 90),
                                .radius = 8,
                                .hoverBackground = AppColors::withAlpha(AppColors::white, 80)});
    connect(rename, &QPushButton::clicked, this, [this]() { showRenameGroupDialog(); });
    layout->addWidget(rename);
    return card;
}

// Builds the heading and one card per member, or a placeholder in their place.
QWidget *GroupManagementScreen::buildMembersSection()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *section = new QWidget;
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const std::optional<QList<GroupMemberEntry>> &members = m_state->members();
    // Members that were never loaded and an empty list look the same to the user: the placeholder,
    // with no heading or count.
    if (!members || members->isEmpty()) {
        layout->addWidget(new EmptyState(QStringLiteral("people"), 48, l10n.noDevices(), false, section));
        return section;
    }
    // The count comes from the same list as the cards, so the two agree: three members give a
    // heading that ends in (3).
    auto *heading = new QLabel(l10n.groupMembers() + QStringLiteral(" (%1)").arg(members->size()), section);
    heading->setFont(AppTheme::font(TextStyle::headlineMedium));
    heading->setAccessibleName(heading->text());
    layout->addWidget(heading);
    // The position is passed only to time the card's entrance; it does not identify the member.
    for (int i = 0; i < members->size(); ++i)
        layout->addWidget(buildMemberCard(members->at(i), i));
    return section;
}

// Builds one member's card and starts its entrance at once. Tapping the card and clicking its
// button open the same sheet.
QWidget *GroupManagementScreen::buildMemberCard(const GroupMemberEntry &member, int index)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const bool mine = GroupManagementScreenState::isMe(member);
    auto *card = new MemberCard;
    card->setObjectName(QStringLiteral("memberCard"));
    card->setCursor(Qt::PointingHandCursor);
    // This device's card stands out by colour and by a border of 2 pixels instead of 1.
    AppTheme::setStyle(card, {.background = AppColors::color(AppColors::white),
                              .border = AppColors::color(mine ? AppColors::brand : AppColors::border),
                              .borderWidth = mine ? 2 : 1,
                              .radius = 12});
    // The member is copied into the callback: the reference points into the state's list, which
    // may change while the card is still on screen.
    card->onTap = [this, member]() { showMemberOptions(member); };
    const QString name = GroupManagementScreenState::memberName(member);
    const bool online = GroupManagementScreenState::isOnline(member);
    // The dot tells the state by colour alone: screen readers hear it as text, on the
    // card, on its dot and on the options button that keyboard focus reaches.
    const QString presence = online ? l10n.connected() : l10n.disconnected();
    card->setAccessibleName(name);
    card->setAccessibleDescription(presence);
    auto *layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 12, 8, 12);
    layout->setSpacing(12);
    auto *tile = new DeviceTile(GroupManagementScreenState::deviceEmoji(member.value(QStringLiteral("type")).toString()),
                                mine, online, card);
    tile->setObjectName(QStringLiteral("memberPresence"));
    tile->setAccessibleName(presence);
    layout->addWidget(tile);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    auto *nameLabel = new ElidedLabel(name, card);
    nameLabel->setFont(AppTheme::fontOf(14, 600));
    AppTheme::setTextColour(nameLabel, AppColors::textPrimary);
    nameRow->addWidget(nameLabel, 1);
    if (mine) {
        auto *tag = new QLabel(l10n.myself(), card);
        tag->setFont(AppTheme::fontOf(10, 600));
        AppTheme::setStyle(tag, {.text = AppColors::color(AppColors::white),
                                 .background = AppColors::color(AppColors::brand),
                                 .radius = 6,
                                 .padding = QMargins(6, 2, 6, 2)});
        nameRow->addWidget(tag);
    }
    nameRow->addStretch(0);
    texts->addLayout(nameRow);
    auto *details = new QLabel(GroupManagementScreenState::memberDetails(member), card);
    details->setFont(AppTheme::fontOf(12, 400));
    AppTheme::setTextColour(details, AppColors::textSecondary);
    texts->addWidget(details);
    auto *joined = new QLabel(GroupManagementScreenState::joinedText(member), card);
    joined->setFont(AppTheme::fontOf(11, 400));
    AppTheme::setTextColour(joined, AppColors::textFaint);
    texts->addWidget(joined);
    layout->addLayout(texts, 1);
    auto *more = new QToolButton(card);
    more->setIcon(Icons::icon(QStringLiteral("more_vert"), AppColors::color(AppColors::textSecondary)));
    more->setIconSize(QSize(20, 20));
    more->setFixedSize(32, 32);
    more->setToolTip(name);
    more->setAccessibleName(name);
    more->setAccessibleDescription(presence);
    connect(more, &QToolButton::clicked, this, [this, member]() { showMemberOptions(member); });
    layout->addWidget(more);

    // Entering one after another: 200 ms for the first card, 50 ms more for each next,
    // from transparent and 20 px lower to opaque in place.
    auto *fade = new QGraphicsOpacityEffect(card);
    // Fully transparent from the start, so the card is not seen in its final look for a moment
    // before the animation begins.
    fade->setOpacity(0);
    card->setGraphicsEffect(fade);
    auto *animation = new QVariantAnimation(card);
    // All cards start together and only the duration grows with the position, so they finish in
    // order from top to bottom.
    animation->setDuration(GroupManagementScreenState::memberEntranceMs(index));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, card, [card, fade, layout](const QVariant &value) {
        const double t = value.toDouble();
        fade->setOpacity(t);
        // The slide is done with margins, because the layout decides the card's position. At t = 0
        // the top margin is 32 and the bottom would be -8, which qMax holds at 0; at t = 0.5 they
        // are 22 and 2, and at t = 1 both are 12. Once the shift is 12 or less the two add up to
        // 24, so the card's height settles while the content is still moving.
        layout->setContentsMargins(14, 12 + int(20 * (1 - t)), 8, qMax(0, 12 - int(20 * (1 - t))));
    });
    // Restores the resting margins and drops the effect, which deletes it. No value follows the
    // finished signal, so the handler above does not touch fade again.
    connect(animation, &QVariantAnimation::finished, card, [card, layout]() {
        layout->setContentsMargins(14, 12, 8, 12);
        card->setGraphicsEffect(nullptr);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return card;
}

// Opens a sheet for one member. Removal is offered for each member, renaming only for this device.
BottomSheet *GroupManagementScreen::showMemberOptions(const GroupMemberEntry &member)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *sheet = new BottomSheet(this);
    sheet->setTitle(GroupManagementScreenState::memberName(member));
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QPointer<BottomSheet> guard(sheet);
    QPointer<GroupManagementScreen> self(this);
    // The rename dialog takes no member, so the entry makes sense only for the device the app runs
    // on.
    if (GroupManagementScreenState::isMe(member)) {
        auto *rename = new QPushButton(Icons::icon(QStringLiteral("edit"), AppColors::color(AppColors::textPrimary)),
                                       l10n.deviceName(), content);
        rename->setProperty("variant", QStringLiteral("plain"));
        rename->setIconSize(QSize(20, 20));
        // Closes the sheet first so that the dialog does not open on top of it. The sheet and the
        // screen are checked separately, as either may be gone without the other.
        connect(rename, &QPushButton::clicked, content, [guard, self]() {
            if (guard)
                guard->done();
            if (self)
                self->showRenameDeviceDialog();
        });
        layout->addWidget(rename);
    }
    auto *remove =
        new QPushButton(Icons::icon(QStringLiteral("remove_circle_outline"), AppColors::color(AppColors::red)),
                        l10n.removeDevice(), content);
    remove->setProperty("variant", QStringLiteral("plain"));
    remove->setIconSize(QSize(20, 20));
    AppTheme::setStyle(remove, {.text = AppColors::color(AppColors::red)});
    // Carries its own copy of the member, which the confirmation needs after the sheet has closed.
    connect(remove, &QPushButton::clicked, content, [guard, self, member]() {
        if (guard)
            guard->done();
        if (self)
            self->showRemoveDeviceDialog(member);
    });
    layout->addWidget(remove);
    sheet->setContent(content);
    sheet->open();
    return sheet;
}

// Only asks; the state removes the member when the user confirms, and cancelling changes nothing.
ModalDialog *GroupManagementScreen::showRemoveDeviceDialog(const GroupMemberEntry &member)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // Sets the name in corner brackets after the action's text, so for a member shown as Pad the
    // message ends in 「Pad」?
    const QString message = l10n.removeDevice() + QStringLiteral("「") + GroupManagementScreenState::memberName(member)
                            + QStringLiteral("」?");
    QPointer<GroupManagementScreenState> state(m_state);
    return ModalDialog::confirm(this, l10n.removeDevice(), message, l10n.cancel(), l10n.removeDevice(),
                                QStringLiteral("raisedDanger"), [state, member]() {
                                    if (state)
                                        state->performRemoveDevice(member);
                                });
}

// Starts with an empty field, as the current name is not filled in here.
ModalDialog *GroupManagementScreen::showRenameDeviceDialog()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QPointer<GroupManagementScreenState> state(m_state);
    return nameDialog(this, l10n.deviceName(), QString(), l10n.deviceName(), l10n.deviceName(),
                      [state](const QString &text) {
                          // A state that is gone and a name that fails the check both give no
                          // value, so the dialog stays open. A value exists only if the state did,
                          // which is why the call below needs no check of its own.
                          const std::optional<QString> name = state ? state->checkDeviceName(text) : std::nullopt;
                          if (name)
                              state->renameDevice(*name);
                          // The answer depends on the check alone, so the dialog closes for an
                          // accepted name whatever comes of the renaming.
                          return name.has_value();
                      });
}

// Unlike the device dialog, this one starts with the present name, which nameDialog() selects; if
// the data has no name, the field is empty.
ModalDialog *GroupManagementScreen::showRenameGroupDialog()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QPointer<GroupManagementScreenState> state(m_state);
    return nameDialog(this, l10n.renameGroup(), m_state->currentGroupData().value(QStringLiteral("name")).toString(),
                      l10n.groupName(), l10n.enterNewGroupName(), [state](const QString &text) {
                          const std::optional<QString> name = state ? state->checkGroupName(text) : std::nullopt;
                          // Passes on the text that checkGroupName() returned, not the raw input.
                          // Without a value nothing is renamed and the dialog stays open for
                          // another try.
                          if (name)
                              state->renameGroup(*name);
                          return name.has_value();
                      });
}
