#pragma once

#include "platform/ShareOutcome.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class BottomSheet;

// The desktop's share sheet, which the desktop itself lacks: a bottom sheet with what
// can be done with a text or a file here. A text can be copied or mailed; a file's
// path can be copied, its folder opened, or the file attached to a new mail. Mail is
// offered only where the desktop has a mail program ("xdg-email").
//
// shareText and shareFiles complete once the chosen option has run, answering what it
// did (dismissed when the sheet closed without a choice), and throw AppError when the
// option failed.
namespace ShareSheet {

enum class Option { copyText, copyPath, openFolder, email };

// The options, in the sheet's order.
QList<Option> optionsFor(bool sharesFiles, bool mailAvailable);
// The option's label in the current locale.
QString label(Option option);

QCoro::Task<ShareOutcome> shareText(QPointer<QWidget> context, QString text, QString subject);
QCoro::Task<ShareOutcome> shareFiles(QPointer<QWidget> context, QStringList files, QString subject, QString text);

// The sheet as it opened last (tests, screenshots).
BottomSheet *lastSheet();

} // namespace ShareSheet
