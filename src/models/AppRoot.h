#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <typeindex>
#include <vector>

// The root of shared state above the application object. Its entries, in root order:
// AuthProvider (a new notifier), GroupProvider (a new notifier whose initialisation is
// started at once) and the SystemShareService single instance. The entry registers how
// each is made; an entry is made on its first look-up and lives as long as the root,
// which disposes (those with a dispose(): the login notifier closes the socket with a
// disconnect packet to the server) and deletes the notifiers it made (they are its children) when
// it is torn down, at exit.
// Every other single instance is reached through its own static instance.
class AppRoot : public QObject
{
    Q_OBJECT
public:
    explicit AppRoot(QObject *parent = nullptr);
    ~AppRoot() override;

    // The program's root; null before the entry has made it and after it is gone.
    static AppRoot *instance();

    // How the entry of type T is made; the root is the parent to give a notifier.
    template <typename T>
    void provide(std::function<T *(AppRoot *root)> make)
    {
        static_assert(std::is_base_of_v<QObject, T>, "root entries are QObjects");
        std::function<void(QObject *)> dispose;
        if constexpr (requires(T & notifier) { notifier.dispose(); })
            dispose = [](QObject *object) { static_cast<T *>(object)->dispose(); };
        m_entries.push_back({std::type_index(typeid(T)),
                             [make = std::move(make)](AppRoot *root) -> QObject * { return make(root); }, nullptr,
                             std::move(dispose)});
    }

    // The entry of type T, made on first look-up; null when nothing provides it.
    template <typename T>
    T *find()
    {
        return static_cast<T *>(entry(std::type_index(typeid(T))));
    }

    bool provides(const std::type_index &type) const;

private:
    struct Entry
    {
        std::type_index type;
        std::function<QObject *(AppRoot *)> make;
        QPointer<QObject> object;
        std::function<void(QObject *)> dispose; // for notifiers that have a dispose()
    };

    QObject *entry(const std::type_index &type);

    std::vector<Entry> m_entries;
};
