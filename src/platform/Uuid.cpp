/*
 * Makes lower-case UUID text without braces through QUuid, either random or from a name, where
 * equal names give equal results.
 */
#include "platform/Uuid.h"

#include <QUuid>

namespace Uuid {

QString random()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QString nameBasedInOidNamespace(const QString &name)
{
    static const QUuid oidNamespace(QStringLiteral("6ba7b812-9dad-11d1-80b4-00c04fd430c8"));
    return QUuid::createUuidV5(oidNamespace, name.toUtf8()).toString(QUuid::WithoutBraces).toLower();
}

} // namespace Uuid
