/*
 * Records the first root constructed as the program's root, makes entries on look-up and tears
 * them down in reverse order.
 */
#include "models/AppRoot.h"

namespace {

AppRoot *&currentRoot()
{
    static AppRoot *root = nullptr;
    return root;
}

} // namespace

AppRoot::AppRoot(QObject *parent) : QObject(parent)
{
    if (!currentRoot())
        currentRoot() = this;
}

AppRoot::~AppRoot()
{
    if (currentRoot() == this)
        currentRoot() = nullptr;
    // The notifiers go before the root's own state, latest made first.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        // Skips entries never looked up, already deleted or not parented here, such as the
        // SystemShareService instance.
        if (!it->object || it->object->parent() != this)
            continue;
        if (it->dispose)
            it->dispose(it->object.data());
        delete it->object.data();
    }
}

AppRoot *AppRoot::instance()
{
    return currentRoot();
}

bool AppRoot::provides(const std::type_index &type) const
{
    for (const Entry &item : m_entries) {
        if (item.type == type)
            return true;
    }
    return false;
}

QObject *AppRoot::entry(const std::type_index &type)
{
    for (Entry &item : m_entries) {
        if (item.type != type)
            continue;
        // The QPointer turns null if the object is deleted elsewhere, so the next look-up makes it
        // again.
        if (!item.object)
            item.object = item.make(this);
        return item.object;
    }
    return nullptr;
}
