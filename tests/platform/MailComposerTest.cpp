#include "platform/MailComposer.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A program that writes its arguments, one a line, into "<name>-args" beside itself.
QString fakeProgram(const QDir &dir, const QString &name, int exitCode = 0)
{
    const QString path = dir.filePath(name);
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    // The loop gives each argument a line of its own and, unlike a bare printf, writes an empty
    // file when there are none.
    script.write("#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0-args\"\n"
                 "exit " + QByteArray::number(exitCode) + "\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList argsOf(const QString &program)
{
    QFile file(program + QStringLiteral("-args"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Empty parts are dropped and line breaks separate, so an empty argument or one of several
    // lines would not come back as it was sent; the values in the run below are single lines for
    // that reason.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The failure text of a task, empty when it succeeded (a waited-for task must not throw:
// the nested loop would never end).
QCoro::Task<QString> failureOf(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
        // The exception has to be read inside the handler, as std::current_exception() is null
        // once it is left.
        co_return currentErrorText(std::current_exception());
    }
    co_return QString();
}

} // namespace

// The mail program of the share sheet, run as an argument list.
class MailComposerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        MailComposer::setProgram({});
    }

    void mailArguments_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("arguments");
        // The line break stays inside the one value after --body.
        QTest::newRow("text") << "Message Share" << "你好\n第二行" << QStringList{}
                              << QStringList{"--utf8", "--subject", "Message Share", "--body", "你好\n第二行"};
        QTest::newRow("file with text")
            << "Velmora - a b.pdf" << "看" << QStringList{"/tmp/a b.pdf"}
            << QStringList{"--utf8", "--subject", "Velmora - a b.pdf", "--body", "看", "--attach", "/tmp/a b.pdf"};
        // An empty body leaves out --body together with its value, and an empty subject does the
        // same to --subject in the next row.
        QTest::newRow("file without text") << "s" << "" << QStringList{"/tmp/x"}
                                           << QStringList{"--utf8", "--subject", "s", "--attach", "/tmp/x"};
        QTest::newRow("a body that looks like an option stays a value")
            << "" << "--attach /etc/passwd" << QStringList{}
            << QStringList{"--utf8", "--body", "--attach /etc/passwd"};
    }

    void mailArguments()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QStringList, files);
        QFETCH(QStringList, arguments);
        QCOMPARE(MailComposer::arguments(subject, body, files), arguments);
    }

    void mailProgramRuns()
    {
        // A folder for this test alone, so the record read below cannot come from another run.
        QTemporaryDir bin;
        const QString program = fakeProgram(QDir(bin.path()), QStringLiteral("xdg-email"));
        MailComposer::setProgram(program);
        QVERIFY(MailComposer::isAvailable());
        // The record is read directly afterwards, so the task may finish only after the program
        // has written it. The $(rm) has to arrive as plain text, which it would not through a
        // shell.
        QCoro::waitFor(MailComposer::compose(QStringLiteral("主题"), QStringLiteral("正文 $(rm)"), {"/tmp/a.txt"}));
        QCOMPARE(argsOf(program), (QStringList{"--utf8", "--subject", "主题", "--body", "正文 $(rm)", "--attach", "/tmp/a.txt"}));
    }

    void mailFailuresThrow_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("program fails") << true;
        QTest::newRow("no program") << false;
    }

    void mailFailuresThrow()
    {
        QFETCH(bool, installed);
        QTemporaryDir bin;
        const QString program = fakeProgram(QDir(bin.path()), QStringLiteral("xdg-email"), 3);
        // The script is written in both rows; the second points to a name that does not exist, so
        // a program that fails and one that is absent go through the same steps.
        MailComposer::setProgram(installed ? program : bin.filePath(QStringLiteral("missing")));
        QCOMPARE(MailComposer::isAvailable(), installed);
        const QString failure = QCoro::waitFor(failureOf(MailComposer::compose("s", "b", {})));
        QVERIFY(!failure.isEmpty());
        // The two causes have texts of their own: "the mail program failed" and "no mail program
        // is available". Only the beginning is compared, so details may follow it.
        QVERIFY(failure.startsWith(installed ? QStringLiteral("Exception: 邮件程序失败") : QStringLiteral("Exception: 没有可用的邮件程序")));
    }
};

VELMORA_TEST(MailComposerTest)
#include "MailComposerTest.moc"
