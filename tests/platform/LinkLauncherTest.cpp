/*
 * Checks how the desktop launcher decides whether a link can be opened, and that launching hands
 * the URL to the opener. The decision is tested against a script that answers per scheme and
 * records its arguments in the temporary folder. Query program and opener are static settings:
 * cleanup() resets the first after each test, while the launch test resets the second itself.
 */
#include "platform/LinkLauncher.h"
#include "support/TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The desktop launcher's "can open" check against a stand-in for the MIME query program.
class LinkLauncherTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // Filled once by initTestCase() and then only read; each test that wants the script registers
    // it again, because cleanup() takes it out.
    QString m_program;

    // A query program that records its arguments and answers per scheme.
    void writeProgram()
    {
        m_program = m_dir.filePath(QStringLiteral("fake-xdg-mime"));
        QFile script(m_program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The third argument selects the answer. A known scheme prints the name of an application,
        // an unknown one prints nothing yet exits with 0, and "broken" exits with 4, so an empty
        // answer and a failed query can be told apart.
        script.write("#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                     "case \"$3\" in\n"
                     "  x-scheme-handler/https) echo firefox.desktop ;;\n"
                     "  x-scheme-handler/youtube) echo tube-client.desktop ;;\n"
                     "  x-scheme-handler/broken) exit 4 ;;\n"
                     "  *) ;;\n"
                     "esac\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        writeProgram();
    }
    void cleanup() { DesktopLinkLauncher::setQueryProgram({}); }

    void canLaunch_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handled");
        QTest::newRow("browser scheme") << "https://example.com" << true;
        QTest::newRow("service with an application") << "youtube://watch?v=1" << true;
        QTest::newRow("scheme nothing handles") << "nflx://" << false;
        QTest::newRow("opaque form") << "spotify:track:1" << false;
        QTest::newRow("query fails") << "broken://x" << false;
        // The script's case labels match lower case alone, so this row is handled only if the
        // scheme was lowered before the query; QUrl does that when it parses.
        QTest::newRow("capital scheme asks in lower case") << "YOUTUBE://x" << true;
    }
    void canLaunch()
    {
        QFETCH(QString, url);
        QFETCH(bool, handled);
        DesktopLinkLauncher::setQueryProgram(m_program);
        DesktopLinkLauncher launcher;
        QCOMPARE(QCoro::waitFor(launcher.canLaunch(QUrl(url))), handled);
    }

    void queryIsAnArgumentList()
    {
        DesktopLinkLauncher::setQueryProgram(m_program);
        DesktopLinkLauncher launcher;
        QCoro::waitFor(launcher.canLaunch(QUrl(QStringLiteral("zoomus://x"))));
        QFile arguments(m_dir.filePath(QStringLiteral("arguments")));
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        // The script writes one argument a line, so three lines mean three separate arguments,
        // with just the scheme taken from the URL.
        QCOMPARE(QString::fromUtf8(arguments.readAll()), QStringLiteral("query\ndefault\nx-scheme-handler/zoomus\n"));
    }

    void withoutQueryProgram_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handled");
        QTest::newRow("the browser is assumed") << "https://example.com" << true;
        QTest::newRow("an application is not") << "youtube://x" << false;
    }
    void withoutQueryProgram()
    {
        QFETCH(QString, url);
        QFETCH(bool, handled);
        // Nothing creates this file, so the query cannot start and the answer has to come from the
        // scheme alone.
        DesktopLinkLauncher::setQueryProgram(m_dir.filePath(QStringLiteral("missing-program")));
        DesktopLinkLauncher launcher;
        QCOMPARE(QCoro::waitFor(launcher.canLaunch(QUrl(url))), handled);
    }

    void launchGoesToTheOpener()
    {
        QList<QUrl> opened;
        // The function holds a reference to the local list, so it must not stay registered once
        // this test has returned.
        DesktopLinkLauncher::setOpener([&opened](const QUrl &url) {
            opened.append(url);
            return true;
        });
        DesktopLinkLauncher launcher;
        QVERIFY(launcher.launch(QUrl(QStringLiteral("https://a.com"))));
        DesktopLinkLauncher::setOpener({});
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://a.com"))});
    }
};

VELMORA_TEST(LinkLauncherTest)
#include "LinkLauncherTest.moc"
