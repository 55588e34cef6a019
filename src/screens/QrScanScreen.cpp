/*
 * Builds the scan page as a stack of layers, with the camera view at the bottom, then the painted
 * frame, the title bar and the layer shown while a group is being joined. An endless animation
 * writes m_scanPosition, which the overlay reads through a pointer whenever it paints. Signals of
 * the QrScanScreenState and its scanner drive the joining layer and the torch button, while the
 * buttons, the manual code dialog and Escape carry the user's choices the other way.
 */
#include "screens/QrScanScreen.h"

#include "l10n/AppLocalizations.h"
#include "platform/CodeScanner.h"
#include "screens/AdoptScreenState.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/LayerStack.h"
#include "widgets/ModalDialog.h"
#include "widgets/Navigator.h"
#include "widgets/ProgressRing.h"
#include "widgets/ScannerView.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int scanFrameSize = 250;

// The scanning frame, its sweeping line and the hint pill, drawn over the camera.
class ScanOverlay : public QWidget
{
public:
    // position points at a number that the screen owns and changes; it has to stay valid for as
    // long as the overlay can paint. A new value shows only after update().
    ScanOverlay(const double *position, QString hint, QWidget *parent)
        : QWidget(parent), m_position(position), m_hint(std::move(hint))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor brand = AppColors::color(AppColors::brand);
        // Centred in the widget: at 800 by 600 the frame runs from 275, 175 to 525, 425.
        const QRectF frame(width() / 2.0 - scanFrameSize / 2.0, height() / 2.0 - scanFrameSize / 2.0, scanFrameSize,
                           scanFrameSize);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(Qt::NoBrush);
        // The 2 px pen is centred on its path, so the path is moved in by 1 px to keep the whole
        // outline inside the frame.
        painter.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 16, 16);

        // The line sweeps 220 px down from the frame's top.
        const double y = frame.top() + 220 * *m_position;
        QLinearGradient line(frame.left() + 10, 0, frame.right() - 10, 0);
        line.setColorAt(0, Qt::transparent);
        line.setColorAt(0.5, brand);
        line.setColorAt(1, Qt::transparent);
        painter.setPen(Qt::NoPen);
        // At position 1 the line covers 220 to 222 px below the top, which leaves 28 px to the
        // frame's lower edge.
        painter.fillRect(QRectF(frame.left() + 10, y, frame.width() - 20, 2), line);

        // L-shaped corner marks, 30 by 30, 4 px thick, reaching 2 px beyond the frame.
        painter.setBrush(brand);
        const QRectF marks = frame.adjusted(-2, -2, 2, 2);
        const double length = 30, thickness = 4;
        // Corners 0 to 3 are top left, top right, bottom left and bottom right. Each gets a
        // horizontal and a vertical bar that overlap in the corner itself. At 800 by 600 the marks
        // end at 527, 427, so the bars of corner 3 start at 497, 423 and at 523, 397.
        for (int corner = 0; corner < 4; ++corner) {
            const bool right = corner % 2 == 1;
            const bool bottom = corner >= 2;
            const double x = right ? marks.right() - length : marks.left();
            const double top = bottom ? marks.bottom() - length : marks.top();
            painter.drawRect(QRectF(x, bottom ? marks.bottom() - thickness : marks.top(), length, thickness));
            painter.drawRect(QRectF(right ? marks.right() - thickness : marks.left(), top, thickness, length));
        }

        // The hint, 120 px above the bottom edge, white on a black pill.
        painter.setFont(AppTheme::fontOf(14, 400));
        const QFontMetricsF metrics(painter.font());
        // The text gets 20 px of room on either side and 10 px above and below. The size is
        // measured with the font just set on the painter, so the pill follows the length of the
        // translated hint.
        const QSizeF pill(metrics.horizontalAdvance(m_hint) + 40, metrics.height() + 20);
        const QRectF pillRect(width() / 2.0 - pill.width() / 2, height() - 120 - pill.height(), pill.width(),
                              pill.height());
        painter.setBrush(AppColors::withAlpha(AppColors::black, 178));
        painter.drawRoundedRect(pillRect, pill.height() / 2, pill.height() / 2);
        // The pen was switched off for the filled shapes above, and text is drawn with the pen, so
        // it has to be set again here.
        painter.setPen(Qt::white);
        painter.drawText(pillRect, Qt::AlignCenter, m_hint);
    }

private:
    const double *m_position;
    QString m_hint;
};

// The button shows only an icon, so the tooltip text also serves as its name for screen readers. A
// radius of 20 on a 40 px square makes the hover background a circle.
QToolButton *barButton(const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIconSize(QSize(24, 24));
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    AppTheme::setStyle(button, {.background = Qt::transparent,
                                .borderWidth = 0,
                                .radius = 20,
                                .hoverBackground = AppColors::withAlpha(AppColors::white, 40)});
    return button;
}

} // namespace

QrScanScreen::QrScanScreen(QWidget *parent) : QrScanScreen(new QrScanScreenState, parent) { }

QrScanScreen::QrScanScreen(QrScanScreenState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    adoptScreenState(this, m_state.data());
    build();
    connect(m_state, &QrScanScreenState::isProcessingChanged, this, &QrScanScreen::updateProcessing);
    if (CodeScanner *scanner = m_state->scanner())
        connect(scanner, &CodeScanner::torchStateChanged, this, &QrScanScreen::updateTorch);
    // The signals report only later changes, so both are called once by hand. The torch button has
    // no icon before the first call, and the joining layer would otherwise show from the start.
    updateTorch();
    updateProcessing();
}

QrScanScreen::~QrScanScreen()
{
    // The state is deleted with the children, after this screen's own part has gone; the
    // scanner it stops then reports its torch off, which must not reach this screen.
    if (m_state) {
        disconnect(m_state, nullptr, this, nullptr);
        if (CodeScanner *scanner = m_state->scanner())
            disconnect(scanner, nullptr, this, nullptr);
    }
}

void QrScanScreen::build()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // Lets the screen take the focus itself, so that Escape can reach keyPressEvent() when none of
    // its children holds it.
    setFocusPolicy(Qt::StrongFocus);
    AppTheme::setPageBackground(this, Qt::black);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *layers = new LayerStack(this);
    outer->addWidget(layers);

    m_view = new ScannerView(m_state->scanner(), layers);
    m_view->setAccessibleName(l10n.scanQRCode());
    layers->addLayer(m_view);
    m_overlay = layers->addLayer(new ScanOverlay(&m_scanPosition, l10n.placeQRInFrame(), layers));

    // The title bar lies over the camera, transparent with white controls.
    auto *chrome = new QWidget(layers);
    chrome->setAttribute(Qt::WA_TranslucentBackground);
    auto *chromeLayout = new QVBoxLayout(chrome);
    chromeLayout->setContentsMargins(8, 4, 8, 0);
    auto *bar = new QHBoxLayout;
    auto *back = barButton(tr("Back"), chrome);
    back->setIcon(Icons::icon(QStringLiteral("arrow_back"), Qt::white));
    connect(back, &QToolButton::clicked, this, [this]() { Navigator::closeScreen(this); });
    bar->addWidget(back);
    auto *title = new QLabel(l10n.scanQRCode(), chrome);
    title->setFont(AppTheme::fontOf(16, 500, -0.1));
    AppTheme::setTextColour(title, AppColors::white);
    bar->addWidget(title, 1);
    m_manualButton = barButton(l10n.manualInput(), chrome);
    m_manualButton->setIcon(Icons::icon(QStringLiteral("keyboard"), Qt::white));
    connect(m_manualButton, &QToolButton::clicked, this, [this]() { showManualInputDialog(); });
    bar->addWidget(m_manualButton);
    m_torchButton = barButton(l10n.flashlight(), chrome);
    connect(m_torchButton, &QToolButton::clicked, m_state, &QrScanScreenState::toggleTorch);
    bar->addWidget(m_torchButton);
    chromeLayout->addLayout(bar);
    // The stretch takes up the remaining height and so holds the bar at the top edge.
    chromeLayout->addStretch(1);
    layers->addLayer(chrome);

    m_processingLayer = new QWidget(layers);
    m_processingLayer->setObjectName(QStringLiteral("processingLayer"));
    m_processingLayer->setAttribute(Qt::WA_StyledBackground);
    AppTheme::setStyle(m_processingLayer, {.background = AppColors::withAlpha(AppColors::black, 204)});
    auto *processingLayout = new QVBoxLayout(m_processingLayer);
    processingLayout->addStretch(1);
    processingLayout->addWidget(new ProgressRing(Qt::white, 36, 3.5, m_processingLayer), 0, Qt::AlignHCenter);
    processingLayout->addSpacing(12);
    auto *joining = new QLabel(l10n.joiningGroup(), m_processingLayer);
    joining->setFont(AppTheme::fontOf(15, 500));
    AppTheme::setTextColour(joining, AppColors::white);
    processingLayout->addWidget(joining, 0, Qt::AlignHCenter);
    processingLayout->addStretch(1);
    layers->addLayer(m_processingLayer);

    // The line sweeps the frame from top to bottom every 2 s, then starts at the top again.
    auto *sweep = new QVariantAnimation(this);
    sweep->setDuration(2000);
    sweep->setStartValue(0.0);
    sweep->setEndValue(1.0);
    sweep->setEasingCurve(QEasingCurve::InOutCubic);
    sweep->setLoopCount(-1);
    // The member has to be written before the repaint is asked for, since the overlay reads it
    // through its pointer while painting.
    connect(sweep, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_scanPosition = value.toDouble();
        m_overlay->update();
    });
    sweep->start();
}

// The icon shows the state the scanner reports, not the press: a click only calls toggleTorch(),
// and the icon follows with torchStateChanged. Having no scanner counts as unavailable, which
// shares the grey icon with the automatic state.
void QrScanScreen::updateTorch()
{
    const CodeScanner *scanner = m_state->scanner();
    const CodeScanner::TorchState torch = scanner ? scanner->torchState() : CodeScanner::TorchState::unavailable;
    switch (torch) {
    case CodeScanner::TorchState::on:
        m_torchButton->setIcon(Icons::icon(QStringLiteral("flash_on"), AppColors::color(AppColors::yellow)));
        break;
    case CodeScanner::TorchState::off:
        m_torchButton->setIcon(Icons::icon(QStringLiteral("flash_off"), Qt::white));
        break;
    case CodeScanner::TorchState::automatic:
    case CodeScanner::TorchState::unavailable:
        m_torchButton->setIcon(Icons::icon(QStringLiteral("flash_off"), AppColors::color(AppColors::grey)));
        break;
    }
}

void QrScanScreen::updateProcessing()
{
    m_processingLayer->setVisible(m_state->isProcessing());
    // Raised so that it covers the title bar and its buttons too while a join is under way. Escape
    // does not depend on this layer: keyPressEvent() never asks whether a join is running.
    if (m_state->isProcessing())
        m_processingLayer->raise();
}

// The code the user enters goes to the state through the join callback below; the returned dialog
// is only a handle to the window.
ModalDialog *QrScanScreen::showManualInputDialog()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *dialog = new ModalDialog(this);
    dialog->setTitle(l10n.enterJoinCode());
    auto *field = new QLineEdit;
    field->setPlaceholderText(l10n.joinCodeHint());
    field->setAccessibleName(l10n.joinCodeHint());
    field->setMaxLength(QrScanScreenState::joinCodeLength);
    field->setAlignment(Qt::AlignCenter);
    QFont font = AppTheme::fontOf(20, 600);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    field->setFont(font);
    field->setMinimumHeight(52);
    field->setMinimumWidth(280);
    dialog->setContent(field);
    // The callbacks may run after the dialog or the screen's state has gone, so they hold guarded
    // pointers that turn null then.
    QPointer<ModalDialog> guard(dialog);
    QPointer<QrScanScreenState> state(m_state);
    dialog->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    // Shared by the join button and the Return key. A text that manualCode() rejects leaves the
    // dialog open for the user to correct. The field is read only once the guard has shown the
    // dialog to be alive, and code is a copy, so nothing depends on the field after done(). The
    // dialog is finished before the join starts, and the state is checked separately because it
    // does not belong to the dialog.
    auto join = [guard, state, field]() {
        if (!guard)
            return;
        const std::optional<QString> code = QrScanScreenState::manualCode(field->text());
        if (!code)
            return;
        guard->done(*code);
        if (state)
            state->joinGroup(*code);
    };
    dialog->addButton(l10n.join(), QStringLiteral("raised"), join);
    connect(field, &QLineEdit::returnPressed, dialog, join);
    dialog->open();
    field->setFocus(Qt::OtherFocusReason);
    return dialog;
}

void QrScanScreen::keyPressEvent(QKeyEvent *event)
{
    // With a modal dialog on top, Escape is not taken as a wish to leave the screen. Otherwise the
    // event is accepted, which keeps it from travelling on to the parent widgets.
    if (event->key() == Qt::Key_Escape && !ModalDialog::topDialog(window())) {
        Navigator::closeScreen(this);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
