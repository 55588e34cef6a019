/*
 * Opens the attachment sheet, the message menu, the confirm dialog and the share sheet over a
 * plain host window, answers them by row, button or dismissal, and compares what comes back.
 * init() builds that window afresh for each test and data row, and cleanup() destroys it. Where a
 * call returns a task, the test keeps the task, reaches the open sheet through an accessor,
 * answers it, and then waits for the result; waiting first would block with nobody left to answer.
 * The theme is set on the whole application, so it is saved before and restored after the tests.
 */
#include "l10n/AppLocalizations.h"
#include "platform/MailComposer.h"
#include "support/TestRegistry.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "widgets/AttachmentDialogs.h"
#include "widgets/MessageActionMenu.h"
#include "widgets/ModalDialog.h"
#include "widgets/OptionSheet.h"
#include "widgets/ShareSheet.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>

// Makes the list known to the meta type system, through which addColumn() and QFETCH carry it in
// shareOptions().
Q_DECLARE_METATYPE(QList<ShareSheet::Option>)

namespace {

// The names come in the order findChildren() walks the object tree, so the lists compared below
// check the rows' order as well as their wording. Visibility plays no part, which lets it read a
// menu that was not shown.
QStringList rowLabels(QWidget *root)
{
    QStringList labels;
    for (QAbstractButton *row : root->findChildren<QAbstractButton *>(QStringLiteral("sheetOption")))
        labels << row->accessibleName();
    return labels;
}

// Null when no row has exactly this name. The tests compare rowLabels() first, and a failed
// QCOMPARE leaves the test there, before a null row could be clicked.
QAbstractButton *row(QWidget *root, const QString &label)
{
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>(QStringLiteral("sheetOption"))) {
        if (button->accessibleName() == label)
            return button;
    }
    return nullptr;
}

void shoot(QWidget &window, const QString &name)
{
    // An unset variable reads as an empty string, and then no picture is written. The wait below
    // runs the event loop for 100 ms either way, so the steps after a screenshot meet the same
    // timing with and without a directory.
    const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    QTest::qWait(100);
    if (!dir.isEmpty())
        window.grab().save(QDir(dir).filePath(name));
}

} // namespace

// The sheets of the chat screen's actions: the attachment sheet, the message action
// menu with its confirmation, and the desktop's share sheet, opened and tapped as a
// person does.
class ActionSheetsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The application's own theme, as the sheets appear in the program (put back after).
    void initTestCase()
    {
        // These must be read before apply() replaces them, as cleanupTestCase() has no other
        // source for the earlier look.
        m_palette = QGuiApplication::palette();
        m_styleSheet = qApp->styleSheet();
        m_font = QGuiApplication::font();
        AppTheme::apply(*qApp);
    }

    void cleanupTestCase()
    {
        qApp->setStyleSheet(m_styleSheet);
        QApplication::setPalette(m_palette);
        QApplication::setFont(m_font);
    }

    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(720, 560);
        QPalette palette = m_window->palette();
        palette.setColor(QPalette::Window, QColor(0xF3, 0xF4, 0xF6));
        m_window->setPalette(palette);
        m_window->setAutoFillBackground(true);
        m_window->show();
        // When this check fails, Qt Test skips the test function but still calls cleanup(), so no
        // test runs against a window that did not appear.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // Destroying the window also destroys its child widgets, so a sheet parented to it and
        // left open by a failed test does not reach the next one.
        m_window.reset();
        // cleanup() runs even after a check has ended the test early, so the path set in
        // shareSheetCopiesTextOrPath() cannot leak into later tests.
        MailComposer::setProgram({});
    }

    void attachmentSheetRowsReportTheirOption()
    {
        // Starts empty, so the comparison after the click also fails when the callback was not
        // called.
        std::optional<ChatAttachments::Option> chosen;
        BottomSheet *sheet = AttachmentDialogs::showAttachmentSheet(
            m_window.get(), [&chosen](ChatAttachments::Option option) { chosen = option; });
        // The pointer turns null when the sheet is deleted, so the last check proves that the
        // sheet is gone and not merely hidden.
        QPointer<BottomSheet> guard(sheet);
        QVERIFY(sheet->isVisible());
        const AppLocalizations &l10n = AppLocalizations::current();
        QCOMPARE(rowLabels(sheet), (QStringList{l10n.takePhoto(), l10n.image(), l10n.video(), l10n.document(), l10n.audio()}));
        shoot(*m_window, QStringLiteral("attachment-sheet.png"));
        row(sheet, l10n.video())->click();
        // Compared without waiting: the callback has to run inside click() itself.
        QCOMPARE(chosen, std::optional<ChatAttachments::Option>(ChatAttachments::Option::video));
        QTRY_VERIFY(!guard); // the row closed the sheet first
    }

    void actionMenuShowsTheRecordsEntries()
    {
        const ChatMessageRecord message{{"id", "m1"}, {"text", "看这个"}, {"fileType", "document"}, {"fileName", "a.pdf"}};
        QList<MessageAction> reported;
        // The menu is built alone, without a window or a call to show it; click() works on a
        // hidden button too.
        MessageActionMenu menu(message, [&reported](MessageAction action) { reported << action; });
        QCOMPARE(rowLabels(&menu), (QStringList{"Copy", "Share", "Open File Location", "Delete"}));
        // QColor reads the number as AARRGGBB and ignores the alpha: 0xFFF44336 is red 0xF4, green
        // 0x43, blue 0x36, that is 244, 67, 54.
        QCOMPARE(MessageActionMenu::color(MessageAction::delete_), QColor(0xFFF44336));
        QCOMPARE(MessageActionMenu::color(MessageAction::shareToSystem), QColor(0xFF4CAF50));
        QCOMPARE(MessageActionMenu::color(MessageAction::openFileLocation), QColor(0xFF2196F3));
        row(&menu, "Open File Location")->click();
        QCOMPARE(reported, QList<MessageAction>{MessageAction::openFileLocation});
    }

    void actionMenuAnswersTheTappedEntry()
    {
        const ChatMessageRecord message{{"id", "m1"}, {"text", "晚上好 🌙 see https://example.com"}};
        // The returned task stays open until the menu is answered or dismissed, so it is kept here
        // and awaited after the click. A record without a file has no Open File Location row.
        auto showing = showMessageActionMenu(m_window.get(), message);
        QTRY_VERIFY(lastMessageActionSheet() && lastMessageActionSheet()->isVisible());
        QCOMPARE(rowLabels(lastMessageActionSheet()), (QStringList{"Copy", "Share", "Delete"}));
        shoot(*m_window, QStringLiteral("message-action-menu.png"));
        row(lastMessageActionSheet(), "Share")->click();
        QTRY_VERIFY(showing.isReady());
        QCOMPARE(QCoro::waitFor(showing), std::optional<MessageAction>(MessageAction::shareToSystem));
    }

    void dismissedMenuAnswersNothing()
    {
        auto showing = showMessageActionMenu(m_window.get(), ChatMessageRecord{{"id", "m1"}, {"text", "x"}});
        QTRY_VERIFY(lastMessageActionSheet() && lastMessageActionSheet()->isVisible());
        QVERIFY(lastMessageActionSheet()->tapOutside());
        QTRY_VERIFY(showing.isReady());
        // An empty optional is the answer for a dismissal, which keeps it apart from every
        // MessageAction value.
        QCOMPARE(QCoro::waitFor(showing), std::optional<MessageAction>());
    }

    void confirmDialogAnswers_data()
    {
        QTest::addColumn<QString>("press"); // "Delete", "Cancel", "" (dismissed)
        QTest::addColumn<bool>("answer");
        QTest::newRow("confirmed") << "Delete" << true;
        QTest::newRow("cancelled") << "Cancel" << false;
        QTest::newRow("dismissed") << "" << false;
    }

    // The task answers a plain bool, so the caller cannot tell Cancel from a dismissal: both give
    // false, and deletion needs the confirming button.
    void confirmDialogAnswers()
    {
        QFETCH(QString, press);
        QFETCH(bool, answer);
        QPointer<QWidget> context(m_window.get());
        // The first text labels the confirming button and the third is the title, as the checks
        // below read them back.
        auto asking = showConfirmDialog(context, {"Delete", "Are you sure you want to delete this message?",
                                                  "Delete Message", true});
        // Taken without waiting, so the dialog has to be up by the time showConfirmDialog()
        // returns its task.
        ModalDialog *dialog = ModalDialog::topDialog(m_window.get());
        QVERIFY(dialog);
        QCOMPARE(dialog->titleText(), QString("Delete Message"));
        QCOMPARE(dialog->buttons().first()->text(), QString("Cancel")); // Cancel comes first
        QVERIFY(dialog->button("Delete")->styleSheet().contains(AppColors::css(AppColors::destructive)));
        if (press.isEmpty())
            QVERIFY(dialog->requestBack());
        else
            dialog->button(press)->click();
        QTRY_VERIFY(asking.isReady());
        QCOMPARE(QCoro::waitFor(asking), answer);
    }

    void shareOptions_data()
    {
        using O = ShareSheet::Option;
        // Files choose the leading entries and mail appends one at the end: true and false give
        // copyPath, openFolder; true and true give the same two and then email.
        QTest::addColumn<bool>("files");
        QTest::addColumn<bool>("mail");
        QTest::addColumn<QList<ShareSheet::Option>>("options");
        QTest::newRow("text") << false << false << QList<O>{O::copyText};
        QTest::newRow("text, mail program") << false << true << QList<O>{O::copyText, O::email};
        QTest::newRow("file") << true << false << QList<O>{O::copyPath, O::openFolder};
        QTest::newRow("file, mail program") << true << true << QList<O>{O::copyPath, O::openFolder, O::email};
    }

    void shareOptions()
    {
        QFETCH(bool, files);
        QFETCH(bool, mail);
        QFETCH(QList<ShareSheet::Option>, options);
        QCOMPARE(ShareSheet::optionsFor(files, mail), options);
    }

    void shareSheetCopiesTextOrPath()
    {
        // With this path set the sheet offers no e-mail row, so the row lists below are the same
        // whether or not the machine has a mail program.
        MailComposer::setProgram(QStringLiteral("/nonexistent/xdg-email"));
        QPointer<QWidget> context(m_window.get());
        auto sharing = ShareSheet::shareText(context, QStringLiteral("分享的文字 ✨"), QStringLiteral("Message Share"));
        QTRY_VERIFY(ShareSheet::lastSheet() && ShareSheet::lastSheet()->isVisible());
        QCOMPARE(rowLabels(ShareSheet::lastSheet()), QStringList{"Copy"});
        row(ShareSheet::lastSheet(), "Copy")->click();
        QTRY_VERIFY(sharing.isReady());
        QCOMPARE(QCoro::waitFor(sharing), ShareOutcome::copied);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("分享的文字 ✨"));

        auto sharingFile = ShareSheet::shareFiles(context, {"/tmp/报告 1.pdf"}, "Velmora - 报告 1.pdf", "");
        QTRY_VERIFY(ShareSheet::lastSheet() && ShareSheet::lastSheet()->isVisible());
        // A text's sheet has the single row Copy, so this list also shows that lastSheet() has
        // moved on to the file's sheet.
        QCOMPARE(rowLabels(ShareSheet::lastSheet()), (QStringList{"Copy file path", "Open File Location"}));
        shoot(*m_window, QStringLiteral("share-sheet-file.png"));
        row(ShareSheet::lastSheet(), "Copy file path")->click();
        QTRY_VERIFY(sharingFile.isReady());
        QCOMPARE(QCoro::waitFor(sharingFile), ShareOutcome::copied);
        // The path is copied as plain text: its space and its Chinese letters stay as they are,
        // with no quotes and no file URL around them.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/tmp/报告 1.pdf"));

        // Dismissed: nothing was shared, and the answer says so.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto dismissing = ShareSheet::shareText(context, QStringLiteral("不分享"), QStringLiteral("Message Share"));
        QTRY_VERIFY(ShareSheet::lastSheet() && ShareSheet::lastSheet()->isVisible());
        QVERIFY(ShareSheet::lastSheet()->requestBack());
        QTRY_VERIFY(dismissing.isReady());
        QCOMPARE(QCoro::waitFor(dismissing), ShareOutcome::dismissed);
        // The known text set before the sheet opened makes an unwanted copy visible, as it would
        // have replaced "before".
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    }

private:
    std::unique_ptr<QWidget> m_window;
    QPalette m_palette;
    QString m_styleSheet;
    QFont m_font;
};

// The class has Q_OBJECT in a .cpp file, so its generated .moc must be included after it; without
// that the meta object is missing when linking.
VELMORA_TEST(ActionSheetsTest)
#include "ActionSheetsTest.moc"
