/*
 * Shows the pictures and videos of a conversation one at a time on black, with a bar above and one
 * below that a tap fades out and in. A step to another item goes through onPageChanged, which
 * picks the page with showPage, queues initializeMedia to build a player if the item is a video,
 * and then slides the old page out over the new one. Pictures arrive later from a worker thread
 * and videos once their player has loaded, and both then emit pageShown. Late results are held off
 * by three pieces of shared state: m_closed, m_pageSerial for decoded pictures, and m_player
 * compared with the player that sent a signal. The user's save and share actions run as coroutines
 * that check the viewer still exists before showing their notice.
 */
#include "widgets/MediaViewer.h"

#include "l10n/AppLocalizations.h"
#include "models/ChatMessageActions.h"
#include "platform/Gallery.h"
#include "services/MessageKeys.h"
#include "theme/AppColors.h"
#include "theme/Icons.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "widgets/FloatingNotice.h"
#include "widgets/ImageDecoding.h"
#include "widgets/ModalDialog.h"
#include "widgets/Navigator.h"
#include "widgets/PageSlide.h"
#include "widgets/SeekBar.h"
#include "widgets/ShareSheet.h"
#include "widgets/VideoPicture.h"
#include "widgets/ZoomableImage.h"

#include <QAudioOutput>
#include <QDateTime>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QVideoSink>

namespace {

// A missing key and a value that is not a string both come back as an empty string, so callers
// only need to test isEmpty().
QString textValue(const ChatMessageRecord &record, QAnyStringView key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

// The same share sheet as the conversation's share.
QCoro::Task<ShareOutcome> deskShare(QPointer<QWidget> context, QString path, QString subject)
{
    return ShareSheet::shareFiles(context, {path}, subject, QString());
}

// Holds the one share function used by every viewer. It is returned by reference so that
// setShareFile can replace it, and it starts as deskShare on first use.
MediaViewer::ShareFile &shareFile()
{
    static MediaViewer::ShareFile share = deskShare;
    return share;
}

// Seconds are cut off, not rounded, and minutes are not carried into hours: 65,900 ms gives "1:05"
// and 3,725,000 ms gives "62:05".
QString clockText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The buttons take no focus, so after a click the keyboard focus stays with the viewer and the
// arrow keys, Space and Escape still reach keyPressEvent.
QToolButton *barButton(const QString &icon, const QString &tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Icons::icon(icon, Qt::white));
    button->setIconSize(QSize(24, 24));
    button->setFixedSize(40, 40);
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

} // namespace

MediaViewer::MediaViewer(ChatMessageList mediaItems, int initialIndex, QWidget *parent)
    : QWidget(parent), m_items(std::move(mediaItems))
{
    // std::clamp needs its upper bound not to lie below the lower one, and an empty list would
    // give it -1, so that case is decided first. With 4 items, an index of 9 becomes 3 and -2
    // becomes 0.
    m_currentIndex = m_items.isEmpty() ? 0 : std::clamp(initialIndex, 0, int(m_items.size()) - 1);
    setObjectName(QStringLiteral("mediaViewer"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#mediaViewer { background: black; }"));
    setFocusPolicy(Qt::StrongFocus);
    // Has to run before the rest of the constructor, because the fades, labels and pages used
    // below are created in it and are not checked for null.
    build();
    // The bars fade in over 300 ms.
    m_topFade->setOpacity(0);
    m_bottomFade->setOpacity(0);
    updateBars();
    showPage();
    initializeMedia();
}

// The player is released here, while the child widgets still exist, because releasePlayer clears
// m_video. An exception must not leave a destructor, so it is logged instead. After close() there
// is no player left and the release returns at once.
MediaViewer::~MediaViewer()
{
    m_closed = true;
    try {
        releasePlayer();
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("VideoController dispose错误: ") + QString::fromUtf8(error.what()));
    }
}

// Under a navigator the viewer becomes one of its pages; without one it becomes a full-screen
// window of its own. Focus is set in both cases so that the keys work without a click first.
MediaViewer *MediaViewer::open(QWidget *context, const ChatMessageList &mediaItems, int initialIndex)
{
    Navigator *navigator = Navigator::rootOf(context);
    auto *viewer = new MediaViewer(mediaItems, initialIndex);
    if (navigator) {
        navigator->push(viewer);
    } else {
        // Covers a window that the window system closes. The viewer's own close() ends in
        // deleteLater instead.
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->setParent(context ? context->window() : nullptr, Qt::Window);
        viewer->showFullScreen();
    }
    viewer->setFocus(Qt::OtherFocusReason);
    return viewer;
}

// An empty function puts the default back, so shareToSystem can call the stored one without
// testing it. The setting applies to all viewers, including open ones.
void MediaViewer::setShareFile(ShareFile share)
{
    shareFile() = share ? std::move(share) : ShareFile(deskShare);
}

// A file that exists wins over one that does not, and the local path wins over the other. If
// neither exists a path is still returned, so that the log can name it; callers must therefore
// check the file again. With the local file gone and the other present the other is returned; with
// both gone, the local path.
std::optional<QString> MediaViewer::getMediaFilePath(const ChatMessageRecord &record)
{
    const QString local = textValue(record, MessageKeys::localFilePath);
    const QString path = textValue(record, MessageKeys::filePath);
    if (!local.isEmpty() && QFileInfo(local).isFile())
        return local;
    if (!path.isEmpty() && QFileInfo(path).isFile())
        return path;
    if (!local.isEmpty())
        return local;
    if (!path.isEmpty())
        return path;
    return std::nullopt;
}

// The names are turned into buttons by showActionMenu, whose last branch takes every name it does
// not test for. A new name added here needs a branch of its own there.
QStringList MediaViewer::actionMenuEntries(const ChatMessageRecord &record)
{
    QStringList entries{QStringLiteral("saveToLocal"), QStringLiteral("share")};
    const QString type = textValue(record, MessageKeys::fileType);
    if (type == QLatin1String("image") || type == QLatin1String("video"))
        entries << QStringLiteral("saveToGallery");
    return entries;
}

QString MediaViewer::positionText() const
{
    return QString::number(m_currentIndex + 1) + QStringLiteral(" / ") + QString::number(m_items.size());
}

QString MediaViewer::titleText() const
{
    if (m_items.isEmpty())
        return QStringLiteral("Media");
    const QString name = textValue(m_items.at(m_currentIndex), MessageKeys::fileName);
    return name.isEmpty() ? QStringLiteral("Media") : name;
}

// mouseReleaseEvent reads this to tell a swipe from the panning of an enlarged picture.
double MediaViewer::zoom() const
{
    return m_image ? m_image->zoom() : 1.0;
}

// Called once, from the constructor. The four pages share a stacked layout, while the bars and the
// slide are plain children outside it, so their place and stacking order are kept by hand in
// placeBars, startSlide and the currentChanged handler.
void MediaViewer::build()
{
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);

    m_image = new ZoomableImage(minZoom, maxZoom, this);
    m_pages->addWidget(m_image);

    m_videoPage = new QWidget(this);
    auto *videoLayout = new QVBoxLayout(m_videoPage);
    videoLayout->setContentsMargins(0, 64, 0, 64);
    m_video = new VideoPicture(m_videoPage);
    // Mouse events fall through the picture to m_videoPage, which carries the event filter; the
    // picture itself has none, so taps and swipes on it would otherwise be missed.
    m_video->setAttribute(Qt::WA_TransparentForMouseEvents);
    videoLayout->addWidget(m_video, 1);
    m_videoControls = new QWidget(m_videoPage);
    auto *controls = new QHBoxLayout(m_videoControls);
    controls->setContentsMargins(16, 4, 16, 4);
    m_play = barButton(QStringLiteral("pause"), QStringLiteral("Play / Pause"), m_videoControls);
    m_play->setObjectName(QStringLiteral("videoPlayPause"));
    connect(m_play, &QToolButton::clicked, this, [this]() {
        // A click before the player has loaded does nothing. The icon is not changed here: it
        // follows the player's playbackStateChanged signal, so it is also right when playback
        // changes for another reason.
        if (!m_player || !m_playerReady)
            return;
        if (m_player->playbackState() == QMediaPlayer::PlayingState)
            m_player->pause();
        else
            m_player->play();
    });
    controls->addWidget(m_play);
    m_position = new SeekBar(m_videoControls);
    m_position->setObjectName(QStringLiteral("videoPosition"));
    m_position->setAccessibleName(QStringLiteral("Position"));
    m_position->setStyleSheet(
        QStringLiteral(
            "QSlider::groove:horizontal { height: 4px; background: rgba(255,255,255,0.3); border-radius: 2px; }"
            "QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }"
            "QSlider::handle:horizontal { background: white; width: 12px; margin: -4px 0; border-radius: 6px; }")
            .arg(AppColors::css(AppColors::brand)));
    // Every move the user makes (click, drag, keys) seeks; the player's own position
    // updates set the value and are no action.
    connect(m_position, &QAbstractSlider::actionTriggered, this, [this](int) {
        // actionTriggered is emitted before the slider takes over its new value, so value() would
        // still be the old position while sliderPosition() is already the new one.
        if (m_player)
            m_player->setPosition(m_position->sliderPosition());
    });
    controls->addWidget(m_position, 1);
    m_time = new QLabel(m_videoControls);
    m_time->setStyleSheet(QStringLiteral("color: white; font-size: 12px;"));
    controls->addWidget(m_time);
    videoLayout->addWidget(m_videoControls);
    m_pages->addWidget(m_videoPage);

    // A white progress ring while a picture or a player is being prepared.
    m_loadingPage = new QWidget(this);
    {
        auto *layout = new QVBoxLayout(m_loadingPage);
        auto *spinner = new QLabel(m_loadingPage);
        spinner->setObjectName(QStringLiteral("mediaLoading"));
        auto *timer = new QTimer(spinner);
        timer->setInterval(50);
        connect(timer, &QTimer::timeout, spinner, [spinner]() {
            QPixmap pixmap(40, 40);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            QPen pen(Qt::white, 3);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            // The angle comes from the clock and not from a counter, so a delayed tick does not
            // slow the ring down. One degree takes 4 ms and a full turn 1440 ms, which makes about
            // 12 degrees for each 50 ms tick.
            const int angle = int((QDateTime::currentMSecsSinceEpoch() / 4) % 360);
            // drawArc counts in sixteenths of a degree and anticlockwise, so the negative start
            // turns the ring clockwise; the arc covers 270 of the 360 degrees.
            painter.drawArc(QRectF(4, 4, 32, 32), -angle * 16, 270 * 16);
            painter.end();
            spinner->setPixmap(pixmap);
        });
        timer->start();
        layout->addWidget(spinner, 0, Qt::AlignCenter);
    }
    m_pages->addWidget(m_loadingPage);

    m_errorPage = new QWidget(this);
    {
        auto *layout = new QVBoxLayout(m_errorPage);
        layout->addStretch(1);
        auto *icon = new QLabel(m_errorPage);
        icon->setPixmap(Icons::pixmap(QStringLiteral("error_outline"), AppColors::withOpacity(0xFFFFFFFF, 0.6), 64,
                                      devicePixelRatioF()));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);
        m_errorLabel = new QLabel(m_errorPage);
        m_errorLabel->setAlignment(Qt::AlignCenter);
        m_errorLabel->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.6); font-size: 15px;"));
        layout->addWidget(m_errorLabel);
        layout->addStretch(1);
    }
    m_pages->addWidget(m_errorPage);

    // The bars lie over the pages; faded out they stay where they are and keep working.
    m_topBar = new QWidget(this);
    m_topBar->setObjectName(QStringLiteral("mediaTopBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground);
    m_topBar->setStyleSheet(QStringLiteral(
        "#mediaTopBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(0,0,0,0.7), stop:1 rgba(0,0,0,0)); }"));
    auto *top = new QHBoxLayout(m_topBar);
    top->setContentsMargins(8, 8, 8, 16);
    m_back = barButton(QStringLiteral("arrow_back"), QStringLiteral("Back"), m_topBar);
    connect(m_back, &QToolButton::clicked, this, &MediaViewer::close);
    top->addWidget(m_back);
    m_title = new QLabel(m_topBar);
    m_title->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 600;"));
    m_title->setAlignment(Qt::AlignCenter);
    top->addWidget(m_title, 1);
    m_more = barButton(QStringLiteral("more_vert"), QStringLiteral("More"), m_topBar);
    connect(m_more, &QToolButton::clicked, this, &MediaViewer::showActionMenu);
    top->addWidget(m_more);
    m_topFade = new QGraphicsOpacityEffect(m_topBar);
    m_topBar->setGraphicsEffect(m_topFade);

    m_bottomBar = new QWidget(this);
    m_bottomBar->setObjectName(QStringLiteral("mediaBottomBar"));
    m_bottomBar->setAttribute(Qt::WA_StyledBackground);
    m_bottomBar->setStyleSheet(QStringLiteral(
        "#mediaBottomBar { background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 rgba(0,0,0,0.7), stop:1 rgba(0,0,0,0)); }"));
    auto *bottom = new QHBoxLayout(m_bottomBar);
    bottom->setContentsMargins(16, 16, 16, 12);
    m_previous = barButton(QStringLiteral("chevron_left"), QStringLiteral("Previous"), m_bottomBar);
    connect(m_previous, &QToolButton::clicked, this, &MediaViewer::previousMedia);
    bottom->addWidget(m_previous);
    m_positionLabel = new QLabel(m_bottomBar);
    m_positionLabel->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    m_positionLabel->setAlignment(Qt::AlignCenter);
    bottom->addWidget(m_positionLabel, 1);
    m_next = barButton(QStringLiteral("chevron_right"), QStringLiteral("Next"), m_bottomBar);
    connect(m_next, &QToolButton::clicked, this, &MediaViewer::nextMedia);
    bottom->addWidget(m_next);
    m_bottomFade = new QGraphicsOpacityEffect(m_bottomBar);
    m_bottomBar->setGraphicsEffect(m_bottomFade);

    m_topAnimation = new QPropertyAnimation(m_topFade, "opacity", this);
    m_bottomAnimation = new QPropertyAnimation(m_bottomFade, "opacity", this);
    // The range stays 0 to 1 for good. Hiding the bars plays the same animations backwards, see
    // toggleUI.
    for (QPropertyAnimation *animation : {m_topAnimation, m_bottomAnimation}) {
        animation->setDuration(barFadeMs);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDirection(QAbstractAnimation::Forward);
        animation->start();
    }
    // The pages cover the viewer and receive the mouse first. The filter passes their presses and
    // releases to the viewer's own handlers, so gestures work on every page.
    for (QWidget *child : {static_cast<QWidget *>(m_image), m_videoPage, m_loadingPage, m_errorPage})
        child->installEventFilter(this);

    m_slide = new PageSlide(this);
    m_slideAnimation = new QVariantAnimation(this);
    m_slideAnimation->setDuration(slideMs);
    m_slideAnimation->setStartValue(0.0);
    m_slideAnimation->setEndValue(1.0);
    // The usual ease-in-out: slow away, fast across, slow to rest.
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    m_slideAnimation->setEasingCurve(easeInOut);
    // The animation only supplies a number from 0 to 1; the overlay draws the two page pictures
    // from it. When it finishes, the overlay is hidden and the real page beneath it is seen again.
    connect(m_slideAnimation, &QVariantAnimation::valueChanged, m_slide,
            [this](const QVariant &value) { m_slide->setProgress(value.toDouble()); });
    connect(m_slideAnimation, &QAbstractAnimation::finished, this, [this]() {
        m_slide->hide();
        m_slide->clear();
    });
    // A page that draws itself anew while it slides in (its picture decoded, its
    // player ready) is taken again.
    connect(this, &MediaViewer::pageShown, this, [this]() {
        if (isSliding())
            m_slide->setTo(pagePicture());
    });
    // The stack raises the page it turns to: the slide and the bars go back over it.
    connect(m_pages, &QStackedLayout::currentChanged, this, [this]() {
        if (isSliding())
            m_slide->raise();
        m_topBar->raise();
        m_bottomBar->raise();
    });
}

// The bars are in no layout, so this has to run whenever the viewer's size changes. Raising them
// keeps them above the pages.
void MediaViewer::placeBars()
{
    m_topBar->setGeometry(0, 0, width(), m_topBar->sizeHint().height());
    const int bottomHeight = m_bottomBar->sizeHint().height();
    m_bottomBar->setGeometry(0, height() - bottomHeight, width(), bottomHeight);
    m_topBar->raise();
    m_bottomBar->raise();
}

// A running slide shows pictures taken at the old size, so it is ended before the new size is laid
// out.
void MediaViewer::resizeEvent(QResizeEvent *event)
{
    finishSlide();
    QWidget::resizeEvent(event);
    placeBars();
}

QAbstractAnimation *MediaViewer::pageSlide() const
{
    return m_slideAnimation;
}

bool MediaViewer::isSliding() const
{
    return m_slideAnimation && m_slideAnimation->state() != QAbstractAnimation::Stopped;
}

// Grabs only the page and its children. The bars and the slide overlay are siblings of the page
// and so never end up in the picture.
QPixmap MediaViewer::pagePicture() const
{
    QWidget *page = m_pages ? m_pages->currentWidget() : nullptr;
    return page ? page->grab() : QPixmap();
}

// The stack must already show the new page, because its picture is taken here, whereas the picture
// of the old page has to be taken by the caller before the switch. The raising order matters:
// overlay above the pages, bars above the overlay.
void MediaViewer::startSlide(const QPixmap &from, int direction)
{
    m_slide->setGeometry(rect());
    m_slide->start(from, pagePicture(), direction);
    m_slide->show();
    m_slide->raise();
    m_topBar->raise();
    m_bottomBar->raise();
    m_slideAnimation->start();
}

// Reaching the end emits finished at once, so the overlay is already hidden and cleared when this
// returns. Calling stop() would not emit that signal.
void MediaViewer::finishSlide()
{
    // Run to its end, so the slide's finished signal tells of every slide.
    if (isSliding())
        m_slideAnimation->setCurrentTime(m_slideAnimation->duration());
}

void MediaViewer::updateBars()
{
    // 120 pixels are kept free of the title, so a viewer 400 wide leaves it 280. The floor of 80
    // takes effect below a width of 200 and keeps the width handed to the elision from reaching
    // zero or less.
    m_title->setText(m_title->fontMetrics().elidedText(titleText(), Qt::ElideRight, std::max(80, width() - 120)));
    m_positionLabel->setText(positionText());
    const QColor enabled = Qt::white;
    const QColor dimmed = AppColors::withOpacity(0xFFFFFFFF, 0.3);
    m_previous->setEnabled(hasPrevious());
    m_previous->setIcon(Icons::icon(QStringLiteral("chevron_left"), hasPrevious() ? enabled : dimmed));
    m_next->setEnabled(hasNext());
    m_next->setIcon(Icons::icon(QStringLiteral("chevron_right"), hasNext() ? enabled : dimmed));
    placeBars();
}

// Does not emit pageShown; that is left to the callers that finish loading after the page was
// first shown.
void MediaViewer::showError(const QString &text)
{
    m_pageKind = QStringLiteral("error");
    m_errorText = text;
    m_errorLabel->setText(text);
    m_pages->setCurrentWidget(m_errorPage);
}

// Chooses the page for the current item. A picture shows the ring and starts decoding here, a
// video shows the ring and waits for initializeMedia, and a missing file or another type goes to
// the error page.
void MediaViewer::showPage()
{
    // Counted up before any return, so that even a step to an error page makes an earlier decoding
    // stale. If decoding began at serial 4 and the user steps on, the serial is 5 when the picture
    // arrives and the picture is dropped.
    ++m_pageSerial;
    if (m_items.isEmpty()) {
        showError(QStringLiteral("不支持的文件类型"));
        return;
    }
    const ChatMessageRecord &record = m_items.at(m_currentIndex);
    const QString type = textValue(record, MessageKeys::fileType);
    const std::optional<QString> path = getMediaFilePath(record);
    const bool exists = path && QFileInfo(*path).isFile();
    if (type == QLatin1String("image")) {
        if (!exists) {
            Log::print(QStringLiteral("图片查看器错误 - 文件不存在: ") + path.value_or(QString()));
            showError(QStringLiteral("图片文件不存在"));
            return;
        }
        m_pageKind = QStringLiteral("loading");
        m_pages->setCurrentWidget(m_loadingPage);
        loadPicture(*path);
        return;
    }
    if (type == QLatin1String("video")) {
        if (!exists) {
            Log::print(QStringLiteral("视频查看器错误 - 文件不存在: ") + path.value_or(QString()));
            showError(QStringLiteral("视频文件不存在"));
            return;
        }
        // The ring until the player is ready (initializeMedia).
        m_pageKind = QStringLiteral("loading");
        m_pages->setCurrentWidget(m_loadingPage);
        return;
    }
    showError(QStringLiteral("不支持的文件类型"));
}

// The coroutine lambda takes its data as parameters and captures nothing. Parameters are kept in
// the coroutine's frame across the wait, while captures would belong to the lambda object, which
// is gone once this statement ends.
void MediaViewer::loadPicture(const QString &picturePath)
{
    // Decoded on a worker: a photograph of tens of megapixels takes longer than a frame.
    [](QPointer<MediaViewer> self, QString path, quint64 serial) -> QCoro::Task<> {
        // A picture larger than Qt's allocation limit (a photograph of 7000 x 7000) is
        // read scaled down to it; one that claims more pixels than any photograph is not
        // read at all.
        struct Decoded
        {
            // A null image means that reading failed; error then holds the reason for the log.
            QImage image;
            QString error;
        };
        const QCoro::Task<Decoded> decoding = offThread([path]() {
            Decoded decoded;
            decoded.image = ImageDecoding::readWithinLimit(path, &decoded.error);
            return decoded;
        });
        const Decoded decoded = co_await decoding;
        // During the wait the viewer may have been deleted, closed or moved to another item. The
        // pointer has to be tested first, as the other two tests read through it.
        if (!self || self->m_closed || self->m_pageSerial != serial)
            co_return;
        const QImage &image = decoded.image;
        if (image.isNull()) {
            Log::print(QStringLiteral("图片查看器错误 - 无法读取: ") + path + QStringLiteral(" (") + decoded.error
                       + QLatin1Char(')'));
            self->showError(QStringLiteral("图片文件不存在"));
        } else {
            self->m_image->setImage(image);
            self->m_pageKind = QStringLiteral("image");
            self->m_pages->setCurrentWidget(self->m_image);
        }
        // Sent for a failure as well, so that a slide still running takes the page's new look in
        // either case.
        Q_EMIT self->pageShown();
    }(this, picturePath, m_pageSerial);
}

QImage MediaViewer::picture() const
{
    return m_image ? m_image->image() : QImage();
}

QString MediaViewer::timeText() const
{
    return m_time ? m_time->text() : QString();
}

// The members are emptied first, so that a signal handler running during the teardown no longer
// recognises this player as the current one. The viewer is disconnected before stop(), which would
// otherwise report a state change to it. The sink is detached before the player is deleted, and
// the audio output goes last because the player uses it. Without a player this does nothing.
void MediaViewer::releasePlayer()
{
    if (!m_player)
        return;
    QMediaPlayer *player = std::exchange(m_player, nullptr);
    QAudioOutput *audio = std::exchange(m_audio, nullptr);
    m_playerReady = false;
    player->disconnect(this);
    player->stop();
    player->setVideoSink(nullptr);
    m_video->clear();
    delete player;
    delete audio;
}

// Releases the previous player before looking at the current item, so stepping from a video to a
// picture also ends the video's sound. A new player is built only for a video whose file exists;
// in the other cases showPage has already put up the right page.
void MediaViewer::initializeMedia()
{
    try {
        releasePlayer();
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("释放VideoController错误: ") + QString::fromUtf8(error.what()));
        m_player = nullptr;
    }
    if (m_closed || m_items.isEmpty())
        return;
    const ChatMessageRecord &record = m_items.at(m_currentIndex);
    if (textValue(record, MessageKeys::fileType) != QLatin1String("video"))
        return;
    const std::optional<QString> path = getMediaFilePath(record);
    if (!path || !QFileInfo(*path).isFile())
        return;
    m_player = new QMediaPlayer(this);
    m_audio = new QAudioOutput(this);
    m_player->setAudioOutput(m_audio);
    m_player->setVideoSink(m_video->sink());
    // The handlers capture this pointer and compare it with m_player, so that a signal from a
    // player that has since been replaced is ignored.
    QMediaPlayer *player = m_player;
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [this, player](QMediaPlayer::MediaStatus status) {
        if (player != m_player || m_closed)
            return;
        // m_playerReady lets this branch run once for each player, so a LoadedMedia status
        // reported again later does not restart playback.
        if (status == QMediaPlayer::LoadedMedia && !m_playerReady) {
            // Ready: the page shows the video and plays it.
            m_playerReady = true;
            m_pageKind = QStringLiteral("video");
            m_pages->setCurrentWidget(m_videoPage);
            m_position->setRange(0, int(player->duration()));
            player->play();
            Q_EMIT pageShown();
        } else if (status == QMediaPlayer::EndOfMedia) {
            m_play->setIcon(Icons::icon(QStringLiteral("play_arrow"), Qt::white));
        } else if (status == QMediaPlayer::InvalidMedia) {
            Log::print(QStringLiteral("VideoPlayer初始化错误: ") + player->errorString());
        }
    });
    connect(player, &QMediaPlayer::errorOccurred, this, [this, player](QMediaPlayer::Error, const QString &text) {
        if (player != m_player)
            return;
        Log::print(QStringLiteral("VideoPlayer初始化错误: ") + text);
        // The release waits for the next turn of the event loop, because deleting the player here
        // would destroy the object that is still emitting this signal. By then another player may
        // have taken its place, hence the second comparison with m_player.
        if (!m_closed) {
            // The page stays as it was drawn: the ring.
            QTimer::singleShot(0, this, [this, player]() {
                if (player == m_player)
                    releasePlayer();
                Q_EMIT pageShown();
            });
        }
    });
    // The duration may become known or change only after loading, so the slider's range follows
    // it. The slider counts in milliseconds, like the player.
    connect(player, &QMediaPlayer::durationChanged, m_position,
            [this](qint64 duration) { m_position->setRange(0, int(duration)); });
    connect(player, &QMediaPlayer::positionChanged, this, [this, player](qint64 position) {
        // While the user holds the handle, the player's updates must not pull it away. The time
        // text goes on following the player.
        if (!m_position->isSliderDown())
            m_position->setValue(int(position));
        m_time->setText(clockText(position) + QStringLiteral(" / ") + clockText(player->duration()));
    });
    connect(player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        m_play->setIcon(Icons::icon(
            state == QMediaPlayer::PlayingState ? QStringLiteral("pause") : QStringLiteral("play_arrow"), Qt::white));
    });
    // Comes last because loading starts here; the handlers above have to be connected before the
    // first status or error can be reported.
    player->setSource(QUrl::fromLocalFile(*path));
}

// Every step passes through here, and the order matters: end a running slide, take a picture of
// the old page, change the index and the page, and only then start the new slide, which takes its
// own picture of the new page. An index outside the list is ignored.
void MediaViewer::onPageChanged(int index)
{
    if (m_closed || index < 0 || index >= m_items.size())
        return;
    // A step while the pages slide ends that slide: the next one starts from the page
    // it brought.
    finishSlide();
    // 1 means forward and -1 back: going from item 2 to item 3 gives 1, from 2 to 1 gives -1. The
    // same index shows its page again without a slide.
    const int direction = index >= m_currentIndex ? 1 : -1;
    const bool slide = index != m_currentIndex && isVisible() && !size().isEmpty();
    const QPixmap from = slide ? pagePicture() : QPixmap();
    m_currentIndex = index;
    // Drops the previous item's picture at once. The next one comes later from loadPicture, and
    // for a video or an error page none comes.
    m_image->setImage({});
    updateBars();
    showPage();
    // The player is prepared after the current event, while the viewer is still open.
    QPointer<MediaViewer> self(this);
    QTimer::singleShot(0, this, [self]() {
        if (self && !self->m_closed)
            self->initializeMedia();
    });
    // No slide is running at this point, so the viewer's own pageShown handler has nothing to
    // retake; startSlide takes the new page itself.
    Q_EMIT pageShown();
    if (slide)
        startSlide(from, direction);
}

void MediaViewer::nextMedia()
{
    if (hasNext())
        onPageChanged(m_currentIndex + 1);
}

void MediaViewer::previousMedia()
{
    if (hasPrevious())
        onPageChanged(m_currentIndex - 1);
}

// Starting a stopped animation begins at 0 when it runs forward and at its end when it runs
// backward, so showing goes from opacity 0 to 1 and hiding from 1 to 0 with the same two
// animations.
void MediaViewer::toggleUI()
{
    m_showUI = !m_showUI;
    for (QPropertyAnimation *animation : {m_topAnimation, m_bottomAnimation}) {
        animation->stop();
        animation->setDirection(m_showUI ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
        animation->start();
    }
}

// A share or a gallery save can finish after close() but before the viewer is deleted; its notice
// is then dropped.
void MediaViewer::showSnackBar(const QString &text)
{
    if (!m_closed)
        FloatingNotice::show(this, text, NoticeTone::plain);
}

void MediaViewer::showActionMenu()
{
    if (m_items.isEmpty())
        return;
    const AppLocalizations &l10n = AppLocalizations::current();
    // A copy, so that the chosen action applies to the item the menu was opened for, even if the
    // list position changes while the menu is up.
    const ChatMessageRecord record = m_items.at(m_currentIndex);
    auto *sheet = new ModalDialog(this, ModalDialog::Placement::bottom);
    sheet->setBarrierDismissible(true);
    auto *list = new QWidget;
    auto *layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QPointer<MediaViewer> self(this);
    // Capturing by reference is enough here because the helper is only called within this method.
    // The click handler inside it runs later and therefore copies what it needs.
    auto entry = [&](const QString &icon, const QString &text,
                     std::function<void(MediaViewer *, const ChatMessageRecord &)> action) {
        auto *button =
            new QPushButton(Icons::icon(icon, AppColors::color(AppColors::brand)), QStringLiteral("  ") + text, list);
        button->setAccessibleName(text);
        button->setIconSize(QSize(22, 22));
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 12px 16px; border: none;"
                                             " background: white; font-size: 15px; }"
                                             "QPushButton:hover { background: %1; }")
                                  .arg(AppColors::css(AppColors::divider)));
        // The sheet is dismissed before the action runs, so a notice or the share sheet does not
        // appear while the menu is still up. The viewer is checked because it may have gone in the
        // meantime.
        QObject::connect(button, &QPushButton::clicked, sheet, [sheet, self, action, record]() {
            sheet->done();
            if (self)
                action(self, record);
        });
        layout->addWidget(button);
    };
    for (const QString &name : actionMenuEntries(record)) {
        if (name == QLatin1String("saveToLocal"))
            entry(QStringLiteral("save"), l10n.saveToLocal(),
                  [](MediaViewer *v, const ChatMessageRecord &r) { v->saveToLocal(r); });
        else if (name == QLatin1String("share"))
            entry(QStringLiteral("share"), l10n.share(),
                  [](MediaViewer *v, const ChatMessageRecord &r) { v->shareToSystem(r); });
        else
            entry(QStringLiteral("photo_library"), l10n.saveToGallery(),
                  [](MediaViewer *v, const ChatMessageRecord &r) { v->saveToGallery(r); });
    }
    sheet->setContent(list);
    sheet->open();
}

void MediaViewer::saveToLocal(const ChatMessageRecord &record)
{
    const std::optional<QString> path = getMediaFilePath(record);
    if (!path || !QFileInfo(*path).isFile()) {
        showSnackBar(AppLocalizations::current().fileNotExists());
        return;
    }
    showSnackBar(AppLocalizations::current().saveFeatureNotImplemented());
}

void MediaViewer::shareToSystem(const ChatMessageRecord &record)
{
    const std::optional<QString> filePath = getMediaFilePath(record);
    if (!filePath || !QFileInfo(*filePath).isFile()) {
        showSnackBar(AppLocalizations::current().fileNotExists());
        return;
    }
    // As in loadPicture, everything the coroutine needs is passed as a parameter, so it outlives
    // this call.
    [](QPointer<MediaViewer> self, QString path, QString name) -> QCoro::Task<> {
        // Stays empty if sharing throws, which is how a failure is told apart from a dismissed
        // sheet: the first gets a notice, the second none. When the record has no file name, the
        // notice uses the one from the path, so "/media/cat.jpg" is called "cat.jpg".
        std::optional<ShareOutcome> outcome;
        try {
            auto sharing = shareFile()(self.data(), path, QStringLiteral("Velmora - ") + name);
            outcome = co_await sharing;
        } catch (...) {
            outcome.reset();
        }
        if (!self)
            co_return;
        // The notice says what the sheet did; a dismissed sheet did nothing to tell.
        if (!outcome)
            self->showSnackBar(AppLocalizations::current().shareFailed());
        else if (*outcome != ShareOutcome::dismissed)
            self->showSnackBar(
                ChatMessageActions::sharedFileText(*outcome, name.isEmpty() ? QFileInfo(path).fileName() : name));
    }(this, *filePath, textValue(record, MessageKeys::fileName));
}

void MediaViewer::saveToGallery(const ChatMessageRecord &record)
{
    const std::optional<QString> filePath = getMediaFilePath(record);
    if (!filePath || !QFileInfo(*filePath).isFile()) {
        showSnackBar(AppLocalizations::current().fileNotExists());
        return;
    }
    [](QPointer<MediaViewer> self, QString path) -> QCoro::Task<> {
        auto saving = Gallery::instance().saveToGallery(path);
        const GallerySaveResult result = co_await saving;
        // The saving is over by now, so a viewer that has gone only means that nobody is left to
        // be told the result.
        if (!self)
            co_return;
        const AppLocalizations &l10n = AppLocalizations::current();
        self->showSnackBar(result.saved ? l10n.savedToGallery() : l10n.saveToGalleryFailed(result.error));
    }(this, *filePath);
}

// Works once; later calls return at the first test. m_closed is set before the release so that
// waiting callbacks stop acting on the viewer, and closed is emitted while the viewer still
// exists. Without a navigator the deletion is deferred, because this can be running inside the
// click of the viewer's own back button.
void MediaViewer::close()
{
    if (m_closed)
        return;
    m_closed = true;
    try {
        releasePlayer();
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("VideoController dispose错误: ") + QString::fromUtf8(error.what()));
    }
    Q_EMIT closed();
    if (Navigator *navigator = Navigator::of(this); navigator && static_cast<QWidget *>(navigator) != this) {
        navigator->popPage(this);
        return;
    }
    deleteLater();
}

// Space presses the play button and so follows the same path as a mouse click, but only while the
// video page is shown. Keys not handled here go to QWidget, which lets them pass on to the parent.
void MediaViewer::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Right:
        nextMedia();
        return;
    case Qt::Key_Left:
        previousMedia();
        return;
    case Qt::Key_Space:
        if (m_play && m_pageKind == QLatin1String("video"))
            m_play->click();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// Positions are converted from the page to the viewer, so a press and a release can be compared
// even when the page changed in between. Returning false lets the page handle the event too, which
// a zoomed picture needs for panning.
bool MediaViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        auto *widget = static_cast<QWidget *>(watched);
        QMouseEvent mapped(event->type(), widget->mapTo(this, mouse->position().toPoint()), mouse->globalPosition(),
                           mouse->button(), mouse->buttons(), mouse->modifiers());
        if (event->type() == QEvent::MouseButtonPress)
            mousePressEvent(&mapped);
        else
            mouseReleaseEvent(&mapped);
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

// Another button clears m_pressed, so its release does nothing.
void MediaViewer::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    m_pressPosition = event->position().toPoint();
    m_pressTime = QDateTime::currentMSecsSinceEpoch();
}

void MediaViewer::mouseReleaseEvent(QMouseEvent *event)
{
    // A page that ignores a mouse event lets it travel on to the viewer after the filter has
    // already passed it here, so one release can arrive twice. Clearing m_pressed makes only the
    // first one count, without which a tap would toggle the bars and toggle them back.
    if (!m_pressed)
        return;
    m_pressed = false;
    // A movement of (-120, 30) steps forward, since 120 is more than 80 and more than twice 30.
    // (-120, 70) does nothing: it is too steep for a swipe and too long for a tap. (4, 5) adds up
    // to 9 and is still a tap, while (6, 4) makes 10 and is not.
    const QPoint delta = event->position().toPoint() - m_pressPosition;
    // The time is measured at the release, so the menu of a long press opens when the button is
    // let go and not while it is held.
    const qint64 held = QDateTime::currentMSecsSinceEpoch() - m_pressTime;
    // A swipe steps (unless a zoomed picture is being panned), a long press opens the
    // menu, a tap shows or hides the bars.
    if (std::abs(delta.x()) > 80 && std::abs(delta.x()) > 2 * std::abs(delta.y()) && zoom() <= 1.0) {
        if (delta.x() < 0)
            nextMedia();
        else
            previousMedia();
    } else if (delta.manhattanLength() < 10) {
        if (held >= 500)
            showActionMenu();
        else
            toggleUI();
    }
}
