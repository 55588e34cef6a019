/*
 * Builds the main screen as a fixed-width sidebar beside a conversation pane and keeps the sidebar
 * in step with the group model and the login provider. Group notifications pass through the screen
 * state to a short timer, and its rebuild either shows a placeholder (no groups, or a failed load)
 * or hands rows to the painted list. A chosen row is turned back into a group record and given to
 * the state, which also carries the filter between itself and the messages pane. The shell's
 * navigator lies outside the layout, so its geometry and visibility are set by hand. The sidebar
 * must be built before the first rebuild, which writes into its widgets.
 */
#include "screens/HomeScreen.h"
#include "screens/MessagesTab.h"

#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "models/GroupListModel.h"
#include "models/GroupSidebarModel.h"
#include "models/HomeScreenState.h"
#include "providers/AuthProvider.h"
#include "screens/CreateGroupDialog.h"
#include "screens/GroupManagementScreen.h"
#include "screens/JoinGroupScreen.h"
#include "screens/PageFactories.h"
#include "screens/SettingsScreen.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/DisplayText.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "widgets/BrandPanel.h"
#include "widgets/ConnectionStatusWidget.h"
#include "widgets/ElidedLabel.h"
#include "widgets/FloatingNotice.h"
#include "widgets/GroupListView.h"
#include "widgets/LogoutDialog.h"
#include "widgets/Navigator.h"
#include "widgets/ScrollArea.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The sidebar's 32-pixel logo: the brand gradient holding a white send icon.
class SidebarLogo : public BrandPanel
{
public:
    explicit SidebarLogo(QWidget *parent = nullptr) : BrandPanel(8, parent, QStringLiteral("send"), 16)
    {
        setFixedSize(32, 32);
        // The effect belongs to the widget, so it needs no cleanup of its own.
        auto *shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(8);
        shadow->setOffset(0, 2);
        shadow->setColor(AppColors::withOpacity(AppColors::brand, 0.3));
        setGraphicsEffect(shadow);
    }
};

// A one-pixel horizontal line that paints itself, so its colour needs no style sheet and its width
// follows the layout.
class Divider : public QWidget
{
public:
    explicit Divider(QWidget *parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), AppColors::color(AppColors::divider));
    }
};

// A scroll area as tall as its content, never taller than the room it gets.
class FittedScrollArea : public ScrollArea
{
public:
    using ScrollArea::ScrollArea;

    // QScrollArea caps its own hint by the font size, which would cut a long list short. This one
    // reports the content's full hint plus the margins: content of 200 by 90 with no margins gives
    // 200 by 90. Without a content widget the stock hint applies.
    QSize sizeHint() const override
    {
        const QWidget *content = widget();
        if (!content)
            return QScrollArea::sizeHint();
        const QMargins margins = contentsMargins();
        return QSize(content->sizeHint().width() + margins.left() + margins.right(),
                     content->sizeHint().height() + margins.top() + margins.bottom());
    }
    // A low floor lets the layout squeeze the area below its hint, down to 60 pixels, and
    // scrolling covers the rest. The width of 0 keeps wide content from pushing the sidebar's
    // layout outwards.
    QSize minimumSizeHint() const override { return QSize(0, 60); }
};

// The button shows an icon and no text, so the tooltip doubles as the name that screen readers
// announce.
QToolButton *smallIconButton(const QString &icon, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Icons::icon(icon, AppColors::color(AppColors::textSecondary)));
    button->setIconSize(QSize(18, 18));
    button->setFixedSize(24, 24);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

HomeScreen::HomeScreen(Navigator *shellNavigator, AuthProvider *auth, GroupListModel *groups, QWidget *parent)
    : QWidget(parent), m_auth(auth), m_groups(groups)
{
    // Both the root and the provider may be missing. m_auth then stays null, and the code below
    // checks it before each use.
    AppRoot *root = AppRoot::instance();
    if (!m_auth && root)
        m_auth = root->find<AuthProvider>();
    if (!m_groups)
        m_groups = GroupListModel::forSharedState(this);
    // Must follow the fallback above: the state is handed whichever model the screen ended up
    // with, given or its own.
    m_state = new HomeScreenState(m_groups, this);

    AppTheme::setPageBackground(this, Qt::white);

    if (shellNavigator) {
        // The shell's navigator lies over the whole home screen and shows only while
        // it holds a routed screen; its empty "/home" page stays hidden.
        m_shellNavigator = shellNavigator;
        shellNavigator->setParent(this);
        // An explicit hide is needed because a child that was not hidden by hand appears together
        // with its parent. The navigator is not added to the layout either; updateShellNavigator()
        // and resizeEvent() place it.
        shellNavigator->hide();
        connect(shellNavigator, &Navigator::pagesChanged, this, &HomeScreen::updateShellNavigator);
    }

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildSidebar());
    // The pane comes from a factory by name. If there is none, an empty widget takes its place, so
    // the sidebar keeps its position and the rest of the width stays filled.
    QWidget *pane = PageFactories::create(QStringLiteral("messagesTab"));
    if (!pane)
        pane = new QWidget;
    pane->setParent(this);
    layout->addWidget(pane, 1);
    // The pane's chat screen hands its filter here and gets it back on every change.
    if (auto *messages = qobject_cast<MessagesTab *>(pane)) {
        // The filter travels in a circle: the tab reports a change, the state stores it, and the
        // state's signal below sets it on the tab again. The state therefore holds the filter that
        // counts, and the tab follows it.
        connect(messages, &MessagesTab::filterChanged, m_state,
                [state = m_state](const MessageFilterParams &params) { state->updateFilterParams(params); });
        connect(messages, &MessagesTab::filterPanelCloseRequested, m_state, &HomeScreenState::closeFilterPanel);
        connect(messages, &MessagesTab::filterPanelToggleRequested, m_state, &HomeScreenState::toggleFilterPanel);
        QPointer<MessagesTab> tab(messages);
        connect(m_state, &HomeScreenState::filterStateChanged, messages, [tab, state = m_state]() {
            if (tab)
                tab->setFilterState(state->filterParams(), state->showFilterPanel());
        });
    }

    connect(m_state, &HomeScreenState::groupsChanged, this, &HomeScreen::scheduleGroupListRebuild);
    connect(m_state, &HomeScreenState::messageRequested, this, [this](const QString &text, int durationMs) {
        FloatingNotice::show(this, text, NoticeTone::plain, durationMs);
    });
    // The check is kept by the state and may be called after the provider is gone. The guarded
    // pointer turns that case into "not logged in" instead of a dangling access.
    QPointer<AuthProvider> login(m_auth);
    if (m_auth)
        m_state->setLoginCheck([login]() { return login && login->isLoggedIn(); });
    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &HomeScreen::updateDeviceName);
    // Called directly, without the timer, so that the list and the device name are filled in
    // before the screen is first shown, even if no signal arrives.
    rebuildGroupList();
    updateDeviceName();
}

HomeScreen::~HomeScreen() = default;

// Show events come again whenever the screen is hidden and shown, so the flag lets start() run for
// the first one only. The state is the timer's context, so nothing runs if it is destroyed before
// the timer fires.
void HomeScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_firstShow)
        return;
    m_firstShow = false;
    // After the first frame has been drawn.
    QTimer::singleShot(0, m_state, [state = QPointer<HomeScreenState>(m_state)]() {
        if (state)
            state->start();
    });
}

// Looks at the bottom page only. A page without the "shellPlaceholder" property yields an invalid
// variant, which reads as false, so such a page counts as a routed screen. With no navigator or no
// page the answer is false.
bool HomeScreen::showsRoutedScreen() const
{
    if (!m_shellNavigator)
        return false;
    const QWidget *base = m_shellNavigator->basePage();
    return base && !base->property("shellPlaceholder").toBool();
}

// Runs on each change of the navigator's pages. The geometry is set before showing, since
// resizeEvent() skips the navigator while it is hidden and its old size may be out of date.
// Raising puts it above the sidebar and the pane, and the focus moves to the top page so that keys
// do not reach the covered widgets.
void HomeScreen::updateShellNavigator()
{
    if (!m_shellNavigator)
        return;
    if (showsRoutedScreen()) {
        m_shellNavigator->setGeometry(rect());
        m_shellNavigator->show();
        m_shellNavigator->raise();
        if (QWidget *top = m_shellNavigator->topPage())
            top->setFocus(Qt::OtherFocusReason);
    } else {
        m_shellNavigator->hide();
    }
}

void HomeScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // isVisibleTo() rather than isVisible(): it stays true when the home screen itself is hidden,
    // so a resize in that state still reaches the navigator.
    if (m_shellNavigator && m_shellNavigator->isVisibleTo(this))
        m_shellNavigator->setGeometry(rect());
}

QWidget *HomeScreen::buildSidebar()
{
    auto *sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(sidebarWidth);
    AppTheme::setStyle(sidebar, {.background = AppColors::color(AppColors::white),
                                 .border = AppColors::color(AppColors::divider),
                                 .borderSide = WidgetStyle::BorderSide::right});
    auto *layout = new QVBoxLayout(sidebar);
    // The right margin of 1 keeps the children off the edge where the border is drawn.
    layout->setContentsMargins(0, 0, 1, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(new Divider(sidebar));
    // The group section alone has a stretch factor, so it takes the spare height and holds the
    // footer at the bottom.
    layout->addWidget(buildGroupSection(), 1);
    layout->addWidget(new Divider(sidebar));
    layout->addWidget(buildFooter());
    return sidebar;
}

QWidget *HomeScreen::buildHeader()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *header = new QWidget(this);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(new SidebarLogo(header), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *firstLine = new QHBoxLayout;
    firstLine->setSpacing(8);
    auto *title = new QLabel(l10n.velmora(), header);
    title->setFont(AppTheme::fontOf(14, 600));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    firstLine->addWidget(title);
    m_indicator = new ConnectionStatusWidget(header);
    firstLine->addWidget(m_indicator);
    firstLine->addStretch(1);
    texts->addLayout(firstLine);
    // Left empty here; updateDeviceName() fills it at the end of the constructor and after each
    // change of the provider.
    m_deviceName = new ElidedLabel(QString(), header);
    m_deviceName->setFont(AppTheme::fontOf(11, 400));
    AppTheme::setTextColour(m_deviceName, AppColors::textSecondary);
    texts->addWidget(m_deviceName);
    layout->addLayout(texts, 1);
    return header;
}

// The panel holds two alternatives in one layout: a scroll area for the placeholder and a painted
// view for the rows. rebuildGroupList() and showListPlaceholder() switch between them, showing one
// and hiding the other.
QWidget *HomeScreen::buildGroupSection()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *section = new QWidget(this);
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(12, 16, 12, 12);
    layout->setSpacing(10);

    auto *heading = new QHBoxLayout;
    heading->setContentsMargins(4, 0, 0, 0);
    heading->setSpacing(4);
    auto *label = new QLabel(QStringLiteral("群组"), section);
    label->setFont(AppTheme::fontOf(12, 600, 0.3));
    AppTheme::setTextColour(label, AppColors::textPrimary);
    heading->addWidget(label);
    heading->addStretch(1);
    QToolButton *add = smallIconButton(QStringLiteral("add"), l10n.createGroup(), section);
    connect(add, &QToolButton::clicked, this, &HomeScreen::showCreateGroupDialog);
    heading->addWidget(add);
    QToolButton *join = smallIconButton(QStringLiteral("group_add"), QStringLiteral("加入群组"), section);
    connect(join, &QToolButton::clicked, this, &HomeScreen::openJoinGroup);
    heading->addWidget(join);
    // Remembered as the start of the tab chain that chainTabOrder() lays through the list to the
    // footer.
    m_lastHeadingControl = join;
    layout->addLayout(heading);

    auto *panel = new QFrame(section);
    m_groupPanel = panel;
    panel->setObjectName(QStringLiteral("groupPanel"));
    AppTheme::setStyle(panel, {.background = AppColors::color(AppColors::white),
                               .border = AppColors::color(AppColors::divider),
                               .radius = 12});
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(1, 1, 1, 1);
    // The list scrolls once it is taller than the sidebar's room.
    m_groupScroll = new FittedScrollArea(panel);
    // The scroll area only frames the content; Tab goes to the controls inside it.
    m_groupScroll->setFocusPolicy(Qt::NoFocus);
    m_groupScroll->setWidgetResizable(true);
    m_groupScroll->setFrameShape(QFrame::NoFrame);
    m_groupScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_groupScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_groupScroll->setAccessibleName(QStringLiteral("群组"));
    m_groupList = new QWidget;
    m_groupList->setObjectName(QStringLiteral("groupList"));
    m_groupList->setAccessibleName(QStringLiteral("群组"));
    m_groupLayout = new QVBoxLayout(m_groupList);
    m_groupLayout->setContentsMargins(6, 6, 6, 6);
    m_groupLayout->setSpacing(8);
    // Passes ownership of the list widget, which was made without a parent, to the scroll area.
    // The layout has to be in place by now, or its contents would not show.
    m_groupScroll->setWidget(m_groupList);
    panelLayout->addWidget(m_groupScroll);
    // The groups themselves: one painted row each, however many there are.
    m_rowModel = new GroupSidebarModel(this);
    m_groupView = new GroupListView(panel);
    m_groupView->setRowsModel(m_rowModel);
    m_groupView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_groupView->hide();
    connect(m_groupView, &GroupListView::rowChosen, this, &HomeScreen::chooseGroupRow);
    // The row is looked up at the moment of the click, because the selection can move between rows
    // while the button stays the same object. A negative row means nothing is selected, and the
    // click does nothing.
    connect(m_groupView->settingsButton(), &QToolButton::clicked, this, [this]() {
        const int row = m_rowModel->selectedRow();
        if (row >= 0)
            openGroupManagementById(m_rowModel->rows().at(row).id);
    });
    panelLayout->addWidget(m_groupView);
    // The panel takes the room it needs (its list's height, see fitGroupList), the
    // rest of the section stays empty below it.
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The panel has the stretch factor but also a maximum height from fitGroupList(). Once it
    // reaches that height, the leftover room goes to the empty stretch below.
    layout->addWidget(panel, 1);
    layout->addStretch(0);
    return section;
}

QWidget *HomeScreen::buildFooter()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *footer = new QWidget(this);
    auto *layout = new QVBoxLayout(footer);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    const WidgetStyle footerButton{.padding = QMargins(12, 10, 12, 10), .fontSize = 13};
    auto *settings = new QPushButton(
        Icons::icon(QStringLiteral("settings"), AppColors::color(AppColors::textSecondary)), l10n.settings(), footer);
    settings->setProperty("variant", QStringLiteral("plain"));
    settings->setIconSize(QSize(18, 18));
    settings->setCursor(Qt::PointingHandCursor);
    AppTheme::setStyle(settings, footerButton);
    connect(settings, &QPushButton::clicked, this, &HomeScreen::openSettings);
    // Marks where the tab chain continues after the list, see chainTabOrder().
    m_firstFooterControl = settings;
    layout->addWidget(settings);
    auto *logout = new QPushButton(Icons::icon(QStringLiteral("logout"), AppColors::color(AppColors::logoutRed)),
                                   l10n.logout(), footer);
    logout->setProperty("variant", QStringLiteral("danger"));
    logout->setIconSize(QSize(18, 18));
    logout->setCursor(Qt::PointingHandCursor);
    AppTheme::setStyle(logout, footerButton);
    connect(logout, &QPushButton::clicked, this, [this]() { LogoutDialog::showLogoutConfirmDialog(this); });
    layout->addWidget(logout);
    return footer;
}

// The first notification starts the timer and later ones are dropped until it fires. Five
// notifications within 10 ms give one rebuild at about 16 ms, and nothing is lost because the
// rebuild reads the model as it is then.
void HomeScreen::scheduleGroupListRebuild()
{
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(rebuildIntervalMs, this, [this]() {
        // Cleared before the rebuild, so that a notification raised during it can schedule the
        // next one.
        m_rebuildPending = false;
        rebuildGroupList();
    });
}

// takeAt() hands over the layout item but not its widget, so the two are disposed of separately:
// the item at once, the widget when control returns to the event loop.
void HomeScreen::clearGroupList()
{
    while (QLayoutItem *item = m_groupLayout->takeAt(0)) {
        // Hidden at once: until it is deleted, an old row would still be read out
        // (and found) beside its replacement.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// Replaces whatever the panel shows with a message. The same mode with the same failure text
// returns early, so repeated notifications do not recreate the widgets or take the focus from the
// retry button; a different failure text does rebuild.
void HomeScreen::showListPlaceholder(ListMode mode, const QString &failure)
{
    if (m_listMode == mode && m_listFailure == failure)
        return;
    clearGroupList();
    // The records and the model's rows are emptied together, since chooseGroupRow() uses one index
    // for both.
    m_shownGroups.clear();
    m_rowModel->setRows({});
    m_groupView->hide();
    m_groupScroll->show();
    // Set before fitGroupList() at the end, which chooses what to measure by this mode.
    m_listMode = mode;
    m_listFailure = failure;
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *panel = new QWidget(m_groupList);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 20, 12, 20);
    layout->setSpacing(8);
    auto *icon = new QLabel(panel);
    icon->setPixmap(
        Icons::pixmap(QStringLiteral("group_off"), AppColors::color(AppColors::textFaint), 40, devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    if (mode == ListMode::LoadFailed) {
        // Not "no groups": the list could not be loaded, and the user can try again.
        auto *message = new QLabel(DisplayText::block(failure), panel);
        message->setFont(AppTheme::fontOf(13, 400));
        AppTheme::setTextColour(message, AppColors::logoutRed);
        message->setAlignment(Qt::AlignCenter);
        message->setWordWrap(true);
        // Lets the user copy the failure text.
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(message);
        auto *retry = new QPushButton(l10n.retry(), panel);
        retry->setCursor(Qt::PointingHandCursor);
        QPointer<GroupListModel> groups(m_groups);
        connect(retry, &QPushButton::clicked, this, [groups]() {
            if (groups)
                groups->loadGroups();
        });
        layout->addWidget(retry, 0, Qt::AlignHCenter);
    } else {
        auto *message = new QLabel(l10n.noGroupsMessage(), panel);
        message->setFont(AppTheme::fontOf(14, 500));
        AppTheme::setTextColour(message, AppColors::textSecondary);
        message->setAlignment(Qt::AlignCenter);
        layout->addWidget(message);
        auto *hint = new QLabel(l10n.noGroupsHint(), panel);
        hint->setFont(AppTheme::fontOf(12, 400));
        AppTheme::setTextColour(hint, AppColors::textFaint);
        hint->setAlignment(Qt::AlignCenter);
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }
    m_groupLayout->addWidget(panel);
    // A new child counts as hidden until shown, and a layout gives hidden widgets no room. Without
    // this, the measuring in fitGroupList() would miss the placeholder.
    panel->show();
    fitGroupList();
}

// Groups in hand win over a load error: the failure shows only when there is no list or an empty
// one, so a failed reload leaves the existing rows in place.
void HomeScreen::rebuildGroupList()
{
    const std::optional<QList<GroupRecord>> groups = m_groups ? m_groups->groups() : std::nullopt;
    if (!groups || groups->isEmpty()) {
        const std::optional<QString> failure = m_groups ? m_groups->loadError() : std::nullopt;
        if (failure)
            showListPlaceholder(ListMode::LoadFailed, *failure);
        else
            showListPlaceholder(ListMode::Empty, QString());
        return;
    }

    // Runs only on the change from a placeholder (or the initial None) to rows. The view is a
    // single widget that stays across later updates, so the tab order needs setting just once per
    // change.
    if (m_listMode != ListMode::Rows) {
        clearGroupList();
        m_listMode = ListMode::Rows;
        m_listFailure.clear();
        m_groupScroll->hide();
        m_groupView->show();
        chainTabOrder({m_groupView, m_groupView->settingsButton()});
    }
    // The rows follow the list in place: unchanged rows stay, only changed ones repaint,
    // and the list keeps its focus, its current row and its scroll position.
    m_shownGroups = *groups;
    // Kept next to the assignment of m_shownGroups: both come from the same list, so a row index
    // means the same group in each.
    m_rowModel->setRows(GroupSidebarModel::rowsFor(*groups, m_groups->currentGroupId()));
    fitGroupList();
}

// Turns a row index into a group record. The model may have changed since the last rebuild, so the
// row's id decides and the index is only a first guess: if row 2 shows id "b" and "b" has since
// moved to position 0, the check at 2 fails and the search finds it at 0.
void HomeScreen::chooseGroupRow(int row)
{
    if (!m_state || row < 0 || row >= m_rowModel->rows().size() || row >= m_shownGroups.size())
        return;
    const QString id = m_rowModel->rows().at(row).id;
    // The record as the notifier holds it now, not as it was when the row was shown.
    if (m_groups && !id.isEmpty()) {
        const QList<GroupRecord> groups = m_groups->groups().value_or(QList<GroupRecord>());
        // Trying the same position first saves the search in the usual case, and when ids repeat
        // it picks the row that was chosen rather than the first match.
        if (row < groups.size() && idText(groups.at(row).value(QStringLiteral("id"))) == id) {
            m_state->selectGroup(groups.at(row));
            return;
        }
        for (const GroupRecord &candidate : groups) {
            if (idText(candidate.value(QStringLiteral("id"))) == id) {
                m_state->selectGroup(candidate);
                return;
            }
        }
    }
    // Reached when the id is empty, the model is gone or the group has left it; the record the row
    // was made from is used instead.
    m_state->selectGroup(m_shownGroups.at(row));
}

// Links each stop to the one before it. With the view and its settings button the chain runs: join
// button, view, settings button, footer settings. A missing heading or footer control just leaves
// out its link.
void HomeScreen::chainTabOrder(const QList<QWidget *> &listStops)
{
    // New rows would otherwise come last in the focus chain, after the footer: Tab
    // follows the sidebar from top to bottom instead.
    QWidget *previous = m_lastHeadingControl;
    for (QWidget *stop : listStops) {
        if (previous)
            QWidget::setTabOrder(previous, stop);
        previous = stop;
    }
    if (previous && m_firstFooterControl)
        QWidget::setTabOrder(previous, m_firstFooterControl);
}

// Unlike chooseGroupRow(), there is no fallback to the shown record: if the group has left the
// list, no screen opens.
void HomeScreen::openGroupManagementById(const QString &groupId)
{
    // The record as the list holds it now, not as it was when the row was made.
    if (!m_groups)
        return;
    for (const GroupRecord &group : m_groups->groups().value_or(QList<GroupRecord>())) {
        if (idText(group.value(QStringLiteral("id"))) == groupId) {
            openGroupManagement(group);
            return;
        }
    }
}

// The height the panel needs beyond its content. The layout's margins give 1 + 1 = 2 pixels, added
// to the frame's own margins.
int HomeScreen::panelInset() const
{
    // The panel's border and its layout's margins around the scroll area.
    const QMargins frame = m_groupPanel->contentsMargins();
    const QMargins layout = m_groupPanel->layout()->contentsMargins();
    return frame.top() + frame.bottom() + layout.top() + layout.bottom();
}

// Caps the heights of the visible alternative and of the panel around it. With rows 120 pixels
// high in all and an inset of 2, the view may grow to 120 and the panel to 122. These are maximums
// only, so a short sidebar can still shrink both.
void HomeScreen::fitGroupList()
{
    // The list is as tall as its rows and no taller; when the sidebar has less room than
    // that, the list scrolls.
    if (m_listMode == ListMode::Rows) {
        const int rows = m_groupView->contentHeight();
        m_groupView->setMaximumHeight(rows);
        m_groupPanel->setMaximumHeight(rows + panelInset());
        m_groupView->updateGeometry();
        return;
    }
    // Forces the pending layout work now, so that the size hint includes widgets just added.
    m_groupLayout->activate();
    const int height = m_groupLayout->sizeHint().height() + 2 * m_groupScroll->frameWidth();
    m_groupScroll->setMaximumHeight(height);
    // The bordered panel around it stops there too, or the list would float inside it.
    m_groupPanel->setMaximumHeight(height + panelInset());
    m_groupScroll->updateGeometry();
    // The rows' final sizes are known once they are polished; measure again then.
    if (!m_refitPending) {
        m_refitPending = true;
        QTimer::singleShot(0, this, [this]() {
            m_refitPending = false;
            // The list may have switched to rows in the meantime. The panel's height then belongs
            // to them and must not be overwritten with the placeholder's.
            if (m_listMode == ListMode::Rows)
                return;
            m_groupLayout->activate();
            const int fitted = m_groupLayout->sizeHint().height() + 2 * m_groupScroll->frameWidth();
            m_groupScroll->setMaximumHeight(fitted);
            m_groupPanel->setMaximumHeight(fitted + panelInset());
        });
    }
}

// The fixed fallback text covers three cases alike: no provider, no device information, and an
// empty name.
void HomeScreen::updateDeviceName()
{
    QString name;
    if (m_auth && m_auth->deviceInfo())
        name = m_auth->deviceInfo()->value(QStringLiteral("name")).toString();
    m_deviceName->setFullText(name.isEmpty() ? QStringLiteral("Velmora") : name);
}

void HomeScreen::showCreateGroupDialog()
{
    QPointer<GroupListModel> groups(m_groups);
    CreateGroupDialog::Actions actions;
    // The strings are taken by value because they then live in the coroutine's frame and stay
    // valid while it is suspended; references could outlive what they refer to. The model is
    // guarded, and if it is gone the task reports failure.
    actions.createGroup = [groups](QString name, QString description) -> QCoro::Task<bool> {
        if (!groups)
            co_return false;
        QCoro::Task<bool> creating = groups->createGroup(name, description);
        co_return co_await creating;
    };
    // Read when the dialog asks, so it gives the model's current message, not one captured when
    // the dialog was made.
    actions.errorMessage = [groups]() -> std::optional<QString> {
        return groups ? groups->errorMessage() : std::nullopt;
    };
    auto *dialog = new CreateGroupDialog(this, actions);
    dialog->open();
}

// The new screen is created only once a navigator has been found, so without one nothing is left
// over. openJoinGroup() and openGroupManagement() work the same way.
void HomeScreen::openSettings()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->push(new SettingsScreen(m_auth));
}

void HomeScreen::openJoinGroup()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->push(new JoinGroupScreen, Navigator::Transition::slideFromRight);
}

// The screen takes the record by value and starts from that copy, so callers may pass a reference
// to a record in a temporary list, as openGroupManagementById() does.
void HomeScreen::openGroupManagement(const GroupRecord &group)
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->push(new GroupManagementScreen(group));
}
