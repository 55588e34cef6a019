#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The persistent key-value preferences store: one JSON object in preferences.json in
// the application's data directory, written atomically on every change. A file that
// cannot be read is moved aside (never overwritten) and the store starts empty.
// Setters answer false when the change could not be written; the value is then not kept.
class Preferences
{
public:
    static Preferences &instance();

    std::optional<QString> getString(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    bool containsKey(const QString &key) const;
    QStringList keys() const;

    bool setString(const QString &key, const QString &value);
    bool setStringList(const QString &key, const QStringList &value);
    bool setInt(const QString &key, qint64 value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);

    QString filePath() const;

    // Reads the file again (tests point XDG_DATA_HOME elsewhere, then reload).
    void reload();

private:
    Preferences();
    bool store(const QString &key, const QJsonValue &value);
    bool write(const QJsonObject &values);

    QJsonObject m_values;
};
