/*
 * Builds the registration page and ties its one button to a LoginScreenState. A click calls
 * registerDevice() on the state; the page then follows the state's signals, with updateButton()
 * showing the busy or idle look and a failure appearing as a notice. build() creates the whole
 * widget tree, starts the two entrance animations and ends with a first updateButton(), which
 * gives the button its text. The animations and the button handlers share the widget pointers kept
 * as members, so those must be set before any of them runs.
 */
#include "screens/LoginScreen.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/FloatingNotice.h"
#include "widgets/LogoBadge.h"
#include "widgets/ProgressRing.h"
#include "widgets/ScrollArea.h"

#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int contentMaxWidth = 480;

} // namespace

LoginScreen::LoginScreen(QWidget *parent) : LoginScreen(new LoginScreenState, parent) { }

LoginScreen::LoginScreen(LoginScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    // A state that already has a parent stays with its owner; one without, such as that made by
    // the other constructor, is taken over and deleted with the screen.
    if (!m_state->parent())
        m_state->setParent(this);
    build();
    connect(m_state, &LoginScreenState::isRegisteringChanged, this, &LoginScreen::updateButton);
    connect(m_state, &LoginScreenState::registrationFailed, this,
            [this](const QString &notice) { Notices::error(this, notice, 4000); });
}

void LoginScreen::build()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    AppTheme::setPageBackground(this, Qt::white);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new ScrollArea(this);
    // The scroll area only frames the content; Tab goes to the controls inside it.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The holder is stretched to at least the size of the visible area, which gives the stretches
    // above and below the content room to centre it. On a low window they shrink to nothing and
    // the page scrolls.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto *holder = new QWidget;
    m_holderLayout = new QVBoxLayout(holder);
    m_holderLayout->setContentsMargins(32, 0, 32, 0);
    m_holderLayout->addStretch(1);
    scroll->setWidget(holder);

    m_content = new QWidget(holder);
    m_content->setMaximumWidth(contentMaxWidth);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 24, 0, 0);
    layout->setSpacing(0);

    m_logo = new LogoBadge(120, 30, 60, m_content);
    m_logo->setFill(AppColors::withOpacity(AppColors::brand, 0.1));
    m_logo->setBorder(AppColors::withOpacity(AppColors::brand, 0.2), 2);
    m_logo->setAccessibleName(l10n.appTitle());
    layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(40);

    auto *title = new QLabel(l10n.appTitle(), m_content);
    title->setFont(AppTheme::fontOf(32, 700, -0.5));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(16);

    auto *description = new QLabel(l10n.appDescription(), m_content);
    description->setFont(AppTheme::fontOf(18, 400));
    AppTheme::setTextColour(description, AppColors::textSecondary);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addSpacing(80);

    m_button = new QPushButton(m_content);
    m_button->setProperty("variant", QStringLiteral("outline"));
    m_button->setFixedHeight(56);
    m_button->setCursor(Qt::PointingHandCursor);
    auto *buttonLayout = new QHBoxLayout(m_button);
    buttonLayout->setContentsMargins(16, 0, 16, 0);
    buttonLayout->setSpacing(12);
    // The two stretches centre the ring and label as a pair. A hidden ring takes up no space, nor
    // does the gap beside it, so the label alone is centred when idle.
    buttonLayout->addStretch(1);
    m_ring = new ProgressRing(AppColors::color(AppColors::brand), 20, 2, m_button);
    m_ring->hide();
    buttonLayout->addWidget(m_ring);
    m_buttonLabel = new QLabel(m_button);
    m_buttonLabel->setFont(AppTheme::fontOf(13, 600));
    AppTheme::setTextColour(m_buttonLabel, AppColors::brand);
    // Lets a click on the words land on the button beneath instead of on the label.
    m_buttonLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    buttonLayout->addWidget(m_buttonLabel);
    buttonLayout->addStretch(1);
    layout->addWidget(m_button);
    // The state may belong to someone else and be destroyed before this screen. The handler
    // therefore holds a weak pointer, and a click after that does nothing.
    QPointer<LoginScreenState> state(m_state);
    connect(m_button, &QPushButton::clicked, this, [state]() {
        if (state)
            state->registerDevice();
    });
    layout->addSpacing(24);

    auto *info = new QFrame(m_content);
    info->setObjectName(QStringLiteral("registrationInfo"));
    AppTheme::setStyle(info, {.background = AppColors::color(AppColors::fieldFill),
                              .border = AppColors::color(AppColors::border),
                              .radius = 16});
    auto *infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(20, 20, 20, 20);
    infoLayout->setSpacing(12);
    auto *infoIcon = new QLabel(info);
    infoIcon->setPixmap(
        Icons::pixmap(QStringLiteral("info_outline"), AppColors::color(AppColors::brand), 24, devicePixelRatioF()));
    AppTheme::setClear(infoIcon);
    infoLayout->addWidget(infoIcon, 0, Qt::AlignHCenter);
    auto *infoText = new QLabel(l10n.deviceRegistration(), info);
    infoText->setFont(AppTheme::font(TextStyle::bodyMedium));
    AppTheme::setTextColour(infoText, AppColors::textSecondary);
    infoText->setAlignment(Qt::AlignCenter);
    infoText->setWordWrap(true);
    infoText->setAccessibleName(l10n.deviceRegistration());
    infoLayout->addWidget(infoText);
    layout->addWidget(info);
    layout->addSpacing(40);

    // A column of at most 480 pixels, centred: the button and panel are as wide as it.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_content, 100);
    row->addStretch(1);
    m_holderLayout->addLayout(row);
    m_holderLayout->addStretch(1);
    m_content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // The entrance: fade and slide in together over 1 s; the logo grows over 2 s.
    m_fade = new QGraphicsOpacityEffect(m_content);
    m_fade->setOpacity(0);
    m_content->setGraphicsEffect(m_fade);
    auto *entrance = new QVariantAnimation(this);
    entrance->setDuration(1000);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    // This animation has no easing curve, so t is linear and each effect can apply its own curve
    // to it. At t = 0.5 the opacity is 0.75 and slide is 0.125; with a size hint 600 high the
    // offset is 0.3 * 600 * 0.125 = 22.5, cut to 22.
    connect(entrance, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const double t = value.toDouble();
        m_fade->setOpacity(QEasingCurve(QEasingCurve::OutQuad).valueForProgress(t));
        const double slide = 1.0 - QEasingCurve(QEasingCurve::OutCubic).valueForProgress(t);
        const int offset = int(0.3 * m_content->sizeHint().height() * slide);
        m_content->setContentsMargins(0, offset, 0, 0);
    });
    connect(entrance, &QVariantAnimation::finished, this, [this]() {
        m_fade->setOpacity(1);
        // These are the widget's own margins, separate from those of the layout inside it, so
        // setting them to zero ends the slide but keeps the layout's 24 pixels at the top.
        m_content->setContentsMargins(0, 0, 0, 0);
        // A finished fade is switched off (text renders sharper without it) but kept
        // until the page goes: deleting the effect while the page lives coincided with
        // a screen reader's crash one second after registration appeared.
        m_fade->setEnabled(false);
    });
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
    auto *grow = new QVariantAnimation(this);
    grow->setDuration(2000);
    grow->setStartValue(0.0);
    grow->setEndValue(1.0);
    connect(grow, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_logo->setScale(0.8 + 0.2 * value.toDouble()); });
    // Sets the starting size before the first tick, so the logo is not seen at full size first.
    // The handler then goes evenly from 0.8 to 1.0, passing 0.9 after one second.
    m_logo->setScale(0.8);
    grow->start(QAbstractAnimation::DeleteWhenStopped);

    updateButton();
}

// Sets every part of the button from isRegistering(), so it can be called at any time and more
// than once with the same outcome. Disabling the button while busy stops a second click from
// starting another registration.
void LoginScreen::updateButton()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const bool busy = m_state->isRegistering();
    const QString text = busy ? l10n.registering() : l10n.registerDevice();
    m_buttonLabel->setText(text);
    // The button has no text of its own, only a child label, so a screen reader needs the same
    // words as its accessible name, renewed with each change.
    m_button->setAccessibleName(text);
    m_button->setEnabled(!busy);
    m_ring->setVisible(busy);
    // While busy the label keeps the brand colour but at alpha 160 of 255, about 63 percent, so it
    // looks dimmed next to the ring.
    AppTheme::setTextColour(m_buttonLabel,
                            busy ? AppColors::withAlpha(AppColors::brand, 160) : AppColors::color(AppColors::brand));
}
