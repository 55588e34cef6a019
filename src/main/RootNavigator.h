#pragma once

#include "services/VersionCheckResult.h"

#include <functional>

// Start-up code runs outside any screen and reaches the screens through the root
// navigator of the application object's router. The application object registers its
// navigator once the router exists (and removes it when it goes); until then there is
// none, and start-up waits (the update dialog) or gives up with a log line (the share check).
class RootNavigator
{
public:
    virtual ~RootNavigator() = default;

    // Opens the update dialog without waiting for it to close; the dialog closes itself
    // before it calls onRetry.
    virtual void showForceUpdateDialog(const VersionCheckResult &result, std::function<void()> onRetry) = 0;
    // Replaces the current page by the share status screen.
    virtual void replaceWithShareStatusScreen() = 0;

    static RootNavigator *current();
    static void setCurrent(RootNavigator *navigator);
};
