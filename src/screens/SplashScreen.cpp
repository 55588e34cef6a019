/*
 * Builds a fixed start page, a column of logo tile, title, slogan and progress ring, over a
 * vertical gradient. The constructor sets up the whole column and keeps no pointers to it, since
 * the children belong to the widget. paintEvent() draws just the background; Qt paints the
 * children on top of it afterwards.
 */
#include "screens/SplashScreen.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/ProgressRing.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

SplashScreen::SplashScreen(QWidget *parent) : QWidget(parent)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    setAccessibleName(l10n.appTitle());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // This stretch and the equal one at the end keep the column centred vertically.
    layout->addStretch(1);

    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("appLogo"));
    logo->setFixedSize(120, 120);
    logo->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(logo, {.background = AppColors::color(AppColors::white), .radius = 30});
    logo->setPixmap(
        Icons::pixmap(QStringLiteral("devices"), AppColors::color(AppColors::brand), 60, devicePixelRatioF()));
    // setGraphicsEffect() hands the effect to the label, which deletes it.
    auto *shadow = new QGraphicsDropShadowEffect(logo);
    shadow->setBlurRadius(30);
    shadow->setOffset(0, 10);
    shadow->setColor(AppColors::withAlpha(AppColors::black, 50));
    logo->setGraphicsEffect(shadow);
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addSpacing(30);

    auto *title = new QLabel(l10n.appTitle(), this);
    title->setFont(AppTheme::fontOf(32, 700, 1.5));
    AppTheme::setTextColour(title, AppColors::white);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(10);

    auto *slogan = new QLabel(l10n.appSlogan(), this);
    slogan->setFont(AppTheme::fontOf(16, 400));
    AppTheme::setTextColour(slogan, AppColors::withAlpha(AppColors::white, 178));
    slogan->setAlignment(Qt::AlignCenter);
    // Wrapping and the 40 pixel side margins keep a long translation off the window's edges.
    slogan->setWordWrap(true);
    slogan->setContentsMargins(40, 0, 40, 0);
    layout->addWidget(slogan);
    layout->addSpacing(50);

    layout->addWidget(new ProgressRing(Qt::white, 36, 4, this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void SplashScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Built anew at each paint from the current height, so the gradient still spans the whole
    // widget after a resize.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, AppColors::color(AppColors::brand));
    gradient.setColorAt(1, AppColors::color(AppColors::brandGradientEnd));
    painter.fillRect(rect(), gradient);
}
