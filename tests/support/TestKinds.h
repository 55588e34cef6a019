#pragma once

#include "support/TestRegistry.h"

// Registrations of the classes that are not run like the others:
//   VELMORA_SLOW_TEST(Class)   one that takes minutes: its CTest entry is also labelled `slow`
//                              (CI runs it as well; `ctest -LE slow` leaves it out);
//   VELMORA_CHILD_TEST(Class)  the later run's part of a test that starts this binary again
//                              (TestEnvironment::startLaterRun): it runs only when
//                              VELMORA_TEST_CLASS names it, so it has no CTest entry and never
//                              runs beside the other classes of the binary.
namespace TestRegistry {

bool markSlow(const char *name);
bool markChild(const char *name);

} // namespace TestRegistry

#define VELMORA_SLOW_TEST(ClassName)                                                               \
    VELMORA_TEST(ClassName)                                                                        \
    static const bool velmoraTestSlow_##ClassName = TestRegistry::markSlow(#ClassName);

#define VELMORA_CHILD_TEST(ClassName)                                                              \
    VELMORA_TEST(ClassName)                                                                        \
    static const bool velmoraTestChild_##ClassName = TestRegistry::markChild(#ClassName);
