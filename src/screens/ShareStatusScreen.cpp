/*
 * Shows the progress and outcome of a share run as one icon, a status line and an optional detail
 * line. The widget holds a ShareStatusScreenState and takes the texts and the outcome from it: its
 * changed signal leads to refresh(), which copies the texts and redraws the icon. A looping
 * animation supplies the angle of the waiting icon and is stopped once the state reports
 * completion. Construction order matters, because the labels, the animation and the signal
 * connection must exist before the state is started.
 */
#include "screens/ShareStatusScreen.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Side of the glyph in logical pixels; the label around it adds 8, so it measures 88.
constexpr int iconSize = 80;

// The strings are matched to Texts by position, so their order here must follow the one Texts
// expects.
ShareStatusScreenState::Texts catalogueTexts(const QWidget *context)
{
    const AppLocalizations &l10n = AppLocalizations::of(context);
    return {l10n.preparingToSendFiles(), l10n.shareSuccess(),        l10n.shareFailed(), l10n.shareException(),
            l10n.contentSentToGroup(),   l10n.pleaseTryAgainLater(), l10n.processing()};
}

} // namespace

ShareStatusScreenSimple::ShareStatusScreenSimple(ShareStatusScreenState::Road road,
                                                 ShareStatusScreenState::Finish finish, QWidget *parent)
    : QWidget(parent)
{
    m_state = new ShareStatusScreenState(catalogueTexts(this), std::move(road), std::move(finish), this);
    // Without this flag a child widget shows its parent's background instead of the white set
    // below.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 24);
    layout->setSpacing(0);
    layout->addStretch(1);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(iconSize + 8, iconSize + 8);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    m_status = new QLabel(this);
    m_status->setFont(AppTheme::fontOf(20, 600));
    AppTheme::setTextColour(m_status, AppColors::textPrimary);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    layout->addSpacing(10);
    m_detail = new QLabel(this);
    m_detail->setFont(AppTheme::fontOf(14, 400));
    AppTheme::setTextColour(m_detail, AppColors::textSecondary);
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setWordWrap(true);
    layout->addWidget(m_detail);
    layout->addStretch(1);

    auto *brand = new QHBoxLayout;
    brand->setSpacing(6);
    brand->addStretch(1);
    auto *shareIcon = new QLabel(this);
    shareIcon->setPixmap(
        Icons::pixmap(QStringLiteral("share"), AppColors::color(AppColors::blue), 18, devicePixelRatioF()));
    brand->addWidget(shareIcon);
    auto *name = new QLabel(QStringLiteral("Velmora"), this);
    name->setFont(AppTheme::fontOf(14, 600));
    AppTheme::setTextColour(name, AppColors::blue);
    brand->addWidget(name);
    brand->addStretch(1);
    layout->addLayout(brand);

    // One full turn per second while the road runs.
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(360.0);
    m_animation->setDuration(1000);
    // -1 repeats the turn until stop() is called.
    m_animation->setLoopCount(-1);
    // The angle is kept in a member so that a redraw asked for by refresh() between two ticks uses
    // the current one.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_angle = value.toReal();
        drawIcon();
    });
    m_animation->start();

    // Connected before start(), so a change signalled during start() is not missed; the refresh()
    // after it fills the labels even when start() signals nothing.
    connect(m_state, &ShareStatusScreenState::changed, this, &ShareStatusScreenSimple::refresh);
    m_state->start();
    refresh();
}

ShareStatusScreenSimple::~ShareStatusScreenSimple()
{
    // Stopped before the base class deletes the children, so no tick reaches drawIcon() during
    // teardown.
    m_animation->stop();
}

QString ShareStatusScreenSimple::statusText() const
{
    return m_status->text();
}

QString ShareStatusScreenSimple::detailText() const
{
    return m_detail->text();
}

bool ShareStatusScreenSimple::isDetailShown() const
{
    // isHidden() tells whether the label itself was hidden; isVisible() would also be false while
    // the screen has not been shown yet.
    return !m_detail->isHidden();
}

bool ShareStatusScreenSimple::isTurning() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void ShareStatusScreenSimple::refresh()
{
    m_status->setText(m_state->statusText());
    m_status->setAccessibleName(m_state->statusText());
    m_detail->setText(m_state->detailText());
    m_detail->setAccessibleName(m_state->detailText());
    // A hidden label takes no room in the layout, so an empty detail leaves no blank line.
    m_detail->setVisible(!m_state->detailText().isEmpty());
    // Nothing in this class starts the animation again, so completion is final for the screen.
    if (m_state->isCompleted() && m_animation->state() == QAbstractAnimation::Running)
        m_animation->stop();
    drawIcon();
}

// Picks glyph and colour by outcome, then sets it upright when completed or turned by m_angle
// while the run goes on.
void ShareStatusScreenSimple::drawIcon()
{
    const qreal ratio = devicePixelRatioF();
    QString name;
    QColor colour;
    switch (m_state->outcome()) {
    case ShareStatusScreenState::Outcome::waiting:
        name = QStringLiteral("sync");
        colour = AppColors::color(AppColors::blue);
        break;
    case ShareStatusScreenState::Outcome::success:
        name = QStringLiteral("check_circle");
        colour = AppColors::color(AppColors::green);
        break;
    case ShareStatusScreenState::Outcome::partial:
        name = QStringLiteral("warning");
        colour = AppColors::color(AppColors::orange);
        break;
    case ShareStatusScreenState::Outcome::failure:
        name = QStringLiteral("error_outline");
        colour = AppColors::color(AppColors::red);
        break;
    }
    const QPixmap glyph = Icons::pixmap(name, colour, iconSize, ratio);
    if (m_state->isCompleted()) {
        m_icon->setPixmap(glyph);
        return;
    }
    const int side = m_icon->width();
    // The pixmap is sized in physical pixels and painted in logical ones: at ratio 2 the side of
    // 88 gives 176 by 176 pixels, still addressed as 0 to 88.
    QPixmap turned(QSize(side, side) * ratio);
    turned.setDevicePixelRatio(ratio);
    turned.fill(Qt::transparent);
    QPainter painter(&turned);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The origin moves to the centre first, so the rotation is about the glyph's middle; the glyph
    // is then drawn from (-40, -40).
    painter.translate(side / 2.0, side / 2.0);
    painter.rotate(m_angle);
    painter.drawPixmap(QPointF(-iconSize / 2.0, -iconSize / 2.0), glyph);
    // The painter must release the pixmap before the label takes its copy.
    painter.end();
    m_icon->setPixmap(turned);
}
