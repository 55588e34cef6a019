/*
 * Feeds the message input area with text, keys, files and clicks, and compares the signals, the
 * texts and the child widgets that result. Typed text arrives through commitText(), waiting files
 * as the JSON records of entry() handed to setPendingFiles(). A QSignalSpy records just what is
 * emitted after it is made, so it stands before the step it counts. The area reports wishes such
 * as send, paste or remove by signal and leaves acting on them to its owner. The last two tests
 * add a ChatScreenInputFilter on a parent widget, which takes the drops and paste keys meant for
 * the screen.
 */
#include "support/TestRegistry.h"
#include "l10n/AppLocalizations.h"
#include "l10n/LocaleCode.h"
#include "widgets/ChatInputArea.h"
#include "widgets/ChatScreenInputFilter.h"

#include <QApplication>
#include <QBuffer>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Non-Latin-1 text goes in as an input method commit, as a real input method sends it.
void commitText(QWidget *field, const QString &text)
{
    // sendEvent() delivers before it returns, so the text is in the field at once and the field
    // needs no focus. An empty string commits nothing, which the "empty" row of
    // hasTextAndSendButton() relies on.
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(field, &event);
}

// The size goes in as a double, the number type of JSON, which is exact for whole numbers up to
// 2^53. No test here creates the file at the path, so a card has to be filled from the record
// alone.
QJsonObject entry(const QString &id, const QString &name, qint64 size, const QString &type)
{
    return {{"id", id}, {"name", name}, {"size", double(size)}, {"type", type}, {"path", "/tmp/" + name}};
}

} // namespace

// There is no init() or cleanup(), because tests share no widgets. The one thing changed beyond a
// test is the current locale, and hintFitsTheFieldWithAnEllipsis() puts that back itself.
class ChatInputAreaTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keys_data()
    {
        // sends and pastes count the signals of one key press, and text is the whole field
        // afterwards, which starts as 你好 in each row. A key the area does not take reaches the
        // field and shows up as a change in text.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<int>("sends");
        QTest::addColumn<int>("pastes");
        QTest::addColumn<QString>("text");
        QTest::newRow("enter sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << 1 << 0 << "你好";
        QTest::newRow("control enter sends") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << 1 << 0
                                             << "你好";
        QTest::newRow("shift enter adds a line") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false << 0 << 0
                                                 << "你好\n";
        // Qt gives the keypad's key a code of its own, Key_Enter, apart from Key_Return. It falls
        // through to the field, which adds a line.
        QTest::newRow("keypad enter does not send") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << 0
                                                    << 0 << "你好\n";
        // Holding the key down produces further presses with the auto-repeat flag. If they counted
        // as sends, one long press would ask to send many times.
        QTest::newRow("held enter repeats are not sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << 0
                                                          << 0 << "你好\n";
        // The text stays as it was because the area asks for the paste by signal and inserts
        // nothing itself.
        QTest::newRow("control v asks for the paste") << int(Qt::Key_V) << int(Qt::ControlModifier) << false << 0 << 1
                                                      << "你好";
        // Neither signal comes in this row, while screenKeys() expects the same keys to be a paste
        // when they reach the screen.
        QTest::newRow("control shift v is the field's") << int(Qt::Key_V) << int(Qt::ControlModifier | Qt::ShiftModifier)
                                                        << false << 0 << 0 << "你好";
        QTest::newRow("v types v") << int(Qt::Key_V) << int(Qt::NoModifier) << false << 0 << 0 << "你好v";
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, autoRepeat);
        QFETCH(int, sends);
        QFETCH(int, pastes);
        QFETCH(QString, text);
        ChatInputArea area;
        area.show();
        QSignalSpy send(&area, &ChatInputArea::sendRequested);
        QSignalSpy paste(&area, &ChatInputArea::pasteRequested);
        commitText(area.textField(), QStringLiteral("你好"));
        // A key event built by hand carries just the text it is given, and the field inserts that
        // text, not the key code. So a plain V needs "v", while V with Control goes without.
        const QString typed = key == Qt::Key_V && modifiers == Qt::NoModifier ? QStringLiteral("v") : QString();
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers),
                        key == Qt::Key_Enter ? QStringLiteral("\r") : typed, autoRepeat);
        // The event is sent straight to the field and handled before the call returns, so the
        // spies can be read at once.
        QApplication::sendEvent(area.textField(), &press);
        QCOMPARE(send.size(), sends);
        QCOMPARE(paste.size(), pastes);
        QCOMPARE(area.text(), text);
    }

    void enterOnEmptyFieldInsertsNothing()
    {
        ChatInputArea area;
        QSignalSpy send(&area, &ChatInputArea::sendRequested);
        QTest::keyClick(area.textField(), Qt::Key_Return);
        // The request goes out even with nothing to send, so the receiver has to judge by
        // hasText() or the text. The checks below make sure that Enter leaves no stray line break
        // behind.
        QCOMPARE(send.size(), 1);
        QCOMPARE(area.text(), QString());
        QVERIFY(!area.hasText());
    }

    void hasTextAndSendButton_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pending");
        QTest::addColumn<bool>("hasText");
        QTest::newRow("empty") << "" << 0 << false;
        // Blanks, tabs and line breaks alone do not count as text, however many there are.
        QTest::newRow("blanks only") << "  \n\t " << 0 << false;
        QTest::newRow("text") << " 早上好 " << 0 << true;
        QTest::newRow("emoji") << "👍" << 0 << true;
        // A waiting file counts as something to send, so hasText() is true here although the field
        // is empty.
        QTest::newRow("a pending file") << "" << 1 << true;
        QTest::newRow("blanks and a file") << "   " << 2 << true;
    }
    void hasTextAndSendButton()
    {
        QFETCH(QString, text);
        QFETCH(int, pending);
        QFETCH(bool, hasText);
        ChatInputArea area;
        QSignalSpy changes(&area, &ChatInputArea::hasTextChanged);
        commitText(area.textField(), text);
        QList<QJsonObject> entries;
        // Each record gets its own id, 100, 101 and so on, since cards are looked up by id.
        for (int i = 0; i < pending; ++i)
            entries.append(entry(QString::number(100 + i), QStringLiteral("f%1.txt").arg(i), 10, "document"));
        area.setPendingFiles(entries);
        QCOMPARE(area.hasText(), hasText);
        QCOMPARE(area.sendButton()->property("active").toBool(), hasText);
        // Inactive is a matter of the "active" property alone. The button stays enabled and its
        // click still emits sendRequested, just as Enter does on an empty field.
        QVERIFY(area.sendButton()->isEnabled());
        // The signal marks a change of the answer, not of the content. For "blanks and a file" the
        // blanks leave it false, and the two files, set in one call, turn it true: one signal. For
        // "text" the commit turns it true and the empty list changes nothing.
        QCOMPARE(changes.size(), hasText ? 1 : 0);
        QSignalSpy send(&area, &ChatInputArea::sendRequested);
        area.sendButton()->click();
        QCOMPARE(send.size(), 1);
    }

    void editsAreReportedButNotTheScreensOwnChanges()
    {
        ChatInputArea area;
        QSignalSpy edits(&area, &ChatInputArea::textEdited);
        commitText(area.textField(), QStringLiteral("第一行"));
        QCOMPARE(edits.size(), 1);
        QCOMPARE(edits.last().at(0).toString(), QStringLiteral("第一行"));
        // Neither call may raise the count of 1. A handler of textEdited can therefore call
        // setText() without setting itself off again.
        area.appendText(QStringLiteral(" 粘贴"));
        area.setText(QString());
        QCOMPARE(edits.size(), 1);
        QCOMPARE(area.text(), QString());
        QVERIFY(!area.hasText());
    }

    void pendingStrip()
    {
        ChatInputArea area;
        area.resize(600, 200);
        area.show();
        QVERIFY(!area.isStripShown());
        // pendingStrip() hands out a strip, hidden, even before files wait. To learn whether one
        // has been made, pendingStripIsMadeWhenFilesWait() looks with findChild() instead.
        QVERIFY(area.pendingStrip()->isHidden());
        // Kept for comparison: the hint changes while files wait and must return to exactly this
        // text once the list is empty.
        const QString emptyHint = area.textField()->placeholderText();

        area.setPendingFiles({entry("1700000000001", "报告.pdf", 1536, "document"),
                              entry("1700000000002", "song.mp3", 3145728, "audio")});
        QVERIFY(area.isStripShown());
        QVERIFY(area.pendingStrip()->isVisible());
        QVERIFY(area.textField()->placeholderText() != emptyHint);
        QCOMPARE(area.pendingStrip()->findChild<QLabel *>("pendingStripTitle")->text(), QStringLiteral("待发送文件 (2)"));
        QWidget *card = area.pendingCard("1700000000001");
        QVERIFY(card);
        QCOMPARE(card->width(), ChatInputArea::cardWidth);
        // Sizes are counted in steps of 1024 with one decimal: 1536 / 1024 is 1.5 KB, and 3145728
        // / 1024 / 1024 is 3.0 MB.
        QCOMPARE(card->findChild<QLabel *>("pendingCardSize")->text(), QStringLiteral("1.5 KB"));
        QCOMPARE(area.pendingCard("1700000000002")->findChild<QLabel *>("pendingCardSize")->text(),
                 QStringLiteral("3.0 MB"));

        // Each remove button is named for its file.
        QCOMPARE(area.removeButton("1700000000001")->accessibleName(), QStringLiteral("Delete 报告.pdf"));
        QCOMPARE(area.removeButton("1700000000002")->accessibleName(), QStringLiteral("Delete song.mp3"));
        QSignalSpy remove(&area, &ChatInputArea::removePendingFileRequested);
        area.removeButton("1700000000002")->click();
        QCOMPARE(remove.size(), 1);
        // The signal carries the id and not the name, which would be ambiguous for two files of
        // the same name.
        QCOMPARE(remove.first().at(0).toString(), QStringLiteral("1700000000002"));

        QSignalSpy clear(&area, &ChatInputArea::clearPendingFilesRequested);
        area.clearStripButton()->click();
        QCOMPARE(clear.size(), 1);

        // The second argument keeps the strip closed although a file is waiting, so the strip's
        // state cannot stand in for whether there are files.
        area.setPendingFiles({entry("1", "a.txt", 1, "document")}, false);
        QVERIFY(!area.isStripShown());
        area.setPendingFiles({});
        QVERIFY(area.pendingStrip()->isHidden());
        QCOMPARE(area.textField()->placeholderText(), emptyHint);
    }

    // The strip is made when files first wait; its close icon then comes before the row's
    // buttons in Tab order, as the strip stands above them.
    void pendingStripIsMadeWhenFilesWait()
    {
        QWidget window;
        auto *before = new QLineEdit(&window);
        auto *area = new ChatInputArea(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        layout->addWidget(area);
        window.resize(600, 300);
        window.show();
        // Until the strip is made, findChild(), clearStripButton() and pendingCard() all give
        // null, so callers have to be ready for that.
        QVERIFY(!area->findChild<QWidget *>(QStringLiteral("pendingStrip")));
        QVERIFY(!area->clearStripButton());
        QVERIFY(!area->pendingCard(QStringLiteral("1")));
        // Neither an empty list nor a file with the strip switched off may make it; the check
        // after these two calls would find it.
        area->setPendingFiles({});
        area->setPendingFiles({entry("1", "a.txt", 1, "document")}, false);
        QVERIFY(!area->findChild<QWidget *>(QStringLiteral("pendingStrip")));

        area->setPendingFiles({entry("1700000000001", "报告.pdf", 1536, "document")});
        QWidget *strip = area->findChild<QWidget *>(QStringLiteral("pendingStrip"));
        QVERIFY(strip);
        QVERIFY(strip->isVisible());
        // The layout places a newly made strip in a later turn of the event loop, so its position
        // is waited for and not read at once.
        QTRY_VERIFY(strip->geometry().bottom() < area->attachButton()->geometry().top());
        QList<QWidget *> order;
        QWidget *widget = &window;
        // The focus chain is a ring, so following it from the window leads back to the window,
        // which ends the loop. Widgets that are hidden or do not take focus by Tab are left out,
        // as Tab passes over them too.
        do {
            widget = widget->nextInFocusChain();
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible())
                order.append(widget);
        } while (widget != &window);
        const qsizetype field = order.indexOf(before);
        const qsizetype clear = order.indexOf(area->clearStripButton());
        const qsizetype attach = order.indexOf(area->attachButton());
        // indexOf() gives -1 for a widget not in the list. With field at 0 or more, clear > field
        // also fails for a missing close icon, and attach > clear for a missing attach button.
        QVERIFY2(field >= 0 && clear > field && attach > clear,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(field).arg(clear).arg(attach)));
    }

    void imageThumbnailAndBrokenImage()
    {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QJsonObject good = entry("1", "pic.png", png.size(), "image");
        good.insert("thumbnail", QString::fromLatin1(png.toBase64()));
        QJsonObject broken = entry("2", "broken.png", 5, "image");
        // The base64 is valid and decodes to five bytes, but these are not a picture, so it is the
        // image reading that fails and not the decoding.
        broken.insert("thumbnail", QString::fromLatin1(QByteArray("nope!").toBase64()));
        ChatInputArea area;
        area.setPendingFiles({good, broken});
        const QLabel *goodPreview = area.pendingCard("1")->findChild<QLabel *>("pendingCardPreview");
        const QLabel *brokenPreview = area.pendingCard("2")->findChild<QLabel *>("pendingCardPreview");
        const QImage shown = goodPreview->pixmap().toImage();
        // The middle pixel is compared because a single-coloured picture keeps its colour there
        // after scaling, away from the card's rounded corners.
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::blue));
        // An unreadable picture shows its type icon on the grey field instead.
        QVERIFY(!brokenPreview->pixmap().isNull());
        const QImage icon = brokenPreview->pixmap().toImage();
        QVERIFY(icon.pixelColor(icon.width() / 2, icon.height() / 2) != QColor(Qt::blue));
    }

    // The card shows the picture's own colour whatever its pixel format; a 1-bit palette
    // picture read at the card's size came out as black and white dither.
    void thumbnailKeepsThePicturesColour_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("RGB") << int(QImage::Format_RGB32) << QSize(800, 600);
        QTest::newRow("1-bit palette") << int(QImage::Format_Mono) << QSize(800, 600);
        QTest::newRow("1-bit palette, read at its size") << int(QImage::Format_Mono) << QSize(200, 80);
        QTest::newRow("8-bit palette") << int(QImage::Format_Indexed8) << QSize(800, 600);
    }
    void thumbnailKeepsThePicturesColour()
    {
        QFETCH(int, format);
        QFETCH(QSize, size);
        const QColor colour(30, 120, 200);
        QImage image(size, QImage::Format(format));
        if (image.format() == QImage::Format_RGB32) {
            image.fill(colour);
        } else {
            // In a palette image fill() takes an index and not a colour, so fill(0) gives every
            // pixel the first entry, the test colour. The table has to be set first for index 0 to
            // mean that colour; white is entry 1 and no pixel uses it.
            image.setColorTable({colour.rgb(), qRgb(255, 255, 255)});
            image.fill(0);
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, "PNG"));
        QJsonObject picture = entry("1", "solid.png", png.size(), "image");
        picture.insert("thumbnail", QString::fromLatin1(png.toBase64()));
        ChatInputArea area;
        area.setPendingFiles({picture});
        const QImage shown = area.pendingCard("1")->findChild<QLabel *>("pendingCardPreview")->pixmap().toImage();
        QVERIFY(!shown.isNull());
        // Away from the rounded corners every pixel is the picture's.
        int wrong = 0;
        // An eighth is cut from each side: a picture 80 pixels wide is checked from x = 10 to x =
        // 69.
        const QRect inner = shown.rect().adjusted(shown.width() / 8, shown.height() / 8, -shown.width() / 8,
                                                  -shown.height() / 8);
        // bottom() and right() of a QRect name the last row and column inside it, hence <= and not
        // <.
        for (int y = inner.top(); y <= inner.bottom(); ++y) {
            for (int x = inner.left(); x <= inner.right(); ++x) {
                // Mismatches are counted and compared once after the loops, so a failure tells how
                // many pixels are off, which separates a stray one from a dithered picture.
                if (shown.pixelColor(x, y) != colour)
                    ++wrong;
            }
        }
        QCOMPARE(wrong, 0);
    }

    // The empty field's hint stays on its one line: where the field is too narrow for it,
    // it ends in an ellipsis, never cut off at the edge in the middle of a word.
    void hintFitsTheFieldWithAnEllipsis_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("width");
        // Hints differ in length between languages, so which branch at the end of the test applies
        // depends on the locale, the width and the font. The rows therefore state no expected
        // text.
        for (const char *locale : {"de", "fr", "es", "ja", "en", "zh"}) {
            QTest::addRow("%s in a narrow field", locale) << QString::fromLatin1(locale) << 460;
            QTest::addRow("%s in a wide field", locale) << QString::fromLatin1(locale) << 1800;
        }
    }
    void hintFitsTheFieldWithAnEllipsis()
    {
        QFETCH(QString, locale);
        QFETCH(int, width);
        const QString previous = AppLocalizations::current().localeName();
        AppLocalizations::setCurrent(LocaleCode::parse(locale));
        // The guard runs on each way out, also when a failed check returns early, so later tests
        // keep their language. It is made before the area and so runs after the area is destroyed.
        const auto restore = qScopeGuard([previous]() { AppLocalizations::setCurrent(LocaleCode::parse(previous)); });
        ChatInputArea area;
        area.resize(width, 100);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QTextEdit *field = area.textField();
        const QString full = AppLocalizations::current().inputMessageHintDesktop();
        // The accessible name holds the whole hint even where the visible one is shortened, so a
        // screen reader does not get the cut text.
        QCOMPARE(field->accessibleName(), full);
        const QString shown = field->placeholderText();
        // The text has the viewport's width less the document margin on both sides: with Qt's
        // default margin of 4, a viewport of 300 leaves 292 pixels.
        const int room = field->viewport()->width() - 2 * int(field->document()->documentMargin());
        const QFontMetrics metrics(field->font());
        QVERIFY2(metrics.horizontalAdvance(shown) <= room,
                 qPrintable(QStringLiteral("\"%1\" is %2 px in %3").arg(shown).arg(metrics.horizontalAdvance(shown)).arg(room)));
        if (metrics.horizontalAdvance(full) <= room) {
            QCOMPARE(shown, full);
        } else {
            // 0x2026 is the ellipsis as one character, so chopped(1) removes all of it. What is
            // left must be the beginning of the full hint: "Type a mess…" would have to come from
            // a hint starting with "Type a mess".
            QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
            QVERIFY(full.startsWith(shown.chopped(1)));
        }
    }

    void attachButton()
    {
        ChatInputArea area;
        QSignalSpy attach(&area, &ChatInputArea::attachRequested);
        area.attachButton()->click();
        QCOMPARE(attach.size(), 1);
        QCOMPARE(area.attachButton()->size(), QSize(32, 32));
        QCOMPARE(area.sendButton()->size(), QSize(32, 32));
    }

    void fieldGrowsToFourLines()
    {
        ChatInputArea area;
        area.resize(400, 300);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // The height for one line is measured and not written as a number, as it depends on the
        // font of the machine.
        const int one = area.textField()->height();
        area.setText(QStringLiteral("1\n2"));
        QTRY_VERIFY(area.textField()->height() > one);
        const int two = area.textField()->height();
        area.setText(QStringLiteral("1\n2\n3\n4"));
        QTRY_VERIFY(area.textField()->height() > two);
        const int four = area.textField()->height();
        area.setText(QStringLiteral("1\n2\n3\n4\n5\n6\n7"));
        // A fixed wait, because nothing is supposed to change here. QTRY_COMPARE would pass at
        // once on the old height, before a wrong growth to seven lines had a chance to show.
        QTest::qWait(20);
        QCOMPARE(area.textField()->height(), four);
        area.setText(QString());
        // The field has to shrink again as well, back to the exact height it had at the start.
        QTRY_COMPARE(area.textField()->height(), one);
    }

    void filesDraggedOnTheFieldReachTheScreen()
    {
        QWidget screen;
        ChatScreenInputFilter filter(&screen);
        auto *area = new ChatInputArea(&screen);
        QSignalSpy dropped(&filter, &ChatScreenInputFilter::filesDropped);
        QMimeData mime;
        // Two local files with a web address between them: the address must be left out and the
        // files keep their order. The space in "a b.png" has to come out as a plain space, not
        // encoded as in a URL.
        mime.setUrls({QUrl::fromLocalFile("/tmp/a b.png"), QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/c")});
        const QPoint inside = area->textField()->viewport()->rect().center();
        QDragEnterEvent enter(inside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // The event goes to the viewport because that is the child of a text field that lies under
        // the pointer. The enter event has to come before the drop, as Qt delivers a drop to the
        // widget that accepted the enter.
        QApplication::sendEvent(area->textField()->viewport(), &enter);
        // The field declines it; the application hands it on to the screen, which takes it.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(inside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area->textField()->viewport(), &drop);
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first().at(0).toStringList(), (QStringList{"/tmp/a b.png", "/tmp/c"}));
        // The field must not insert the dropped addresses as text on top of the signal.
        QCOMPARE(area->text(), QString());
    }

    void screenKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("paste");
        QTest::newRow("control v") << int(Qt::Key_V) << int(Qt::ControlModifier) << true;
        // Here Shift makes no difference, unlike in the area's own field, where keys() expects no
        // paste request for it.
        QTest::newRow("control shift v") << int(Qt::Key_V) << int(Qt::ControlModifier | Qt::ShiftModifier) << true;
        QTest::newRow("v") << int(Qt::Key_V) << int(Qt::NoModifier) << false;
        QTest::newRow("control c") << int(Qt::Key_C) << int(Qt::ControlModifier) << false;
    }
    void screenKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, paste);
        QWidget screen;
        ChatScreenInputFilter filter(&screen);
        QSignalSpy pastes(&filter, &ChatScreenInputFilter::pasteRequested);
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        // A new key event starts out as accepted. Ignoring it first sends it in the state of a key
        // that nobody has taken yet.
        press.ignore();
        QApplication::sendEvent(&screen, &press);
        QCOMPARE(pastes.size(), paste ? 1 : 0);
        // The release must add nothing, or one press of the keys would ask for two pastes.
        QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers));
        QApplication::sendEvent(&screen, &release);
        QCOMPARE(pastes.size(), paste ? 1 : 0);
    }
};

VELMORA_TEST(ChatInputAreaTest)
#include "ChatInputAreaTest.moc"
