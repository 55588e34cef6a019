#include "support/TestEnvironment.h"
#include "support/TestKinds.h"
#include "support/TestRegistry.h"
#include "utils/WorkAtExit.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

std::vector<TestRegistry::Entry> &TestRegistry::entries()
{
    static std::vector<Entry> list;
    return list;
}

bool TestRegistry::add(const char *name, Factory factory)
{
    entries().push_back({name, std::move(factory)});
    return true;
}

namespace {

std::set<std::string> &slowClasses()
{
    static std::set<std::string> names;
    return names;
}

std::set<std::string> &childClasses()
{
    static std::set<std::string> names;
    return names;
}

bool isChild(const TestRegistry::Entry &entry)
{
    return childClasses().count(entry.name) != 0;
}

} // namespace

bool TestRegistry::markSlow(const char *name)
{
    slowClasses().insert(name);
    return true;
}

bool TestRegistry::markChild(const char *name)
{
    childClasses().insert(name);
    return true;
}

namespace {

// What the test functions of a run came to. initTestCase and cleanupTestCase are not test
// functions: only their failures count.
struct Tally
{
    int passed = 0;
    int failed = 0;
    int skipped = 0;

    Tally &operator+=(const Tally &other)
    {
        passed += other.passed;
        failed += other.failed;
        skipped += other.skipped;
        return *this;
    }
};

// Read from the log Qt Test writes in its XML form beside the one the reader sees: one
// incident per data row, an expected failure followed by the row's own result.
Tally readTally(const QString &path)
{
    Tally tally;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return tally;
    QXmlStreamReader xml(&file);
    bool fixture = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"TestFunction") {
            const QStringView name = xml.attributes().value(QLatin1StringView("name"));
            fixture = name == u"initTestCase" || name == u"cleanupTestCase";
        } else if (xml.name() == u"Incident") {
            const QStringView type = xml.attributes().value(QLatin1StringView("type"));
            if (type == u"fail" || type == u"xpass")
                ++tally.failed;
            else if (fixture)
                continue;
            else if (type == u"pass")
                ++tally.passed;
            else if (type != u"xfail")
                ++tally.skipped; // skipped or blacklisted
        }
    }
    return tally;
}

bool isOutputFormat(const QString &option)
{
    static const QStringList formats{"-txt", "-csv", "-xml", "-lightxml", "-junitxml", "-teamcity", "-tap"};
    return formats.contains(option);
}

// The arguments this program was given, with the XML log added as one more output. Qt Test
// writes either the outputs named "-o file,format" or the one old-style output, so an
// old-style one is kept by naming it in the new form.
QStringList argumentsLoggingTo(const QStringList &given, const QString &logPath)
{
    QStringList arguments{given.value(0)};
    QString format = QStringLiteral("txt");
    QStringList outputs;
    QString oldStyleFile = QStringLiteral("-");
    for (qsizetype i = 1; i < given.size(); ++i) {
        const QString &argument = given.at(i);
        if (argument == QLatin1String("-o") && i + 1 < given.size()) {
            const QString output = given.at(++i);
            if (output.contains(QLatin1Char(',')))
                outputs.append(output);
            else
                oldStyleFile = output;
        } else if (isOutputFormat(argument)) {
            format = argument.mid(1);
        } else {
            arguments.append(argument);
        }
    }
    if (outputs.isEmpty())
        outputs.append(oldStyleFile + QLatin1Char(',') + format);
    outputs.append(logPath + QStringLiteral(",xml"));
    for (const QString &output : std::as_const(outputs))
        arguments << QStringLiteral("-o") << output;
    return arguments;
}

// Asked for the names of the functions or the options, Qt Test lists them and runs nothing.
bool onlyLists(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("-functions") || argument == QLatin1String("-datatags")
            || argument == QLatin1String("-help") || argument == QLatin1String("--help"))
            return true;
    }
    return false;
}

// For the build, which writes one CTest entry per line (tests/WriteTestEntries.cmake): the
// class and the labels the binary knows of.
int listClasses()
{
    for (const auto &entry : TestRegistry::entries()) {
        if (!isChild(entry))
            std::printf("%s%s\n", entry.name, slowClasses().count(entry.name) ? " slow" : "");
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], "--list-classes") == 0)
        return listClasses();

    TestEnvironment::prepareBeforeApplication();
    QApplication app(argc, argv);
    TestEnvironment::prepareAfterApplication();

    const QByteArray only = qgetenv("VELMORA_TEST_CLASS");
    const QStringList given = QCoreApplication::arguments();
    const bool listing = onlyLists(given);
    QTemporaryDir logs;
    Tally total;
    int failedClasses = 0;
    int ran = 0;
    for (const auto &entry : TestRegistry::entries()) {
        if (only.isEmpty() ? isChild(entry) : only != entry.name)
            continue;
        const QString logPath = logs.filePath(QString::fromLatin1(entry.name) + QStringLiteral(".xml"));
        std::unique_ptr<QObject> test(entry.factory());
        const int failures = QTest::qExec(test.get(), argumentsLoggingTo(given, logPath));
        test.reset();
        ++ran;
        TestEnvironment::resetBetweenClasses();
        if (listing)
            continue;
        const Tally tally = readTally(logPath);
        total += tally;
        // A class may run nothing and pass: a skip in an earlier class's initTestCase
        // carries into the next one run in the same process (Qt 6.4).
        if (tally.passed + tally.failed == 0) {
            std::printf("FAIL!  : %s ran no test function\n", entry.name);
            ++failedClasses;
        } else if (failures != 0) {
            ++failedClasses;
        }
    }
    // As the program does when it ends (and before the temporary home goes).
    WorkAtExit::finishWorkUnderWay();
    TestEnvironment::cleanup();
    if (ran == 0) {
        qWarning("no test class ran");
        return 1;
    }
    if (!listing) {
        std::printf("%d passed, %d failed, %d skipped\n", total.passed, total.failed, total.skipped);
        std::fflush(stdout);
    }
    return failedClasses == 0 ? 0 : 1;
}
