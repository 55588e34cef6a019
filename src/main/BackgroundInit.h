#pragma once

#include "services/VersionCheckResult.h"

#include <qcoro/qcorotask.h>

#include <functional>

// The start-up work that runs after the window is up, without the entry waiting for it:
// the background initialisation in its fixed order and the check whether the program
// was launched to share something. Both run once per start and never fail towards
// their caller.
namespace BackgroundInit {

// The version this build announces and records under "last_app_version".
inline const QString builtInVersion = QStringLiteral("1.1.0");

// Starts performBackgroundInitialization, then checkShareIntentAfterStartup, awaiting neither.
void start();

// The two lines that tell the share check is deferred until the application runs.
void announceDeferredShareCheck();

// The background initialisation. Its task ends once the share service has started; the
// steps after the service's 1.5 s pause run from the service's timer, so that nothing is
// left suspended when the program ends during the pause.
QCoro::Task<> performBackgroundInitialization();
// Runs checkShareIntent 3 s from now, on a timer the application owns.
void checkShareIntentAfterStartup();
// Asks the host whether the program was launched to share something and, if so, opens
// the share status screen.
QCoro::Task<> checkShareIntent();

// Shows the update dialog through the root navigator, retrying every second while the
// application object has no navigator yet. Returns at once.
void showForceUpdateDialog(const VersionCheckResult &result);
QCoro::Task<> checkVersionAgain();

// After a successful socket manager start: every 5 s, until isConnected answers true;
// then onConnected runs once and the timer ends.
void startConnectionFollowUp(std::function<bool()> isConnected, std::function<void()> onConnected);

} // namespace BackgroundInit
