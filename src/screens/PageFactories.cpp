/*
 * Keeps one table for the whole process from page name to factory function, where a later set()
 * under the same name replaces the earlier one.
 */
#include "screens/PageFactories.h"

#include <QHash>

namespace {

QHash<QString, PageFactories::Factory> &registry()
{
    static QHash<QString, PageFactories::Factory> factories;
    return factories;
}

} // namespace

namespace PageFactories {

void set(const QString &name, Factory factory)
{
    registry().insert(name, factory);
}

bool has(const QString &name)
{
    // An unknown name yields an empty Factory, so a name registered with an empty function also
    // counts as not provided.
    return static_cast<bool>(registry().value(name));
}

QWidget *create(const QString &name, const QJsonObject &arguments)
{
    const Factory factory = registry().value(name);
    return factory ? factory(arguments) : nullptr;
}

} // namespace PageFactories
