#include "support/TestRegistry.h"
#include "support/TestEnvironment.h"
#include "utils/WorkAtExit.h"

#include <QApplication>
#include <QTest>

#include <memory>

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

int main(int argc, char *argv[])
{
    TestEnvironment::prepareBeforeApplication();
    QApplication app(argc, argv);
    TestEnvironment::prepareAfterApplication();

    const QByteArray only = qgetenv("VELMORA_TEST_CLASS");
    int failed = 0;
    int ran = 0;
    for (const auto &entry : TestRegistry::entries()) {
        if (!only.isEmpty() && only != entry.name)
            continue;
        std::unique_ptr<QObject> test(entry.factory());
        failed += QTest::qExec(test.get(), argc, argv);
        ++ran;
        TestEnvironment::resetBetweenClasses();
    }
    // As the program does when it ends (and before the temporary home goes).
    WorkAtExit::finishWorkUnderWay();
    TestEnvironment::cleanup();
    if (ran == 0) {
        qWarning("no test class ran");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
