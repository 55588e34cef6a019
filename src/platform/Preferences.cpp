#include "platform/Preferences.h"

#include "platform/AppPaths.h"
#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

Preferences &Preferences::instance()
{
    static Preferences preferences;
    return preferences;
}

Preferences::Preferences()
{
    reload();
}

QString Preferences::filePath() const
{
    return AppPaths::dataDir() + QStringLiteral("/preferences.json");
}

void Preferences::reload()
{
    m_values = {};
    QFile file(filePath());
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        Log::print(QStringLiteral("❌ [PREFS] 无法读取偏好设置文件: ") + file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        m_values = document.object();
        return;
    }
    // Keep the unreadable file for inspection; the next write starts a new one.
    const QString aside = filePath() + QStringLiteral(".corrupt-")
        + QString::number(QDateTime::currentMSecsSinceEpoch());
    QFile::rename(filePath(), aside);
    Log::print(QStringLiteral("❌ [PREFS] 偏好设置文件损坏，已移至: ") + aside);
}

namespace {

const QString longTextMarker = QStringLiteral("$file");

} // namespace

QString Preferences::longTextDir() const
{
    return AppPaths::dataDir() + QStringLiteral("/preferences.d");
}

QString Preferences::longTextFileName(const QString &key)
{
    // Keys carry server ids; a hash keeps every key a plain file name.
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex())
        + QStringLiteral(".txt");
}

QString Preferences::longTextFileOf(const QString &key) const
{
    const QJsonValue value = m_values.value(key);
    if (!value.isObject())
        return {};
    return value.toObject().value(longTextMarker).toString();
}

void Preferences::removeLongTextFile(const QString &fileName)
{
    if (!fileName.isEmpty())
        QFile::remove(longTextDir() + u'/' + fileName);
}

std::optional<QString> Preferences::getString(const QString &key) const
{
    const QString longText = longTextFileOf(key);
    if (!longText.isEmpty()) {
        QFile file(longTextDir() + u'/' + longText);
        if (!file.open(QIODevice::ReadOnly)) {
            Log::print(QStringLiteral("❌ [PREFS] 无法读取偏好设置值: ") + key + QStringLiteral(": ") + file.errorString());
            return std::nullopt;
        }
        return QString::fromUtf8(file.readAll());
    }
    const QJsonValue value = m_values.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QStringList> Preferences::getStringList(const QString &key) const
{
    const QJsonValue value = m_values.value(key);
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue &item : value.toArray()) {
        if (item.isString())
            list.append(item.toString());
    }
    return list;
}

std::optional<qint64> Preferences::getInt(const QString &key) const
{
    const QJsonValue value = m_values.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return qint64(value.toDouble());
}

std::optional<bool> Preferences::getBool(const QString &key) const
{
    const QJsonValue value = m_values.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

bool Preferences::containsKey(const QString &key) const
{
    return m_values.contains(key);
}

QStringList Preferences::keys() const
{
    return m_values.keys();
}

bool Preferences::setString(const QString &key, const QString &value)
{
    if (value.size() * 3 < longTextBytes)
        return store(key, value);
    return setUtf8String(key, value.toUtf8());
}

QString Preferences::writeLongTextFile(const QString &directory, const QString &fileName, const QByteArray &utf8)
{
    if (!QDir().mkpath(directory))
        return QStringLiteral("无法创建目录: ") + directory;
    QSaveFile file(directory + u'/' + fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(utf8) != utf8.size() || !file.commit())
        return file.errorString();
    return {};
}

bool Preferences::markLongText(const QString &key, const QString &fileName)
{
    if (longTextFileOf(key) == fileName)
        return true;
    return store(key, QJsonObject{{longTextMarker, fileName}});
}

bool Preferences::setUtf8String(const QString &key, const QByteArray &utf8)
{
    if (utf8.size() < longTextBytes)
        return store(key, QString::fromUtf8(utf8));
    const QString fileName = longTextFileName(key);
    const QString error = writeLongTextFile(longTextDir(), fileName, utf8);
    if (!error.isEmpty()) {
        Log::print(QStringLiteral("❌ [PREFS] 无法保存偏好设置值: ") + key + QStringLiteral(": ") + error);
        return false;
    }
    return markLongText(key, fileName);
}

QCoro::Task<bool> Preferences::setUtf8StringInBackground(QString key, QByteArray utf8)
{
    if (utf8.size() < longTextBytes)
        co_return store(key, QString::fromUtf8(utf8));
    const QString fileName = longTextFileName(key);
    const OffThread<QString> writing =
        offThread([directory = longTextDir(), fileName, utf8]() { return writeLongTextFile(directory, fileName, utf8); });
    const QString error = co_await writing;
    if (!error.isEmpty()) {
        Log::print(QStringLiteral("❌ [PREFS] 无法保存偏好设置值: ") + key + QStringLiteral(": ") + error);
        co_return false;
    }
    co_return markLongText(key, fileName);
}

bool Preferences::setStringList(const QString &key, const QStringList &value)
{
    return store(key, QJsonArray::fromStringList(value));
}

bool Preferences::setInt(const QString &key, qint64 value)
{
    return store(key, double(value));
}

bool Preferences::setBool(const QString &key, bool value)
{
    return store(key, value);
}

bool Preferences::remove(const QString &key)
{
    if (!m_values.contains(key))
        return true;
    const QString longText = longTextFileOf(key);
    QJsonObject next = m_values;
    next.remove(key);
    if (!write(next))
        return false;
    m_values = next;
    removeLongTextFile(longText);
    return true;
}

bool Preferences::store(const QString &key, const QJsonValue &value)
{
    const QString previousLongText = longTextFileOf(key);
    QJsonObject next = m_values;
    next.insert(key, value);
    if (!write(next))
        return false;
    m_values = next;
    if (!previousLongText.isEmpty() && previousLongText != longTextFileOf(key))
        removeLongTextFile(previousLongText);
    return true;
}

bool Preferences::write(const QJsonObject &values)
{
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly)) {
        Log::print(QStringLiteral("❌ [PREFS] 无法写入偏好设置: ") + file.errorString());
        return false;
    }
    file.write(QJsonDocument(values).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        Log::print(QStringLiteral("❌ [PREFS] 无法保存偏好设置: ") + file.errorString());
        return false;
    }
    return true;
}
