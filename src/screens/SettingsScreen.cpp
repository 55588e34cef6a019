/*
 * Shows a scrolling column of three cards: details of this device, the app's name and version with
 * a link to the website, and the logout button. The constructor builds all of it once. After that
 * only the device card changes: buildDeviceCard() keeps its three value labels in members, and
 * updateDeviceCard() refills them whenever the AuthProvider reports a change. deviceRows() turns
 * the device's JSON into texts without touching a widget, which keeps the wording and its
 * fallbacks in one place.
 */
#include "screens/SettingsScreen.h"

#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "providers/AuthProvider.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/DisplayText.h"
#include "utils/Log.h"
#include "widgets/AppBar.h"
#include "widgets/LogoutDialog.h"
#include "widgets/ScrollArea.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The frame, like the headers and tiles below, is made without a parent; the layout it is added to
// gives it one, and with it an owner.
QFrame *card()
{
    auto *frame = new QFrame;
    frame->setProperty("card", true);
    return frame;
}

QWidget *cardHeader(const QString &icon, const QString &title)
{
    auto *header = new QWidget;
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 16, 16, 8);
    layout->setSpacing(8);
    auto *iconLabel = new QLabel;
    iconLabel->setPixmap(Icons::pixmap(icon, AppColors::color(AppColors::brand), 20, header->devicePixelRatioF()));
    layout->addWidget(iconLabel);
    auto *text = new QLabel(title);
    text->setFont(AppTheme::fontOf(15, 600));
    AppTheme::setTextColour(text, AppColors::textPrimary);
    layout->addWidget(text, 1);
    return header;
}

// One row: leading icon, the label as its title and the value in grey below.
QWidget *infoTile(const QString &icon, const QString &label, QLabel **valueOut, const QString &value = {})
{
    auto *tile = new QWidget;
    auto *layout = new QHBoxLayout(tile);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(16);
    auto *iconLabel = new QLabel;
    iconLabel->setPixmap(
        Icons::pixmap(icon, AppColors::color(AppColors::textSecondary), 22, tile->devicePixelRatioF()));
    layout->addWidget(iconLabel);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(label);
    title->setFont(AppTheme::fontOf(14, 500));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    texts->addWidget(title);
    auto *valueLabel = new QLabel(value);
    valueLabel->setFont(AppTheme::fontOf(13, 400));
    AppTheme::setTextColour(valueLabel, AppColors::textSecondary);
    // Lets the user mark the value with the mouse and copy it, for instance the device id.
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A screen reader reads the value as the label's name (its text, which follows
    // every update) and the row's heading as its description and label.
    valueLabel->setAccessibleDescription(label);
    title->setBuddy(valueLabel);
    texts->addWidget(valueLabel);
    layout->addLayout(texts, 1);
    // Rows whose value is fixed pass nullptr. The device rows pass the address of a member
    // instead, leave the value empty and are filled in later.
    if (valueOut)
        *valueOut = valueLabel;
    return tile;
}

} // namespace

SettingsScreen::SettingsScreen(AuthProvider *auth, QWidget *parent) : QWidget(parent), m_auth(auth)
{
    // A provider given by the caller comes first, then the one found through AppRoot. If neither
    // exists m_auth stays null, no signal is connected and the device card shows its fallback
    // texts.
    if (!m_auth && AppRoot::instance())
        m_auth = AppRoot::instance()->find<AuthProvider>();
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // Qt fills the background with the palette's Window colour, so this call and the white set
    // below only work together.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setAccessibleName(l10n.settings());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppBar(l10n.settings(), true, this));

    auto *scroll = new ScrollArea(this);
    // The scroll area only frames the cards; Tab goes to the controls inside them.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Makes the column follow the width of the viewport; otherwise it would keep its own preferred
    // size and the cards would not grow or shrink with the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *column = new QWidget;
    auto *columnLayout = new QVBoxLayout(column);
    const int padding = AppTheme::getPadding(this);
    columnLayout->setContentsMargins(padding, padding, padding, padding);
    columnLayout->setSpacing(16);
    auto *cards = new QWidget(column);
    cards->setMaximumWidth(720);
    auto *cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(16);
    cardsLayout->addWidget(buildDeviceCard());
    cardsLayout->addWidget(buildAboutCard());
    cardsLayout->addWidget(buildLogoutCard());
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The factor of 100 against 1 on either side gives the cards nearly the whole width until they
    // reach their limit of 720. Beyond that the two stretches share the rest equally, which
    // centres them: 1120 px leave 200 on each side.
    row->addWidget(cards, 100);
    row->addStretch(1);
    columnLayout->addLayout(row);
    cards->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Takes up spare height, so the cards stay at the top of a tall window instead of being spread
    // over it.
    columnLayout->addStretch(1);
    scroll->setWidget(column);
    layout->addWidget(scroll, 1);

    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &SettingsScreen::updateDeviceCard);
    // The first fill is done by hand, as the signal reports only later changes. It has to come
    // after buildDeviceCard(), which creates the labels it writes to.
    updateDeviceCard();
}

SettingsScreen::DeviceRows SettingsScreen::deviceRows(const std::optional<QJsonObject> &deviceInfo,
                                                      const AppLocalizations &l10n)
{
    DeviceRows rows;
    // Absent device info becomes an empty object, so it takes the same path as a field that is
    // missing, empty or not a string: toString() gives an empty text for each of them and the
    // fallback steps in.
    const QJsonObject info = deviceInfo.value_or(QJsonObject());
    const QString name = info.value(QStringLiteral("name")).toString();
    rows.name = name.isEmpty() ? l10n.unknownDevice() : name;
    const QString platform = info.value(QStringLiteral("platform")).toString();
    const QString model = info.value(QStringLiteral("model")).toString();
    // Only the platform has a fallback here; the model is handed on even when it is empty.
    rows.type = l10n.devicePlatform(platform.isEmpty() ? l10n.unknown() : platform, model);
    const QString id = info.value(QStringLiteral("deviceId")).toString();
    // Only the first 8 characters are shown: "1234567890ab" becomes "12345678", and a shorter id
    // stays whole.
    rows.id = id.isEmpty() ? l10n.unknown() : id.left(8);
    return rows;
}

// A version set on the application at run time wins over the one compiled in. VELMORA_VERSION has
// to be a string literal, since QStringLiteral accepts nothing else.
QString SettingsScreen::versionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(VELMORA_VERSION) : version;
}

// Reads the labels and not the provider, so the name and type come back as displayed, after
// DisplayText::oneLine().
SettingsScreen::DeviceRows SettingsScreen::shownDeviceRows() const
{
    return {m_name->text(), m_type->text(), m_id->text()};
}

QWidget *SettingsScreen::buildDeviceCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QFrame *frame = card();
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);
    layout->addWidget(cardHeader(QStringLiteral("info_outline"), l10n.deviceInfo()));
    layout->addWidget(infoTile(QStringLiteral("computer"), l10n.deviceName(), &m_name));
    layout->addWidget(infoTile(QStringLiteral("devices"), l10n.deviceType(), &m_type));
    layout->addWidget(infoTile(QStringLiteral("tag"), l10n.deviceId(), &m_id));
    return frame;
}

QWidget *SettingsScreen::buildAboutCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QFrame *frame = card();
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);
    layout->addWidget(cardHeader(QStringLiteral("help"), l10n.about()));
    layout->addWidget(infoTile(QStringLiteral("info_outline"), l10n.appName(), nullptr, l10n.appTitle()));
    layout->addWidget(infoTile(QStringLiteral("system_update"), l10n.version(), nullptr, versionText()));

    auto *website = new QPushButton(frame);
    website->setProperty("variant", QStringLiteral("plain"));
    website->setCursor(Qt::PointingHandCursor);
    // The button has no text of its own, only labels laid out inside it, so a screen reader needs
    // the name set here.
    website->setAccessibleName(l10n.downloadDesktopApps());
    website->setToolTip(l10n.downloadDesktopAppsSubtitle());
    AppTheme::setStyle(website, {.radius = 0, .padding = QMargins()});
    auto *row = new QHBoxLayout(website);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(16);
    auto *icon = new QLabel(website);
    icon->setPixmap(
        Icons::pixmap(QStringLiteral("download"), AppColors::color(AppColors::brand), 22, devicePixelRatioF()));
    // This label and the ones below let the mouse through, so a click or hover anywhere on the row
    // reaches the button beneath them.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(l10n.downloadDesktopApps(), website);
    title->setFont(AppTheme::fontOf(14, 500));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    auto *subtitle = new QLabel(l10n.downloadDesktopAppsSubtitle(), website);
    subtitle->setFont(AppTheme::fontOf(13, 400));
    AppTheme::setTextColour(subtitle, AppColors::textSecondary);
    subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    auto *open = new QLabel(website);
    open->setPixmap(
        Icons::pixmap(QStringLiteral("open_in_new"), AppColors::color(AppColors::textFaint), 18, devicePixelRatioF()));
    open->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(open);
    // A push button works out its size from its own text and icon, both unset here, and not from a
    // layout inside it. Without this minimum the two lines of text would be squeezed.
    website->setMinimumHeight(row->sizeHint().height());
    connect(website, &QPushButton::clicked, this, &SettingsScreen::launchWebsite);
    layout->addWidget(website);
    return frame;
}

QWidget *SettingsScreen::buildLogoutCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QFrame *frame = card();
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 12, 12, 12);
    auto *button = new QPushButton(Icons::icon(QStringLiteral("logout"), AppColors::color(AppColors::logoutRed)),
                                   l10n.logoutFromCurrentDevice(), frame);
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    AppTheme::setStyle(button, {.text = AppColors::color(AppColors::logoutRed),
                                .padding = QMargins(12, 12, 12, 12),
                                .fontSize = 14,
                                .fontWeight = 500,
                                .hoverBackground = AppColors::color(AppColors::logoutRedBackground)});
    // The click only opens the confirmation dialog; nothing in this class ends the session itself.
    connect(button, &QPushButton::clicked, this, [this]() { LogoutDialog::showLogoutConfirmDialog(this); });
    layout->addWidget(button);
    return frame;
}

// Runs once from the constructor and then on every change of the provider. It sets all three
// labels each time, so device info that disappears brings the fallbacks back and leaves no old
// values standing.
void SettingsScreen::updateDeviceCard()
{
    const std::optional<QJsonObject> info = m_auth ? m_auth->deviceInfo() : std::nullopt;
    const DeviceRows rows = deviceRows(info, AppLocalizations::of(this));
    m_name->setText(DisplayText::oneLine(rows.name));
    m_type->setText(DisplayText::oneLine(rows.type));
    m_id->setText(rows.id);
}

void SettingsScreen::launchWebsite()
{
    const QUrl url(AppSettings::instance().websiteUrl());
    // Both failures are thrown only to meet in the one log call below. Neither leaves this method,
    // so a click that cannot open the address writes a debug line and the page stays as it is.
    try {
        if (!url.isValid() || url.isEmpty())
            throw std::runtime_error("invalid address");
        if (!QDesktopServices::openUrl(url))
            throw std::runtime_error("no handler for the address");
    } catch (const std::exception &error) {
        Log::debug(QStringLiteral("Could not launch website: ") + QString::fromUtf8(error.what()));
    }
}
