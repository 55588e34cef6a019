#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// Hands a message to the desktop's mail program through "xdg-email", which opens a
// new mail with the subject, the body and the attached files for the user to send.
namespace MailComposer {

// Whether the desktop has the program at all.
bool isAvailable();
// The program's arguments: "--utf8" (so the texts need not match the locale's
// encoding), then "--subject", "--body" (each only when not empty) and one "--attach"
// per file, each value its own argument, never joined into a shell line.
QStringList arguments(const QString &subject, const QString &body, const QStringList &attachments);
// Runs the program and waits for it; throws AppError when it cannot be started or
// reports a failure.
QCoro::Task<> compose(QString subject, QString body, QStringList attachments);

// The program, by name on PATH or by path; tests point it at a fake one. An empty
// name restores "xdg-email".
void setProgram(const QString &program);

} // namespace MailComposer
