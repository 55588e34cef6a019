/*
 * Builds the join page and keeps it in step with a JoinGroupScreenState, which holds the mode and
 * the joining flag. Input goes one way: the switch, the Enter key and the join button call the
 * state. The result comes back through two change signals, on which updateMode() and
 * updateJoining() set the widgets from the state's current values. Both cards are built up front
 * and share one stacked layout, so a mode change swaps the visible card and keeps the typed text.
 */
#include "screens/JoinGroupScreen.h"

#include "l10n/AppLocalizations.h"
#include "platform/CodeScanner.h"
#include "screens/AdoptScreenState.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/BrandPanel.h"
#include "widgets/LayerStack.h"
#include "widgets/Navigator.h"
#include "widgets/ProgressRing.h"
#include "widgets/ScannerView.h"

#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int contentMaxWidth = 480;

// Over the camera view: the 200 by 200 frame with its corner squares, and while a join
// runs the dark layer with a spinner and its text.
class ScanFrameOverlay : public QWidget
{
public:
    // The overlay lies over the camera view, so mouse events must pass through it to the widgets
    // below.
    explicit ScanFrameOverlay(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor brand = AppColors::color(AppColors::brand);
        // Centred in the widget: at 400 by 300 the frame runs from (100, 50) to (300, 250).
        const QRectF frame(width() / 2.0 - 100, height() / 2.0 - 100, 200, 200);
        painter.setPen(QPen(brand, 2));
        painter.setBrush(Qt::NoBrush);
        // A 2-pixel pen is centred on its path, so moving the path in by 1 keeps the whole stroke
        // inside the 200-pixel square.
        painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 12, 12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(brand);
        // Each point is the top-left of a 20 by 20 square that fits into its corner, hence the 20
        // taken off on the right and bottom sides.
        for (const QPointF &corner : {frame.topLeft(), frame.topRight() - QPointF(20, 0),
                                      frame.bottomLeft() - QPointF(0, 20), frame.bottomRight() - QPointF(20, 20)}) {
            // The sign pushes each square 1 pixel outwards from the centre. In the 400 by 300
            // example the top-right square starts at x = 280, moves to 281 and ends at 301, just
            // past the frame's edge at 300.
            const double dx = corner.x() < frame.center().x() ? -1 : 1;
            const double dy = corner.y() < frame.center().y() ? -1 : 1;
            painter.drawRect(QRectF(corner + QPointF(dx, dy), QSizeF(20, 20)));
        }
    }
};

} // namespace

ModeSwitch::ModeSwitch(const QString &left, const QString &right, QWidget *parent) : QWidget(parent)
{
    m_labels[0] = left;
    m_labels[1] = right;
    setFixedHeight(48);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(left + QStringLiteral(" / ") + right);
}

void ModeSwitch::setActive(int half)
{
    if (half == m_active)
        return;
    // paintEvent() takes the label colours from m_active and the fill from m_position, so the
    // colours change with the first repaint while the fill is still sliding.
    m_active = half;
    auto *animation = new QVariantAnimation(this);
    animation->setDuration(250);
    animation->setStartValue(m_position);
    animation->setEndValue(double(half));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_position = value.toDouble();
        update();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ModeSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on whole pixels and keeps it from being cut off
    // at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(AppColors::color(AppColors::border), 1));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(box, 12, 12);
    // The fill keeps 4 pixels from the box on each side. For a widget 321 wide the box is 320 and
    // a half is 156, so the fill starts at 4.5 for position 0 and at 160.5 for position 1.
    const double half = (box.width() - 8) / 2;
    const QRectF fill(box.left() + 4 + m_position * half, box.top() + 4, half, box.height() - 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::color(AppColors::brand));
    painter.drawRoundedRect(fill, 9, 9);
    const QString icons[2] = {QStringLiteral("qr_code_scanner"), QStringLiteral("keyboard")};
    painter.setFont(AppTheme::fontOf(13, 500));
    for (int i = 0; i < 2; ++i) {
        const bool active = i == m_active;
        const QColor colour = active ? QColor(Qt::white) : AppColors::color(AppColors::textSecondary);
        const QRectF area(box.left() + 4 + i * half, box.top(), half, box.height());
        const QFontMetricsF metrics(painter.font());
        const double textWidth = metrics.horizontalAdvance(m_labels[i]);
        // Icon, gap and text are centred as one group: a 60-pixel text gives 86, so the icon
        // starts 43 left of the half's centre and the text 26 after the icon.
        const double total = 18 + 8 + textWidth;
        const double x = area.center().x() - total / 2;
        painter.drawPixmap(QPointF(x, area.center().y() - 9), Icons::pixmap(icons[i], colour, 18, devicePixelRatioF()));
        painter.setPen(colour);
        painter.drawText(QRectF(x + 26, area.top(), textWidth + 2, area.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         m_labels[i]);
    }
}

void ModeSwitch::mousePressEvent(QMouseEvent *event)
{
    // A press exactly in the middle counts as the right half. Nothing moves here: the press only
    // asks for a switch, and the fill follows when setActive() is called.
    const int half = event->position().x() < width() / 2.0 ? 0 : 1;
    if (half != m_active)
        Q_EMIT switchRequested();
}

JoinGroupScreen::JoinGroupScreen(QWidget *parent) : JoinGroupScreen(new JoinGroupScreenState, parent) { }

JoinGroupScreen::JoinGroupScreen(JoinGroupScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    adoptScreenState(this, m_state);
    // Must come before the connections, because both update slots use widgets that build()
    // creates. A joining flag that is already set is still shown, since build() ends by calling
    // updateJoining().
    build();
    connect(m_state, &JoinGroupScreenState::isJoiningChanged, this, &JoinGroupScreen::updateJoining);
    connect(m_state, &JoinGroupScreenState::scanModeChanged, this, &JoinGroupScreen::updateMode);
}

QWidget *JoinGroupScreen::currentCard() const
{
    return m_cards->currentWidget();
}

void JoinGroupScreen::build()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    setObjectName(QStringLiteral("joinGroupScreen"));
    AppTheme::setPageBackground(this, AppColors::color(AppColors::fieldFill));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(buildTitleBar());

    auto *body = new QWidget(this);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(24, 16, 24, 24);
    bodyLayout->setSpacing(20);
    // The order of the labels matters: scanning is half 0 and typing half 1, as updateMode() and
    // the icons in paintEvent() assume.
    m_modeSwitch = new ModeSwitch(l10n.scanQRCode(), l10n.enterGroupCode(), body);
    connect(m_modeSwitch, &ModeSwitch::switchRequested, m_state, &JoinGroupScreenState::switchMode);
    bodyLayout->addWidget(m_modeSwitch);
    auto *cardHolder = new QWidget(body);
    // The cards are created without a parent; adding them to this layout makes them children of
    // cardHolder, which then owns them. The input card comes first, matching the switch's initial
    // right half.
    m_cards = new QStackedLayout(cardHolder);
    m_inputCard = buildInputCard();
    m_scanCard = buildScanCard();
    m_cards->addWidget(m_inputCard);
    m_cards->addWidget(m_scanCard);
    m_cards->setCurrentWidget(m_inputCard);
    bodyLayout->addWidget(cardHolder, 1);
    body->setMaximumWidth(contentMaxWidth);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // With stretches of 1, 100 and 1 the body takes nearly the full width until it meets its
    // maximum, and the sides share the rest. A row 1000 wide leaves 260 on each side of the
    // 480-pixel body.
    row->addWidget(body, 100);
    row->addStretch(1);
    outer->addLayout(row, 1);

    // The entrance: the body slides up a tenth of its height and fades in, 800 ms.
    auto *fade = new QGraphicsOpacityEffect(body);
    fade->setOpacity(0);
    body->setGraphicsEffect(fade);
    m_titleFade = new QGraphicsOpacityEffect(m_title);
    m_titleFade->setOpacity(0);
    m_title->setGraphicsEffect(m_titleFade);
    auto *entrance = new QVariantAnimation(this);
    entrance->setDuration(800);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    entrance->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> bodyGuard(body);
    connect(entrance, &QVariantAnimation::valueChanged, this, [this, fade, bodyLayout](const QVariant &value) {
        const double t = value.toDouble();
        fade->setOpacity(t);
        m_titleFade->setOpacity(t);
        // The slide is done with the top margin, so the layout stays in charge of the positions.
        // height() is that of the whole screen, and t is already eased: at 700 high the margin is
        // 86 for t = 0, 51 for t = 0.5 and 16 at the end.
        bodyLayout->setContentsMargins(24, 16 + int(0.1 * height() * (1 - t)), 24, 24);
    });
    connect(entrance, &QVariantAnimation::finished, this, [this, bodyGuard]() {
        if (bodyGuard)
            bodyGuard->setGraphicsEffect(nullptr);
        // Removing an effect from a widget deletes it, so m_titleFade is cleared right after to
        // leave no dangling pointer. The value handler no longer runs by then.
        m_title->setGraphicsEffect(nullptr);
        m_titleFade = nullptr;
    });
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
    updateJoining();
}

QWidget *JoinGroupScreen::buildTitleBar()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 8, 16, 8);
    auto *back = new QToolButton(bar);
    back->setIcon(Icons::icon(QStringLiteral("arrow_back"), AppColors::color(AppColors::textPrimary)));
    back->setIconSize(QSize(20, 20));
    back->setFixedSize(36, 36);
    back->setCursor(Qt::PointingHandCursor);
    back->setToolTip(tr("Back"));
    back->setAccessibleName(tr("Back"));
    AppTheme::setStyle(back, {.background = AppColors::color(AppColors::white),
                              .border = AppColors::color(AppColors::border),
                              .radius = 8,
                              .hoverBackground = AppColors::color(AppColors::divider)});
    connect(back, &QToolButton::clicked, this, [this]() { Navigator::closeScreen(this); });
    layout->addWidget(back);
    m_title = new QLabel(l10n.joinGroup(), bar);
    m_title->setFont(AppTheme::fontOf(16, 500, -0.1));
    m_title->setAlignment(Qt::AlignCenter);
    AppTheme::setTextColour(m_title, AppColors::textPrimary);
    layout->addWidget(m_title, 1);
    // Balances the 36-pixel back button on the other side, which keeps the title close to the
    // middle of the bar.
    layout->addSpacing(36);
    return bar;
}

QWidget *JoinGroupScreen::buildInputCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("input_mode"));
    card->setProperty("card", true);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(28, 32, 28, 28);
    layout->setSpacing(0);
    auto *badge = new BrandPanel(18, card, QStringLiteral("vpn_key"), 32);
    badge->setFixedSize(64, 64);
    layout->addWidget(badge, 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    auto *heading = new QLabel(l10n.enterGroupCode(), card);
    heading->setFont(AppTheme::font(TextStyle::headlineLarge));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    layout->addSpacing(8);
    auto *hint = new QLabel(l10n.enterInviteCodeHint(), card);
    hint->setFont(AppTheme::font(TextStyle::bodyMedium));
    AppTheme::setTextColour(hint, AppColors::textSecondary);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
    layout->addSpacing(28);

    m_codeField = new QLineEdit(card);
    m_codeField->setPlaceholderText(l10n.inviteCodePlaceholder());
    m_codeField->setAccessibleName(l10n.inviteCodePlaceholder());
    m_codeField->setMaxLength(JoinGroupScreenState::maxCodeLength);
    m_codeField->setAlignment(Qt::AlignCenter);
    // These hints only guide an on-screen keyboard. Lower-case letters from a hardware keyboard or
    // a paste stay as they are and reach handleManualInput() unchanged.
    m_codeField->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    QFont codeFont = AppTheme::fontOf(22, 600);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    m_codeField->setFont(codeFont);
    m_codeField->setMinimumHeight(56);
    layout->addWidget(m_codeField);
    layout->addSpacing(20);
    connect(m_codeField, &QLineEdit::returnPressed, this,
            [this]() { m_state->handleManualInput(m_codeField->text()); });

    m_joinButton = new QPushButton(l10n.joinGroup(), card);
    m_joinButton->setProperty("variant", QStringLiteral("raised"));
    m_joinButton->setMinimumHeight(48);
    m_joinButton->setCursor(Qt::PointingHandCursor);
    m_joinButton->setAccessibleName(l10n.joinGroup());
    // A layout inside the button keeps the ring centred over it at any width. The ring takes the
    // place of the text, which updateJoining() empties while a join runs.
    auto *buttonLayout = new QHBoxLayout(m_joinButton);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_buttonRing = new ProgressRing(Qt::white, 20, 2, m_joinButton);
    buttonLayout->addWidget(m_buttonRing, 0, Qt::AlignCenter);
    m_buttonRing->hide();
    connect(m_joinButton, &QPushButton::clicked, this, [this]() { m_state->handleManualInput(m_codeField->text()); });
    layout->addWidget(m_joinButton);
    layout->addStretch(1);
    return card;
}

QWidget *JoinGroupScreen::buildScanCard()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("scan_mode"));
    card->setProperty("card", true);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(1, 1, 1, 16);
    layout->setSpacing(16);
    auto *viewport = new LayerStack(card);
    viewport->setMinimumHeight(280);
    // The view starts without a scanner; updateMode() hands it the state's scanner when the mode
    // changes.
    m_scannerView = new ScannerView(nullptr, viewport);
    m_scannerView->setAccessibleName(l10n.scanQRCode());
    auto *frame = new ScanFrameOverlay(viewport);
    m_joiningLayer = new QWidget(viewport);
    m_joiningLayer->setObjectName(QStringLiteral("joiningLayer"));
    m_joiningLayer->setAttribute(Qt::WA_StyledBackground);
    AppTheme::setStyle(m_joiningLayer, {.background = AppColors::withAlpha(AppColors::black, 128)});
    auto *joiningLayout = new QVBoxLayout(m_joiningLayer);
    joiningLayout->addStretch(1);
    joiningLayout->addWidget(new ProgressRing(Qt::white, 32, 3, m_joiningLayer), 0, Qt::AlignHCenter);
    auto *joiningText = new QLabel(l10n.joiningGroup(), m_joiningLayer);
    AppTheme::setTextColour(joiningText, AppColors::white);
    joiningText->setFont(AppTheme::fontOf(14, 500));
    joiningLayout->addWidget(joiningText, 0, Qt::AlignHCenter);
    joiningLayout->addStretch(1);
    viewport->addLayer(m_scannerView);
    viewport->addLayer(frame);
    viewport->addLayer(m_joiningLayer);
    m_joiningLayer->hide();
    layout->addWidget(viewport, 1);
    auto *hint = new QLabel(l10n.placeQRInScanFrame(), card);
    hint->setAlignment(Qt::AlignCenter);
    hint->setFont(AppTheme::font(TextStyle::bodyMedium));
    AppTheme::setTextColour(hint, AppColors::textSecondary);
    layout->addWidget(hint);
    // The card clips its content to its rounded corners.
    AppTheme::setStyle(card, {.radius = 12});
    return card;
}

void JoinGroupScreen::updateJoining()
{
    const bool joining = m_state->isJoining();
    m_joinButton->setEnabled(!joining);
    // Only the visible text is emptied, to make room for the ring; the accessible name set in
    // buildInputCard() stays, so a screen reader can still name the button.
    m_joinButton->setText(joining ? QString() : AppLocalizations::of(this).joinGroup());
    m_buttonRing->setVisible(joining);
    m_joiningLayer->setVisible(joining);
    // Raising the layer puts it above its siblings, so it covers both the camera view and the
    // frame.
    if (joining)
        m_joiningLayer->raise();
}

void JoinGroupScreen::updateMode()
{
    const bool scan = m_state->isScanMode();
    m_modeSwitch->setActive(scan ? 0 : 1);
    // Passed on in both directions, so the view follows whatever scanner the state holds after the
    // change, before the card is shown.
    m_scannerView->setScanner(m_state->scanner());
    QWidget *next = scan ? m_scanCard : m_inputCard;
    m_cards->setCurrentWidget(next);
    // The cards cross-fade: the new one comes in over 400 ms.
    auto *fade = new QGraphicsOpacityEffect(next);
    fade->setOpacity(0);
    next->setGraphicsEffect(fade);
    auto *animation = new QVariantAnimation(next);
    animation->setDuration(400);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect itself is the context object here. If another mode change puts a new effect on
    // this card, the old one is deleted and its handler is cut with it, so the captured pointer is
    // not used afterwards.
    connect(animation, &QVariantAnimation::valueChanged, fade,
            [fade](const QVariant &value) { fade->setOpacity(value.toDouble()); });
    connect(animation, &QVariantAnimation::finished, next, [next]() { next->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    // The focus lets the user type at once after switching back. The page's first display does not
    // come through here.
    if (!scan)
        m_codeField->setFocus(Qt::OtherFocusReason);
}
