#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// The persistent key-value preferences store: one JSON object in preferences.json in
// the application's data directory, written atomically on every change. A file that
// cannot be read is moved aside (never overwritten) and the store starts empty.
// Setters answer false when the change could not be written; the value is then not kept.
//
// Long texts (64 KiB and more, such as the copy of a stored conversation) are kept in a
// file of their own in preferences.d/ beside preferences.json, which holds only a marker
// for them: writing one long text then writes just that file, and writing any other key
// does not rewrite every long text with it. Reading is the same for both kinds.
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
    // The same for a text already encoded as UTF-8 (spares the conversions of a long one).
    bool setUtf8String(const QString &key, const QByteArray &utf8);
    // The same with a long text's file written on the thread pool, so a large copy does
    // not hold up the event loop. Writes of one key must not overlap: the caller keeps
    // them in order (a later write starts once the earlier one has answered).
    QCoro::Task<bool> setUtf8StringInBackground(QString key, QByteArray utf8);
    bool setStringList(const QString &key, const QStringList &value);
    bool setInt(const QString &key, qint64 value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);

    QString filePath() const;

    // Reads the file again (tests point XDG_DATA_HOME elsewhere, then reload).
    void reload();

    static constexpr qsizetype longTextBytes = 64 * 1024;

private:
    Preferences();
    bool store(const QString &key, const QJsonValue &value);
    bool write(const QJsonObject &values);
    QString longTextDir() const;
    static QString longTextFileName(const QString &key);
    // Replaces a long text's file; answers the failure's text, or empty. Any thread.
    static QString writeLongTextFile(const QString &directory, const QString &fileName, const QByteArray &utf8);
    // After its file is written: the marker in preferences.json.
    bool markLongText(const QString &key, const QString &fileName);
    // The file name of a key kept as a long text, or empty.
    QString longTextFileOf(const QString &key) const;
    void removeLongTextFile(const QString &fileName);

    QJsonObject m_values;
};
