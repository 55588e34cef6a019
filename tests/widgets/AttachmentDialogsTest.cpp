#include "support/TestRegistry.h"
#include "widgets/AttachmentDialogs.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <memory>

Q_DECLARE_METATYPE(FilePickKind)

namespace {

bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size;
}

} // namespace

// The open-file dialog as Qt's own dialog shows it (where the desktop has none): its
// type filter by name, its columns whole at a small size, and a typed path's completion
// popup that does not swallow the click on Open.
class AttachmentDialogsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("alpha-notes.txt")), 346));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("alpine-photo.png")), 2048));
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("a rather long file name that fills the column.png")), 12));
    }

    void typeFilterShowsTheKind_data()
    {
        QTest::addColumn<FilePickKind>("kind");
        QTest::addColumn<QString>("label");
        QTest::newRow("image") << FilePickKind::image << "Image";
        QTest::newRow("video") << FilePickKind::video << "Video";
        QTest::newRow("audio") << FilePickKind::audio << "Audio";
    }
    void typeFilterShowsTheKind()
    {
        QFETCH(FilePickKind, kind);
        QFETCH(QString, label);
        QWidget window;
        std::unique_ptr<QFileDialog> dialog(AttachmentDialogs::makeFileDialog(&window, kind));
        dialog->setDirectory(m_dir.path());
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        QVERIFY(types);
        QCOMPARE(types->currentText(), label);
        // The patterns still match any letter case.
        QVERIFY(dialog->nameFilters().constFirst().contains(QStringLiteral("*.[")));
    }

    // At 631 x 469 each column but the name shows its whole text.
    void columnsShowWholeTexts()
    {
        QWidget window;
        std::unique_ptr<QFileDialog> dialog(AttachmentDialogs::makeFileDialog(&window, FilePickKind::any));
        dialog->setDirectory(m_dir.path());
        dialog->setViewMode(QFileDialog::Detail);
        dialog->resize(631, 469);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto *list = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        QVERIFY(list);
        QTRY_VERIFY(list->model()->rowCount(list->rootIndex()) == 3);
        // The sizes and dates as the rows show them, once the files' details are in.
        QTRY_VERIFY(!list->model()->index(0, 1, list->rootIndex()).data().toString().isEmpty());
        // What each column needs for its rows' texts (through the base class, where it is public).
        const QAbstractItemView *view = list;
        for (int column = 1; column < list->header()->count(); ++column) {
            if (list->header()->isSectionHidden(column))
                continue;
            QTRY_VERIFY2(list->header()->sectionSize(column) >= view->sizeHintForColumn(column),
                         qPrintable(QStringLiteral("column %1: %2 of %3 px")
                                        .arg(column)
                                        .arg(list->header()->sectionSize(column))
                                        .arg(view->sizeHintForColumn(column))));
        }
        QVERIFY(list->header()->sectionSize(0) > 100);
    }

    // A path typed with its completion popup open: the first click on Open opens.
    void clickOnOpenPassesThePopup()
    {
        QWidget window;
        std::unique_ptr<QFileDialog> dialog(AttachmentDialogs::makeFileDialog(&window, FilePickKind::any));
        dialog->setDirectory(m_dir.path());
        dialog->resize(631, 469);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto *list = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        QTRY_VERIFY(list && list->model()->rowCount(list->rootIndex()) == 3);
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name && name->completer());
        name->setFocus();
        QTRY_VERIFY(name->hasFocus());
        QTest::keyClicks(name, QStringLiteral("alpha"));
        QAbstractItemView *popup = name->completer()->popup();
        QTRY_VERIFY(popup->isVisible());
        QTest::keyClicks(name, QStringLiteral("-notes.txt"));
        QTRY_VERIFY(popup->isVisible());

        QSignalSpy chosen(dialog.get(), &QFileDialog::fileSelected);
        auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QVERIFY(buttons);
        QPushButton *open = buttons->button(QDialogButtonBox::Open);
        QVERIFY(open && open->isEnabled());
        // Through the window, as the pointer's click comes: the popup sees it first.
        const QPoint at = open->mapTo(dialog.get(), open->rect().center());
        QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        QTRY_COMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().at(0).toString(), m_dir.filePath(QStringLiteral("alpha-notes.txt")));
        QVERIFY(!popup->isVisible());
    }

private:
    QTemporaryDir m_dir;
};

VELMORA_TEST(AttachmentDialogsTest)
#include "AttachmentDialogsTest.moc"
