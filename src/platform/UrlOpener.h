#pragma once

#include "utils/UrlUtils.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

class LinkLauncher;

// Opening web addresses found in messages: in the service's own application where one
// is installed (utils/UrlUtils.h knows the services), otherwise in the browser.
namespace UrlOpener {

// The service's application, through its deep link and then its bare scheme, each
// only when the launcher says something handles it.
QCoro::Task<bool> launchAppLink(QUrl parsed, AppLinkInfo info, LinkLauncher &launcher);

// True when an application or the browser was opened; never throws.
QCoro::Task<bool> openUrl(QString address, LinkLauncher &launcher);
QCoro::Task<bool> openUrl(QString address); // through LinkLauncher::instance()

} // namespace UrlOpener
