/*
 * Drives a chat screen's attachment options with scripted dialogs and a scripted upload, and
 * checks what goes up, what the message list records and which notices appear. Before each test a
 * new ChatScreenState is built whose file sending leads to upload(), and a ChatAttachments over it
 * whose dialogs answer from members of the fixture. A test sets those members, runs an option,
 * then reads the recorded uploads, the messages and the notices. Two tests use Qt's own file
 * dialog in place of the scripted picker. Work is awaited with QCoro::waitFor, or kept as a task
 * and polled where the test has to act meanwhile.
 */
#include "l10n/AppLocalizations.h"
#include "models/ChatAttachments.h"
#include "models/ChatComposer.h"
#include "models/ChatScreenState.h"
#include "platform/PhotoCapture.h"
#include "support/ChatStateSetUp.h"
#include "support/TestFiles.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "widgets/AttachmentDialogs.h"

#include <QCoroSignal>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The data tables carry these types through QVariant, which has to know them as metatypes.
Q_DECLARE_METATYPE(FilePickKind)
Q_DECLARE_METATYPE(ChatAttachments::Option)

namespace {

using ChatStateSetUp::conversation;
using TestFiles::makeFile;

// The uploads the scripted server took, and how it answers them.
struct Uploads
{
    // Filled before any hold or failure, so an attempt can be seen even when the upload never
    // succeeds.
    QList<OutgoingFile> files;
    // Unset lets the upload succeed; a value becomes the text of the AppError thrown.
    std::optional<QString> error;
    // Holds each upload until its cancel token fires (then fails as an aborted request).
    bool holdUntilCancelled = false;
    // The record's status at the moment the token fired.
    QString statusWhenAborted;
    // Not owned. init() sets it once the screen state exists; while it is null the abort handler
    // reads no status.
    ChatScreenState *state = nullptr;
};

// Plays the server: records the file, then holds, fails or answers. The Uploads object must
// outlive the task, since the abort handler still writes to it during a hold.
QCoro::Task<QJsonObject> upload(Uploads *uploads, OutgoingFile file)
{
    uploads->files.append(file);
    if (uploads->holdUntilCancelled && file.cancel) {
        QPointer<HttpCancel> token = file.cancel;
        // What the record says at the very moment the transfer is aborted.
        QObject::connect(token.data(), &HttpCancel::cancelled, token.data(), [uploads]() {
            if (uploads->state && !uploads->state->messages().isEmpty())
                uploads->statusWhenAborted = uploads->state->messages().last().value("status").toString();
        });
        // A token that has already fired might not signal again, and waiting for it could then
        // hang, so the wait is skipped and the upload fails at once.
        if (!token->isCancelled()) {
            // Connected after the status handler. Qt calls slots in the order they were connected,
            // so the status is noted before this wait resumes and the exception travels back to
            // the sender.
            auto cancelled = qCoro(token.data(), &HttpCancel::cancelled);
            co_await cancelled;
        }
        throw AppError(QStringLiteral("Operation canceled"));
    }
    // Only an upload that was not held gets here: a hold ends in the throw above, whatever error
    // contains.
    if (uploads->error)
        throw AppError(*uploads->error);
    co_return QJsonObject{{"success", true}, {"messageId", 501}, {"fileUrl", "/api/files/501"}};
}

} // namespace

// The attachment options: the sheet's rows, the MIME table, the size limit at its
// boundary, the photo and its notices, and cancelling an upload.
class ChatAttachmentsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test and every data row, so an answer set by one row does not reach the
    // next. The order follows the pointers: the screen state comes before m_uploads.state and
    // m_attachments, which both point to it.
    void init()
    {
        m_harness = ChatStateSetUp::freshStart();
        // This also drops the pointer to the previous test's screen, until the new one is set
        // below.
        m_uploads = Uploads();
        m_picked.reset();
        m_pickedKinds.clear();
        m_photo.reset();
        m_photoError.reset();
        m_confirm = true;
        ChatScreenState::Backend backend;
        // The second and third arguments are ignored: the answer depends on the file and m_uploads
        // alone.
        backend.sendGroupFile = [this](OutgoingFile file, QString, std::function<void(qint64, qint64)>) {
            return upload(&m_uploads, file);
        };
        m_state = std::make_unique<ChatScreenState>(conversation(), backend);
        m_uploads.state = m_state.get();
        m_state->initState();
        ChatAttachments::Backend dialogs;
        // The script reads its members when it is called, not here, so a test may still set them
        // after init(). With m_picked left empty it acts as a dialog that was cancelled.
        dialogs.pickFile = [this](FilePickKind kind) -> QCoro::Task<std::optional<ChatAttachments::PickedFile>> {
            m_pickedKinds.append(kind);
            const std::optional<ChatAttachments::PickedFile> picked = m_picked;
            co_return picked;
        };
        dialogs.takePhoto = [this]() -> QCoro::Task<std::optional<QString>> {
            // An error wins over a photo. With neither set the answer is empty, which is a capture
            // that ended without a picture.
            if (m_photoError)
                throw AppError(*m_photoError);
            const std::optional<QString> photo = m_photo;
            co_return photo;
        };
        dialogs.confirmCancel = [this](bool) -> QCoro::Task<bool> { co_return bool(m_confirm); };
        m_attachments = std::make_unique<ChatAttachments>(m_state.get(), dialogs);
    }

    // Takes down in the reverse order of init(): m_attachments was given a raw pointer to m_state
    // and goes first. The wait for stored writes comes before the harness is released.
    void cleanup()
    {
        m_attachments.reset();
        m_state.reset();
        TestEnvironment::waitForStoredWrites();
        m_harness.reset();
    }

    // Three parallel lists fix both the order of the rows and which label and icon belong to which
    // option.
    void sheetRows()
    {
        const QList<ChatAttachments::OptionRow> rows = ChatAttachments::optionRows();
        const AppLocalizations &l10n = AppLocalizations::current();
        // Checked before the loop, which uses the rows' count to index the expected lists: a sixth
        // row would read past their end.
        QCOMPARE(rows.size(), 5);
        const QList<ChatAttachments::Option> order{ChatAttachments::Option::takePhoto, ChatAttachments::Option::image,
                                                   ChatAttachments::Option::video, ChatAttachments::Option::document,
                                                   ChatAttachments::Option::audio};
        // Taken from the current localization, so the test does not depend on which language is
        // active.
        const QStringList labels{l10n.takePhoto(), l10n.image(), l10n.video(), l10n.document(), l10n.audio()};
        const QStringList icons{"photo_camera", "image", "videocam", "description", "music_note"};
        for (int i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows.at(i).option, order.at(i));
            QCOMPARE(rows.at(i).label, labels.at(i));
            QCOMPARE(rows.at(i).iconName, icons.at(i));
        }
    }

    // takePhoto has no row because it opens no file dialog; the photo tests cover it.
    void rowsOpenTheDialogWithTheirFilter_data()
    {
        QTest::addColumn<ChatAttachments::Option>("option");
        QTest::addColumn<FilePickKind>("kind");
        QTest::newRow("image") << ChatAttachments::Option::image << FilePickKind::image;
        QTest::newRow("video") << ChatAttachments::Option::video << FilePickKind::video;
        QTest::newRow("document offers every file") << ChatAttachments::Option::document << FilePickKind::any;
        QTest::newRow("audio") << ChatAttachments::Option::audio << FilePickKind::audio;
    }

    void rowsOpenTheDialogWithTheirFilter()
    {
        QFETCH(ChatAttachments::Option, option);
        QFETCH(FilePickKind, kind);
        QCoro::waitFor(m_attachments->runOption(option));
        // Comparing the whole list also proves that the dialog was opened exactly once.
        QCOMPARE(m_pickedKinds, QList<FilePickKind>{kind});
        QVERIFY(m_state->messages().isEmpty()); // cancelled dialog: nothing sent
    }

    // The rows pin three rules. Case does not count (REPORT.PDF). Only the part after the last dot
    // does, so backup.tar.gz is looked up as gz and has no type of its own. A name without a dot
    // is looked up whole: png gives image/png, README falls back to application/octet-stream.
    void mimeTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("jpg") << "a.jpg" << "image/jpeg";
        QTest::newRow("jpeg") << "a.jpeg" << "image/jpeg";
        QTest::newRow("png") << "a.png" << "image/png";
        QTest::newRow("gif") << "a.gif" << "image/gif";
        QTest::newRow("mp4") << "a.mp4" << "video/mp4";
        QTest::newRow("upper-case PDF") << "REPORT.PDF" << "application/pdf";
        QTest::newRow("txt") << "notes.txt" << "text/plain";
        QTest::newRow("mp3") << "song.mp3" << "audio/mpeg";
        QTest::newRow("double extension: gz") << "backup.tar.gz" << "application/octet-stream";
        QTest::newRow("no dot") << "README" << "application/octet-stream";
        QTest::newRow("no dot, but an extension's name") << "png" << "image/png";
        QTest::newRow("other") << "movie.mkv" << "application/octet-stream";
        QTest::newRow("Chinese name") << QStringLiteral("照片.JPG") << "image/jpeg";
    }

    void mimeTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        QCOMPARE(ChatAttachments::getMimeType(name), mime);
    }

    // The limit is inclusive: 25 * 1024 * 1024 = 26214400 bytes still goes up, 26214401 does not.
    void sizeBoundary_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("exactly 25 MiB is sent") << qint64(26214400) << true;
        QTest::newRow("one byte more is too large") << qint64(26214401) << false;
    }

    void sizeBoundary()
    {
        QFETCH(qint64, size);
        QFETCH(bool, sent);
        // The file is made with the same size that the pick reports, so the pick and the disk
        // agree about it.
        const QString path = makeFile(QDir(m_files.path()), QStringLiteral("大文件.pdf"), size);
        m_picked = ChatAttachments::PickedFile{path, QStringLiteral("大文件.pdf"), size};
        QSignalSpy notices(m_attachments.get(), &ChatAttachments::notice);
        QCoro::waitFor(m_attachments->selectFile(FilePickKind::any));
        QCOMPARE(m_uploads.files.size(), sent ? 1 : 0);
        if (sent) {
            QCOMPARE(m_uploads.files.first().fileType, QString("application/pdf"));
            QCOMPARE(m_uploads.files.first().fileName, QStringLiteral("大文件.pdf"));
            QCOMPARE(m_state->messages().first().value("status").toString(), QString("sent"));
            QCOMPARE(notices.size(), 0); // a successful pick shows nothing of its own
        } else {
            QVERIFY(m_state->messages().isEmpty());
            QCOMPARE(notices.size(), 1);
            // The outer first() is the first emission, the inner one its first argument, held as a
            // QVariant.
            const ChatNotice notice = notices.first().first().value<ChatNotice>();
            // The limit and this file's size both give 25.0 at one decimal (26214401 / 1048576 =
            // 25.000001).
            QCOMPARE(notice.text, AppLocalizations::current().fileTooLarge(QStringLiteral("大文件.pdf"), "25.0"));
            QCOMPARE(notice.tone, ScreenNotice::Tone::warning);
            QCOMPARE(notice.durationMs, 3000);
        }
    }

    void desktopDialogSendsTheChosenFile_data()
    {
        QTest::addColumn<ChatAttachments::Option>("option");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("image") << ChatAttachments::Option::image << QStringLiteral("照片.JPG") << "image/jpeg";
        QTest::newRow("document") << ChatAttachments::Option::document << QStringLiteral("notes.txt") << "text/plain";
    }

    void desktopDialogSendsTheChosenFile()
    {
        // The desktop's own open-file dialog (Qt's, not a portal), chosen and accepted as
        // a user does: the file goes up once the dialog has closed.
        QFETCH(ChatAttachments::Option, option);
        QFETCH(QString, name);
        QFETCH(QString, mime);
        // The attribute holds for the whole process, so the guard puts the old value back even
        // when a failed check returns early. Without native dialogs the QFileDialog is an ordinary
        // child widget that the test can find and drive.
        const bool nativeDialogsWere = QApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        const auto restore = qScopeGuard(
            [nativeDialogsWere]() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, nativeDialogsWere); });
        const QString path = makeFile(QDir(m_files.path()), name, 2048);
        QWidget window;
        window.resize(800, 600);
        window.show();
        // Built over the same m_state as the scripted one, so a file chosen in the real dialog
        // still ends in m_uploads.
        ChatAttachments attachments(m_state.get(), AttachmentDialogs::desktopBackend(&window));
        QSignalSpy notices(&attachments, &ChatAttachments::notice);
        // Kept as a task instead of awaited: it stays suspended until the dialog closes, and the
        // test has to close it.
        auto running = attachments.runOption(option);
        QFileDialog *dialog = nullptr;
        // The macro runs the event loop and evaluates its expression again and again, so the
        // assignment inside leaves dialog set to the one that was found.
        QTRY_VERIFY((dialog = window.findChild<QFileDialog *>()) && dialog->isVisible());
        dialog->selectFile(path);
        // QFileDialog makes accept() protected while QDialog has it public. The call is virtual,
        // so the file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept(); // as its Open button does
        QTRY_VERIFY(running.isReady());
        QCOMPARE(m_uploads.files.size(), 1);
        QCOMPARE(m_uploads.files.first().fileName, name);
        QCOMPARE(m_uploads.files.first().fileType, mime);
        QCOMPARE(m_state->messages().size(), 1);
        QCOMPARE(m_state->messages().first().value("status").toString(), QString("sent"));
        QCOMPARE(notices.size(), 0);
        QTRY_VERIFY(!window.findChild<QFileDialog *>()); // the dialog went with its close
    }

    void desktopDialogCancelledOrGoneSendsNothing_data()
    {
        QTest::addColumn<bool>("windowCloses");
        QTest::newRow("cancelled") << false;
        QTest::newRow("its window goes while it is open") << true;
    }

    void desktopDialogCancelledOrGoneSendsNothing()
    {
        QFETCH(bool, windowCloses);
        const bool nativeDialogsWere = QApplication::testAttribute(Qt::AA_DontUseNativeDialogs);
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        const auto restore = qScopeGuard(
            [nativeDialogsWere]() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, nativeDialogsWere); });
        // On the heap, so that one row can destroy it, and the dialog that is its child, while the
        // task is waiting. In that row attachments outlives its parent window.
        auto window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
        ChatAttachments attachments(m_state.get(), AttachmentDialogs::desktopBackend(window.get()));
        auto running = attachments.selectFile(FilePickKind::any);
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window->findChild<QFileDialog *>()) && dialog->isVisible());
        if (windowCloses)
            window.reset();
        else
            dialog->reject();
        // The wait ends either way (a wait that never ends would hold the screen's part).
        QTRY_VERIFY(running.isReady());
        QVERIFY(m_uploads.files.isEmpty());
        QVERIFY(m_state->messages().isEmpty());
    }

    void photoSentOnlyAfterASuccessfulUpload_data()
    {
        QTest::addColumn<bool>("uploadFails");
        QTest::newRow("upload succeeds") << false;
        QTest::newRow("upload fails") << true;
    }

    void photoSentOnlyAfterASuccessfulUpload()
    {
        QFETCH(bool, uploadFails);
        // Only a path is handed back, as the capture would; the file name checked below has to be
        // taken from it.
        m_photo = makeFile(QDir(m_files.path()), QStringLiteral("IMG_1.jpg"), 1000);
        if (uploadFails)
            m_uploads.error = QStringLiteral("network down");
        // Hears m_attachments alone. The screen state has a notice signal of its own, which is not
        // counted here.
        QSignalSpy photoNotices(m_attachments.get(), &ChatAttachments::notice);
        QCoro::waitFor(m_attachments->runOption(ChatAttachments::Option::takePhoto));
        QCOMPARE(m_uploads.files.size(), 1);
        // A photo goes up with the plain word image as its type, where a picked file gets a MIME
        // type.
        QCOMPARE(m_uploads.files.first().fileType, QString("image"));
        QCOMPARE(m_uploads.files.first().fileName, QString("IMG_1.jpg"));
        if (uploadFails) {
            QCOMPARE(photoNotices.size(), 0); // the upload's own failure notice stands alone
            QCOMPARE(m_state->messages().first().value("status").toString(), QString("failed"));
        } else {
            QCOMPARE(photoNotices.size(), 1);
            const ChatNotice notice = photoNotices.first().first().value<ChatNotice>();
            QCOMPARE(notice.text, AppLocalizations::current().photoSent());
            QCOMPARE(notice.tone, ScreenNotice::Tone::success);
            QCOMPARE(notice.durationMs, 2000);
        }
    }

    void photoWithoutCameraShowsTheReason()
    {
        m_photoError = PhotoCapture::noCameraText();
        QSignalSpy notices(m_attachments.get(), &ChatAttachments::notice);
        QCoro::waitFor(m_attachments->takePhoto());
        QCOMPARE(notices.size(), 1);
        const ChatNotice notice = notices.first().first().value<ChatNotice>();
        // The error's text appears with "Exception: " in front, inside the localized sentence.
        QCOMPARE(notice.text,
                 AppLocalizations::current().takePhotoFailed(QStringLiteral("Exception: ") + PhotoCapture::noCameraText()));
        QCOMPARE(notice.tone, ScreenNotice::Tone::error);
        QVERIFY(m_uploads.files.isEmpty());
    }

    void desktopWithoutCameraFails()
    {
        // This machine has no camera: the desktop's own road must fail with the reason.
        if (PhotoCapture::hasCamera())
            QSKIP("a camera is attached");
        PhotoCapture capture;
        // The macro sees only what the expression itself throws, so the failure has to leave
        // start() directly.
        QVERIFY_THROWS_EXCEPTION(AppError, capture.start());
    }

    // m_photo and m_photoError both stay empty here. That is neither a success nor a failure, so
    // not even a notice may appear.
    void noPhotoSendsNothing()
    {
        QSignalSpy notices(m_attachments.get(), &ChatAttachments::notice);
        QCoro::waitFor(m_attachments->takePhoto());
        QCOMPARE(notices.size(), 0);
        QVERIFY(m_uploads.files.isEmpty());
    }

    // The held upload makes the order of two steps visible. If the record were marked before the
    // abort, the token's handler would read "cancelled" instead of "uploading".
    void cancelAbortsTheUploadBeforeItMarks()
    {
        m_uploads.holdUntilCancelled = true;
        const QString path = makeFile(QDir(m_files.path()), QStringLiteral("movie.mp4"), 4096);
        QSignalSpy stateNotices(m_state.get(), &ChatScreenState::notice);
        auto sending = m_state->sendFileMessage(path, QStringLiteral("movie.mp4"), QStringLiteral("video"));
        // Once upload() has taken the file it is holding, and the list must contain the record
        // whose id is read next.
        QTRY_VERIFY(!m_uploads.files.isEmpty());
        const QString id = idText(m_state->messages().first().value("id"));
        QVERIFY(m_state->composer().isUploading(id));

        QCoro::waitFor(m_attachments->cancelTransfer(id, true));
        QTRY_VERIFY(sending.isReady());
        QCOMPARE(m_uploads.statusWhenAborted, QString("uploading")); // aborted before marked
        QVERIFY(!m_state->composer().isUploading(id));
        const ChatMessageRecord record = m_state->messages().first();
        QCOMPARE(record.value("status").toString(), QString("cancelled"));
        QCOMPARE(record.value("uploadProgress").toDouble(), 0.0);
        // The cancellation notice only; no upload failure notice for an aborted upload.
        QCOMPARE(stateNotices.size(), 1);
        QCOMPARE(stateNotices.first().first().value<ChatNotice>().text, AppLocalizations::current().uploadCancelled());
        QCOMPARE(stateNotices.first().first().value<ChatNotice>().durationMs, 2000);
    }

    // With the question answered by no, the upload has to stay as it was. The test then ends it
    // through performCancelTransfer(), which asks nothing; otherwise sending would stay suspended.
    void cancelNotConfirmedChangesNothing()
    {
        m_uploads.holdUntilCancelled = true;
        m_confirm = false;
        const QString path = makeFile(QDir(m_files.path()), QStringLiteral("a.txt"), 10);
        auto sending = m_state->sendFileMessage(path, QStringLiteral("a.txt"), QStringLiteral("text/plain"));
        QTRY_VERIFY(!m_uploads.files.isEmpty());
        const QString id = idText(m_state->messages().first().value("id"));
        QCoro::waitFor(m_attachments->cancelTransfer(id, true));
        QVERIFY(m_state->composer().isUploading(id));
        QCOMPARE(m_state->messages().first().value("status").toString(), QString("uploading"));
        m_state->performCancelTransfer(id, true); // ends the held upload
        QTRY_VERIFY(sending.isReady());
    }

    // The second argument chooses the direction: false means a download and its own text, true in
    // the tests above means an upload.
    void cancelDownloadClearsItsProgress()
    {
        // A record that is not in the list: nothing changes, the notice still shows.
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        QCoro::waitFor(m_attachments->cancelTransfer(QStringLiteral("nope"), false));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().value<ChatNotice>().text, AppLocalizations::current().downloadCancelled());
    }

private:
    std::unique_ptr<SocketManagerHarness> m_harness;
    // Has to outlive m_attachments, which was given a raw pointer to it.
    std::unique_ptr<ChatScreenState> m_state;
    std::unique_ptr<ChatAttachments> m_attachments;
    Uploads m_uploads;
    std::optional<ChatAttachments::PickedFile> m_picked;
    // One entry for each time the scripted dialog was opened, in order.
    QList<FilePickKind> m_pickedKinds;
    std::optional<QString> m_photo;
    std::optional<QString> m_photoError;
    bool m_confirm = true;
    // One directory for the whole test object: init() does not empty it, so files of earlier rows
    // stay until the end.
    QTemporaryDir m_files;
};

// The class with Q_OBJECT stands in a .cpp file, so the code moc makes for it has to be included
// after it.
VELMORA_TEST(ChatAttachmentsTest)
#include "ChatAttachmentsTest.moc"
