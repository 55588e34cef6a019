/*
 * Draws codes into images and checks that they are read back, first by the decoder alone and then
 * by a scanner that gets its frames from an image source in place of a camera. The decoder answers
 * directly, while the scanner works over time and reports through signals, so its tests wait for a
 * condition before they compare. A scanner owns the source it is given or has made for it, which
 * is why the tests create sources with new and do not delete them.
 */
#include "platform/CodeDecoder.h"
#include "platform/CodeScanner.h"
#include "platform/FrameSource.h"
#include "support/CodeImages.h"
#include "support/TestRegistry.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>


class CodeScannerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The signal spies keep their arguments as QVariant, which needs the report type registered.
    void initTestCase() { qRegisterMetaType<ScanReport>(); }

    void decodesWhatWasDrawn_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("bare code") << QStringLiteral("AB3D5FGH");
        // The JSON comes back as plain text, quotes and braces included; decoding does not
        // interpret it.
        QTest::newRow("invitation") << QStringLiteral(R"({"type":"velmora_group_join","joinCode":"AB3D5FGH","groupId":"grp_1"})");
        QTest::newRow("chinese") << QStringLiteral("加入客厅的群组");
        // The emoji takes two UTF-16 units in a QString and four bytes in UTF-8, so this row
        // covers text beyond the basic plane.
        QTest::newRow("emoji") << QStringLiteral("群组 🎉 ok");
    }
    void decodesWhatWasDrawn()
    {
        QFETCH(QString, text);
        const ScanReport report = CodeDecoder::decode(CodeImages::cameraScene(CodeImages::qrCode(text), QPoint(-200, 60)),
                                                      CodeDecoder::Formats::qrOnly);
        QCOMPARE(report.size(), 1);
        QCOMPARE(report.first().text, text);
        QCOMPARE(report.first().format, QStringLiteral("QRCode"));
    }

    void qrOnlyLeavesOtherFormatsOut()
    {
        const QImage scene = CodeImages::cameraScene(CodeImages::barcode(QStringLiteral("SHELF-42")));
        // Decoding with all formats first proves that the barcode is readable in this scene. The
        // empty result below is then due to the format choice and not to a poor picture.
        const ScanReport all = CodeDecoder::decode(scene, CodeDecoder::Formats::all);
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first().text, QStringLiteral("SHELF-42"));
        QVERIFY(CodeDecoder::decode(scene, CodeDecoder::Formats::qrOnly).isEmpty());
    }

    void reportsEveryCodeOfAFrame()
    {
        const QImage scene = CodeImages::cameraScene(CodeImages::qrCode(QStringLiteral("left one")),
                                                     CodeImages::qrCode(QStringLiteral("right one")));
        QStringList texts;
        for (const ScannedCode &code : CodeDecoder::decode(scene))
            texts << code.text;
        // The order of codes within a report is not part of the check, so the texts are sorted
        // before comparing.
        texts.sort();
        QCOMPARE(texts, (QStringList{QStringLiteral("left one"), QStringLiteral("right one")}));
    }

    void emptyOrBlankFramesReportNothing()
    {
        // A null image has no pixels at all, which is a different case from the white one below.
        QVERIFY(CodeDecoder::decode(QImage()).isEmpty());
        // A new QImage has undefined pixels, so it is filled before decoding.
        QImage blank(640, 480, QImage::Format_RGB32);
        blank.fill(Qt::white);
        QVERIFY(CodeDecoder::decode(blank).isEmpty());
    }

    // The source's frames take the same road as the camera's: a drawn code becomes a
    // report.
    void scannerReportsWhatItsSourceShows()
    {
        auto *source = new ImageFrameSource(CodeImages::cameraScene(CodeImages::qrCode(QStringLiteral("K7M2P9QX"))));
        CodeScanner scanner(CodeScanner::Options{CodeDecoder::Formats::qrOnly, false, 50}, source);
        // The spy is connected before start(), so the first report cannot be missed.
        QSignalSpy reports(&scanner, &CodeScanner::detected);
        QVERIFY(!scanner.isStarted());
        scanner.start();
        // The source is running as soon as start() returns; only the frames and reports take time.
        QCOMPARE(source->state(), FrameSource::State::running);
        QTRY_VERIFY(!reports.isEmpty());
        const ScanReport report = reports.first().first().value<ScanReport>();
        QCOMPARE(report.size(), 1);
        QCOMPARE(report.first().text, QStringLiteral("K7M2P9QX"));
        QVERIFY(!scanner.latestFrame().isNull());
    }

    void duplicates_data()
    {
        QTest::addColumn<bool>("suppress");
        QTest::newRow("suppressed") << true;
        QTest::newRow("every report") << false;
    }
    void duplicates()
    {
        QFETCH(bool, suppress);
        auto *source = new ImageFrameSource(CodeImages::cameraScene(CodeImages::qrCode(QStringLiteral("SAMECODE"))));
        source->setFrameRate(50);
        CodeScanner scanner(CodeScanner::Options{CodeDecoder::Formats::qrOnly, suppress, 30}, source);
        QSignalSpy reports(&scanner, &CodeScanner::detected);
        scanner.start();
        // Six decodes of the same picture must have begun before reports are counted, or a single
        // report would prove nothing about suppression.
        QTRY_VERIFY(scanner.decodesStarted() >= 6);
        QTRY_VERIFY(!reports.isEmpty());
        // Gives late reports time to arrive, so that a count of one is not merely an early look.
        QTest::qWait(100);
        // Six or more decodes leave exactly one report with suppression. Without it at least four
        // are asked for, not six, because a decode that has started need not have reported yet.
        if (suppress)
            QCOMPARE(reports.size(), 1);
        else
            QVERIFY2(reports.size() >= 4, qPrintable(QString::number(reports.size())));

        // A different code is new even with suppression.
        source->setImage(CodeImages::cameraScene(CodeImages::qrCode(QStringLiteral("NEWCODE1"))));
        // Retried because a decode of the old picture may still report after the change. The last
        // signal's first argument is the report.
        QTRY_VERIFY(reports.last().first().value<ScanReport>().first().text == QStringLiteral("NEWCODE1"));
    }

    void stopReleasesTheSource()
    {
        // The QPointer turns null when the source is deleted, which is how the last check sees
        // that the scanner took it along.
        QPointer<ImageFrameSource> source = new ImageFrameSource(CodeImages::qrCode(QStringLiteral("X")));
        {
            CodeScanner scanner(CodeScanner::Options{}, source);
            scanner.start();
            // Waits for a frame to be held, so that the null frame after stop() shows it was
            // dropped and not that none had come.
            QTRY_VERIFY(!scanner.latestFrame().isNull());
            scanner.stop();
            QCOMPARE(source->state(), FrameSource::State::stopped);
            QVERIFY(scanner.latestFrame().isNull());
            // The count must stand still for 300 ms, so no new decode begins once the scanner has
            // stopped.
            const int decodes = scanner.decodesStarted();
            QTest::qWait(300);
            QCOMPARE(scanner.decodesStarted(), decodes);
            scanner.start();
            // Starting again reuses the same source, hence a second start on it and not a new
            // object.
            QCOMPARE(source->startCount(), 2);
        }
        // The scanner owns its source: gone with it, and stopped before that.
        QVERIFY(!source);
    }

    void torch_data()
    {
        QTest::addColumn<bool>("available");
        QTest::newRow("with torch") << true;
        QTest::newRow("without torch") << false;
    }
    void torch()
    {
        QFETCH(bool, available);
        auto *source = new ImageFrameSource(CodeImages::qrCode(QStringLiteral("T")));
        source->setTorchAvailable(available);
        CodeScanner scanner(CodeScanner::Options{}, source);
        // Not running: no torch to switch.
        QCOMPARE(scanner.torchState(), CodeScanner::TorchState::unavailable);
        scanner.toggleTorch();
        QVERIFY(!source->isTorchOn());
        scanner.start();
        // Created after start(), so the step from unavailable to off is not counted. With a torch,
        // the two toggles below go off, on, off and give two changes; without one the state stays
        // unavailable and gives none.
        QSignalSpy changes(&scanner, &CodeScanner::torchStateChanged);
        const auto expected = available ? CodeScanner::TorchState::off : CodeScanner::TorchState::unavailable;
        QCOMPARE(scanner.torchState(), expected);
        scanner.toggleTorch();
        QCOMPARE(scanner.torchState(), available ? CodeScanner::TorchState::on : CodeScanner::TorchState::unavailable);
        scanner.toggleTorch();
        QCOMPARE(scanner.torchState(), expected);
        QCOMPARE(changes.size(), available ? 2 : 0);
        // Stopping turns the torch off with the camera.
        scanner.toggleTorch();
        scanner.stop();
        QVERIFY(!source->isTorchOn());
        // A stopped scanner reports unavailable and not off, just as before its first start.
        QCOMPARE(scanner.torchState(), CodeScanner::TorchState::unavailable);
    }

    void factorySuppliesTheDefaultSource()
    {
        QPointer<ImageFrameSource> made;
        FrameSources::setFactory([&made]() {
            made = new ImageFrameSource;
            return made.data();
        });
        {
            CodeScanner scanner(CodeScanner::Options{});
            // Given no source, the scanner asks the factory; the same pointer on both sides shows
            // that it uses the object made there.
            QCOMPARE(scanner.source(), made.data());
        }
        // The factory is shared by the process and its lambda refers to the local pointer, so it
        // is taken out before the test returns.
        FrameSources::setFactory({});
        // A source from the factory is owned like one passed in: it went with the scanner at the
        // end of the block.
        QVERIFY(!made);
    }
};

VELMORA_TEST(CodeScannerTest)
#include "CodeScannerTest.moc"
