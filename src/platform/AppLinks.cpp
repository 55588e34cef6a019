#include "platform/AppLinks.h"

#include <QMetaObject>

AppLinks &AppLinks::instance()
{
    return SharedInstance<AppLinks>::get();
}

void AppLinks::resetInstance()
{
    SharedInstance<AppLinks>::reset();
}

void AppLinks::deliver(const QUrl &link)
{
    // Queued, so a link handed over in the middle of a socket read reaches its
    // listeners from the event loop, like every other stream of the program.
    QMetaObject::invokeMethod(
        this, [this, link]() { Q_EMIT linkReceived(link); }, Qt::QueuedConnection);
}

bool AppLinks::isAppLink(const QString &argument)
{
    return argument.startsWith(QLatin1String("velmora:"), Qt::CaseInsensitive);
}
