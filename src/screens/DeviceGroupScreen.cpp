/*
 * Shows one device group as a page: a title bar that stays and a body that switches between a
 * spinner and content built from scratch. The data lives in the state object; its changed signal
 * runs rebuild(), which reads the current values and makes new widgets from them. User actions go
 * the other way: the refresh button, F5 and the confirmed dialogs call the state, and the page
 * follows at the next changed signal. build() has to run before the first rebuild(), which fills
 * widgets that build() creates.
 */
#include "screens/DeviceGroupScreen.h"

#include "l10n/AppLocalizations.h"
#include "screens/AdoptScreenState.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/ElidedLabel.h"
#include "widgets/EmptyState.h"
#include "widgets/ModalDialog.h"
#include "widgets/Navigator.h"
#include "widgets/ProgressRing.h"
#include "widgets/ScrollArea.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Takes plain QRgb values and turns them into colours here, so callers can pass the palette
// constants as they are.
QLabel *tag(const QString &text, QRgb background, QRgb foreground, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(AppTheme::fontOf(10, 600));
    AppTheme::setStyle(label, {.text = AppColors::color(foreground),
                               .background = AppColors::color(background),
                               .radius = 6,
                               .padding = QMargins(8, 2, 8, 2)});
    return label;
}

// The button shows only an icon, so the tooltip also serves as its name for screen readers. The
// radius of 18 is half the 36-pixel side, which makes the hover highlight a circle.
QToolButton *barButton(const QString &icon, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Icons::icon(icon, Qt::white));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(36, 36);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    AppTheme::setStyle(button, {.background = Qt::transparent,
                                .borderWidth = 0,
                                .radius = 18,
                                .hoverBackground = AppColors::withAlpha(AppColors::white, 40),
                                .hideMenuIndicator = true});
    return button;
}

} // namespace

// Makes the state from the id and leaves all the setup to the constructor below, which also takes
// a state made elsewhere.
DeviceGroupScreen::DeviceGroupScreen(QString groupId, QWidget *parent)
    : DeviceGroupScreen(new DeviceGroupScreenState(std::move(groupId)), parent)
{
}

// The order matters. build() creates the title and body that rebuild() writes to, the connection
// is made before loading starts so that no change is missed, and the direct rebuild() shows the
// state as it stands before loadDevices() is called.
DeviceGroupScreen::DeviceGroupScreen(DeviceGroupScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    adoptScreenState(this, m_state);
    build();
    connect(m_state, &DeviceGroupScreenState::changed, this, &DeviceGroupScreen::rebuild);
    rebuild();
    m_state->loadDevices();
}

// Reads the label and not the state, so it gives the title as of the last rebuild().
QString DeviceGroupScreen::titleText() const
{
    return m_title->text();
}

// Creates what outlives a reload: the bar, its menu and the spinner page. The content page is left
// to rebuild(), so m_content stays null until the first rebuild() that finds the state not
// loading.
void DeviceGroupScreen::build()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // Lets the screen itself hold the keyboard focus, which the Escape handling and the F5
    // shortcut depend on when no child has it.
    setFocusPolicy(Qt::StrongFocus);
    AppTheme::setPageBackground(this, Qt::white);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("deviceGroupBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    AppTheme::setStyle(bar, {.background = AppColors::color(AppColors::brand)});
    bar->setFixedHeight(AppTheme::toolbarHeight + 8);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 0, 8, 0);
    auto *back = barButton(QStringLiteral("arrow_back"), tr("Back"), bar);
    connect(back, &QToolButton::clicked, this, [this]() { Navigator::closeScreen(this); });
    barLayout->addWidget(back);
    m_title = new QLabel(bar);
    m_title->setFont(AppTheme::fontOf(16, 500, -0.1));
    AppTheme::setTextColour(m_title, AppColors::white);
    barLayout->addWidget(m_title, 1);
    m_refresh = barButton(QStringLiteral("refresh"), l10n.refreshTooltip(), bar);
    connect(m_refresh, &QToolButton::clicked, m_state, &DeviceGroupScreenState::refreshGroup);
    barLayout->addWidget(m_refresh);
    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // Limits F5 to times when the focus is on this screen or inside it, so it does not fire for,
    // or clash with, another screen in the same window that binds the same key.
    f5->setContext(Qt::WidgetWithChildrenShortcut);
    connect(f5, &QShortcut::activated, m_state, &DeviceGroupScreenState::refreshGroup);
    auto *options = barButton(QStringLiteral("more_vert"), tr("More options"), bar);
    // setMenu() does not take ownership, so the button is made the menu's parent and the two are
    // deleted together.
    m_menu = new QMenu(options);
    QAction *leave = m_menu->addAction(Icons::icon(QStringLiteral("exit_to_app"), AppColors::color(AppColors::red)),
                                       l10n.leaveGroup());
    AppTheme::setStyle(m_menu, {.text = AppColors::color(AppColors::red), .padding = QMargins(12, 8, 24, 8)},
                       QStringLiteral("::item"));
    connect(leave, &QAction::triggered, this, [this]() { showLeaveGroupDialog(); });
    options->setMenu(m_menu);
    options->setPopupMode(QToolButton::InstantPopup);
    barLayout->addWidget(options);
    outer->addWidget(bar);

    auto *bodyHolder = new QWidget(this);
    m_body = new QStackedLayout(bodyHolder);
    // The first page added to a stacked layout becomes the current one, so the body starts on the
    // spinner.
    m_spinnerPage = ProgressRing::loadingPage(AppColors::color(AppColors::brand));
    m_body->addWidget(m_spinnerPage);
    outer->addWidget(bodyHolder, 1);
}

// Runs on every change of the state. The title is refreshed even while loading; the content is
// replaced as a whole once loading is over, so no widget in it has to be kept in step with the
// data.
void DeviceGroupScreen::rebuild()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    m_title->setText(m_state->title());
    m_title->setAccessibleName(m_state->title());
    if (m_state->isLoading()) {
        // The previous content page stays in the stack behind the spinner, and content() keeps
        // returning it until the next full rebuild.
        m_body->setCurrentWidget(m_spinnerPage);
        return;
    }
    // removeWidget() only takes the page out of the layout, so it must be deleted as well.
    // deleteLater() puts that off until control is back in the event loop, in case one of the
    // page's own widgets is still handling an event.
    if (m_content) {
        m_body->removeWidget(m_content);
        m_content->deleteLater();
    }
    const int padding = AppTheme::getPadding(this);
    m_content = new QWidget;
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(16);
    // Used twice, in the group card and beside the list heading, so both show the same count.
    const QString countText = l10n.deviceCount(m_state->deviceCount());

    // Without group data the card is left out, and the heading and device list below are still
    // built.
    if (const std::optional<QJsonObject> group = m_state->group()) {
        auto *card = new QFrame(m_content);
        card->setProperty("card", true);
        auto *cardLayout = new QHBoxLayout(card);
        cardLayout->setContentsMargins(16, 16, 16, 16);
        cardLayout->setSpacing(14);
        auto *icon = new QLabel(card);
        icon->setPixmap(
            Icons::pixmap(QStringLiteral("devices"), AppColors::color(AppColors::brand), 28, devicePixelRatioF()));
        icon->setFixedSize(48, 48);
        icon->setAlignment(Qt::AlignCenter);
        AppTheme::setStyle(icon, {.background = AppColors::withOpacity(AppColors::brand, 0.1), .radius = 12});
        cardLayout->addWidget(icon);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto *name = new ElidedLabel(m_state->groupName(), card);
        name->setFont(AppTheme::fontOf(16, 600));
        AppTheme::setTextColour(name, AppColors::textPrimary);
        texts->addWidget(name);
        // The label alone says nothing; the date beside it is the group's creation day.
        auto *created = new QLabel(l10n.createdOn() + QStringLiteral(" ") + m_state->createdDateText(), card);
        created->setFont(AppTheme::fontOf(12, 400));
        AppTheme::setTextColour(created, AppColors::textSecondary);
        texts->addWidget(created);
        cardLayout->addLayout(texts, 1);
        cardLayout->addWidget(tag(countText, AppColors::divider, AppColors::textSecondary, card));
        layout->addWidget(card);
    }

    auto *headingRow = new QHBoxLayout;
    headingRow->setSpacing(8);
    auto *heading = new QLabel(l10n.deviceList(), m_content);
    heading->setFont(AppTheme::font(TextStyle::headlineMedium));
    heading->setAccessibleName(l10n.deviceList());
    headingRow->addWidget(heading);
    headingRow->addWidget(tag(countText, AppColors::brand, AppColors::surface, m_content));
    headingRow->addStretch(1);
    layout->addLayout(headingRow);

    // A list that was never set and an empty one are treated alike: both give the placeholder.
    const std::optional<QJsonArray> &devices = m_state->devices();
    if (!devices || devices->isEmpty()) {
        layout->addWidget(
            new EmptyState(QStringLiteral("devices_other"), 64, l10n.noDevicesToDisplay(), true, m_content), 1);
    } else {
        auto *scroll = new ScrollArea(m_content);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setAccessibleName(l10n.deviceList());
        auto *list = new QWidget;
        auto *listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(0, 0, 0, 0);
        listLayout->setSpacing(8);
        // An entry that is not a JSON object turns into an empty object and still gets a card.
        for (const QJsonValue &value : *devices)
            listLayout->addWidget(buildDeviceCard(value.toObject()));
        // Takes up the spare height, so a short list keeps its cards at the top instead of
        // spreading them out.
        listLayout->addStretch(1);
        scroll->setWidget(list);
        layout->addWidget(scroll, 1);
    }
    // The page is added only once it is complete; adding it also gives it a parent, which it has
    // lacked until here.
    m_body->addWidget(m_content);
    m_body->setCurrentWidget(m_content);
}

// Returns a card without a parent; the list layout in rebuild() adopts it. What it shows comes
// from the device's JSON through the state's helpers, so the card keeps no link to the list.
QWidget *DeviceGroupScreen::buildDeviceCard(const QJsonObject &device)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const bool current = DeviceGroupScreenState::flag(device, QStringLiteral("isCurrentDevice"));
    auto *card = new QFrame;
    card->setProperty("card", true);
    const QString name = DeviceGroupScreenState::deviceName(device);
    card->setAccessibleName(name);
    auto *layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 12, 10, 12);
    layout->setSpacing(12);
    // One colour marks the current device twice, in the icon and in the faint square behind it.
    // The name follows suit with weight 700 instead of 500.
    const QRgb tint = current ? AppColors::brand : AppColors::grey;
    auto *icon = new QLabel(card);
    icon->setPixmap(Icons::pixmap(DeviceGroupScreenState::deviceIcon(device.value(QStringLiteral("type")).toString()),
                                  AppColors::color(tint), 24, devicePixelRatioF()));
    icon->setFixedSize(44, 44);
    icon->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(icon, {.background = AppColors::withOpacity(tint, 0.12), .radius = 10});
    layout->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto *nameLabel = new ElidedLabel(name, card);
    nameLabel->setFont(AppTheme::fontOf(14, current ? 700 : 500));
    AppTheme::setTextColour(nameLabel, AppColors::textPrimary);
    titleRow->addWidget(nameLabel, 1);
    if (current)
        titleRow->addWidget(tag(l10n.currentDevice(), AppColors::brand, AppColors::surface, card));
    // Independent of the check above, so a device that is both current and the owner carries two
    // tags.
    if (DeviceGroupScreenState::flag(device, QStringLiteral("isOwner")))
        titleRow->addWidget(tag(l10n.groupOwner(), AppColors::brand, AppColors::surface, card));
    texts->addLayout(titleRow);
    auto *subtitle = new ElidedLabel(DeviceGroupScreenState::deviceSubtitle(device), card);
    subtitle->setFont(AppTheme::fontOf(12, 400));
    AppTheme::setTextColour(subtitle, AppColors::textSecondary);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    if (DeviceGroupScreenState::showsRemoveButton(device)) {
        auto *remove = new QToolButton(card);
        remove->setIcon(Icons::icon(QStringLiteral("remove_circle_outline"), AppColors::color(AppColors::red)));
        remove->setIconSize(QSize(22, 22));
        remove->setFixedSize(36, 36);
        remove->setToolTip(l10n.removeDevice());
        remove->setAccessibleName(l10n.removeDevice());
        remove->setCursor(Qt::PointingHandCursor);
        // The device is captured by value because the parameter refers to a temporary that
        // rebuild() passes in, gone long before a click.
        connect(remove, &QToolButton::clicked, this, [this, device]() { showRemoveDeviceDialog(device); });
        layout->addWidget(remove);
    }
    return card;
}

// Leaves nothing by itself: the state is called only from the confirm callback. The dialog is
// returned to the caller.
ModalDialog *DeviceGroupScreen::showLeaveGroupDialog()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // The callback runs later, when the state may have been deleted; the weak pointer then reads
    // null and confirming does nothing.
    QPointer<DeviceGroupScreenState> state(m_state);
    return ModalDialog::confirm(this, l10n.leaveGroup(), l10n.confirmLeaveGroup(), l10n.cancel(), l10n.confirm(),
                                QStringLiteral("raisedDanger"), [state]() {
                                    if (state)
                                        state->leaveGroup();
                                });
}

ModalDialog *DeviceGroupScreen::showRemoveDeviceDialog(const QJsonObject &device)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // Puts the device's name in quotes after the translated question: for a device named Pad the
    // text ends in "Pad"?
    const QString message = l10n.confirmRemoveDevice() + QStringLiteral(" \"")
                            + device.value(QStringLiteral("name")).toString() + QStringLiteral("\"?");
    QPointer<DeviceGroupScreenState> state(m_state);
    return ModalDialog::confirm(this, l10n.removeDevice(), message, l10n.cancel(), l10n.confirm(),
                                QStringLiteral("raisedDanger"), [state, device]() {
                                    if (state)
                                        state->confirmRemoveDevice(device);
                                });
}

void DeviceGroupScreen::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the screen only when no dialog is open in the window. Otherwise the event goes
    // to the base class, which leaves it unaccepted for the parent widgets.
    if (event->key() == Qt::Key_Escape && !ModalDialog::topDialog(window())) {
        Navigator::closeScreen(this);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
