/*
 * Holds the process-wide pointer to the registered navigator, null until setCurrent() is first
 * called; it does not own it.
 */
#include "main/RootNavigator.h"

namespace {

RootNavigator *&currentNavigator()
{
    static RootNavigator *navigator = nullptr;
    return navigator;
}

} // namespace

RootNavigator *RootNavigator::current()
{
    return currentNavigator();
}

void RootNavigator::setCurrent(RootNavigator *navigator)
{
    currentNavigator() = navigator;
}
