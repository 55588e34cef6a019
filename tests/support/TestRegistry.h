#pragma once

#include <QObject>

#include <functional>
#include <vector>

// Every test class of an area registers itself with VELMORA_TEST(ClassName) at the
// end of its .cpp; the area's one executable runs them all (VELMORA_TEST_CLASS=Name
// runs only that class). Qt Test's arguments (-v2, function names) are passed on.
namespace TestRegistry {

using Factory = std::function<QObject *()>;

struct Entry
{
    const char *name;
    Factory factory;
};

std::vector<Entry> &entries();
bool add(const char *name, Factory factory);

} // namespace TestRegistry

#define VELMORA_TEST(ClassName)                                                                    \
    static const bool velmoraTestRegistered_##ClassName =                                         \
        TestRegistry::add(#ClassName, []() -> QObject * { return new ClassName; });
