#pragma once

#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Per-binary test environment: a temporary home for XDG data/config, the
// application name the program uses, and a clean preferences store per class.
namespace TestEnvironment {

void prepareBeforeApplication();
void prepareAfterApplication();
void resetBetweenClasses();
void cleanup();

// The temporary root of this binary (XDG_DATA_HOME and XDG_CONFIG_HOME below it).
QString rootDir();
// Waits until no conversation write is under way or waiting (a closed screen's last save
// goes on by itself) and every preference set so far is on disk.
void waitForStoredWrites();
// Removes every stored file of the program (preferences, conversations, cache)
// and reloads the preferences store empty, once the writes under way have ended.
void wipeAppData();

// Starts this test binary again with only `testClass` (the later run's part of a test that
// needs a process of its own), on `home` as its data home, `extra` added to its
// environment, its output and errors merged.
void startLaterRun(QProcess &child, const QString &testClass, const QString &home,
                   const QProcessEnvironment &extra = {});
// A path inside the source tree (`relative` as "tools/relay/server.js").
QString sourcePath(const QString &relative);
// The built client program.
QString clientExecutable();

// The first file of that name below root; empty when there is none.
QString findFile(const QString &root, const QString &name);
// The JSON document in the file; empty when it cannot be read.
QJsonDocument readJson(const QString &path);

} // namespace TestEnvironment
