#include "platform/Preferences.h"

#include "platform/AppPaths.h"
#include "platform/StorageAlerts.h"
#include "utils/Log.h"
#include "utils/PathJoin.h"
#include "utils/RegularFile.h"
#include "utils/WorkPool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QThreadPool>
#include <QWaitCondition>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString longTextMarker = QStringLiteral("$file");

// The store holds the bearer token: only this user may read it.
constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions openToOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                  | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                  | QFileDevice::WriteOther | QFileDevice::ExeOther;

// One write at a time reaches the disk, whether from the pool or from flush().
QMutex &diskMutex()
{
    static QMutex mutex;
    return mutex;
}

// The value on its own. A text read out of an object still points into that object's
// storage, and the object would have to copy every key at its next change while such
// a value lives elsewhere (in a write under way).
QJsonValue ownValue(const QJsonValue &value)
{
    return value.isString() ? QJsonValue(value.toString()) : value;
}

} // namespace

struct Preferences::WriteInFlight
{
    Job job;
    QMutex mutex;
    QWaitCondition ended;
    bool done = false;
    QString error;
    Changes before;
};

Preferences &Preferences::instance()
{
    static Preferences preferences;
    return preferences;
}

Preferences::Preferences()
{
    reload();
}

Preferences::~Preferences()
{
    flush();
}

QString Preferences::filePath() const
{
    return AppPaths::dataDir() + QStringLiteral("/preferences.json");
}

void Preferences::reload()
{
    flush();
    m_values = {};
    {
        const QMutexLocker lock(&diskMutex());
        m_diskValues = {};
        m_diskText.clear();
        m_diskValuesParsed = true;
    }
    m_pendingLongTexts.clear();
    m_pendingLinks.clear();
    m_obsoleteLongTexts.clear();
    m_changedAt.clear();
    removeStaleTemporaryFiles();
    QFile file(filePath());
    if (!file.exists())
        return;
    // Files written before the store kept them private.
    if (file.permissions() & openToOthers)
        file.setPermissions(ownerOnly);
    QString problem;
    if (!RegularFile::openForReading(file, &problem)) {
        Log::print(QStringLiteral("❌ [PREFS] 无法读取偏好设置文件: ") + filePath() + QStringLiteral(": ") + problem);
        StorageAlerts::instance().settingsUnreadable(QString());
        return;
    }
    QJsonParseError error{};
    const QByteArray text = file.readAll();
    file.close();
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        m_values = document.object();
        const QMutexLocker lock(&diskMutex());
        m_diskText = text;
        m_diskValuesParsed = false;
        return;
    }
    // Keep the unreadable file for inspection; the next write starts a new one.
    const QString aside =
        filePath() + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QFile::rename(filePath(), aside)) {
        Log::print(QStringLiteral("❌ [PREFS] 偏好设置文件损坏，且无法移开"));
        StorageAlerts::instance().settingsUnreadable(QString());
        return;
    }
    QFile::setPermissions(aside, ownerOnly);
    Log::print(QStringLiteral("❌ [PREFS] 偏好设置文件损坏，已移至: ") + aside);
    StorageAlerts::instance().settingsUnreadable(aside);
}

void Preferences::removeStaleTemporaryFiles()
{
    // A write puts a temporary file beside its target and renames it into place; one
    // killed in between leaves the temporary file behind.
    AppPaths::removeStaleSaveFiles(AppPaths::dataDir(), QStringLiteral("preferences.json"));
    AppPaths::removeStaleSaveFiles(longTextDir(), QString());
}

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

QString Preferences::longTextFileOf(const QJsonObject &values, const QString &key)
{
    const QJsonValue value = values.value(key);
    if (!value.isObject())
        return {};
    return value.toObject().value(longTextMarker).toString();
}

std::optional<QString> Preferences::getString(const QString &key) const
{
    const QString longText = longTextFileOf(m_values, key);
    if (!longText.isEmpty()) {
        const auto pending = m_pendingLongTexts.constFind(longText);
        if (pending != m_pendingLongTexts.constEnd())
            return QString::fromUtf8(*pending);
        const auto linked = m_pendingLinks.constFind(longText);
        // The name is read from the preferences file: it names an entry of that directory or nothing.
        QFile file(linked != m_pendingLinks.constEnd() ? linked->path
                                                       : PathJoin::join(longTextDir(), longText).value_or(QString()));
        QString problem;
        if (!RegularFile::openForReading(file, &problem)) {
            Log::print(QStringLiteral("❌ [PREFS] 无法读取偏好设置值: ") + key + QStringLiteral(": ") + problem);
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
        store(key, value);
    else
        setUtf8String(key, value.toUtf8());
    return true;
}

bool Preferences::setUtf8String(const QString &key, const QByteArray &utf8)
{
    if (utf8.size() < longTextBytes) {
        store(key, QString::fromUtf8(utf8));
        return true;
    }
    const QString fileName = longTextFileName(key);
    m_pendingLongTexts.insert(fileName, utf8);
    m_pendingLinks.remove(fileName);
    m_obsoleteLongTexts.removeAll(fileName);
    store(key, QJsonObject{{longTextMarker, fileName}});
    return true;
}

QCoro::Task<bool> Preferences::setUtf8StringInBackground(QString key, QByteArray utf8)
{
    setUtf8String(key, utf8);
    QCoro::Task<bool> writing = written();
    co_return co_await writing;
}

QCoro::Task<bool> Preferences::setLongTextOfFileInBackground(QString key, QString path, qint64 size)
{
    const QString fileName = longTextFileName(key);
    m_pendingLongTexts.remove(fileName);
    m_pendingLinks.insert(fileName, LinkedText{path, size, ++m_linkSerial});
    m_obsoleteLongTexts.removeAll(fileName);
    store(key, QJsonObject{{longTextMarker, fileName}});
    QCoro::Task<bool> writing = written();
    co_return co_await writing;
}

bool Preferences::setStringList(const QString &key, const QStringList &value)
{
    store(key, QJsonArray::fromStringList(value));
    return true;
}

bool Preferences::setInt(const QString &key, qint64 value)
{
    store(key, double(value));
    return true;
}

bool Preferences::setBool(const QString &key, bool value)
{
    store(key, value);
    return true;
}

bool Preferences::remove(const QString &key)
{
    if (!m_values.contains(key))
        return true;
    const QString longText = longTextFileOf(m_values, key);
    m_values.remove(key);
    if (!longText.isEmpty()) {
        m_pendingLongTexts.remove(longText);
        m_pendingLinks.remove(longText);
        m_obsoleteLongTexts.append(longText);
    }
    changed(key);
    return true;
}

void Preferences::store(const QString &key, const QJsonValue &value)
{
    const QString previousLongText = longTextFileOf(m_values, key);
    m_values.insert(key, value);
    if (!previousLongText.isEmpty() && previousLongText != longTextFileOf(m_values, key)) {
        m_pendingLongTexts.remove(previousLongText);
        m_pendingLinks.remove(previousLongText);
        m_obsoleteLongTexts.append(previousLongText);
    }
    changed(key);
}

void Preferences::changed(const QString &key)
{
    m_changedAt.insert(key, ++m_generation);
    scheduleWrite();
}

void Preferences::scheduleWrite()
{
    if (m_writeQueued || m_inFlight)
        return; // the write under way starts the next one when it ends
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        flush();
        return;
    }
    // Queued, so that the changes of one turn of the event loop share a write.
    m_writeQueued = true;
    QMetaObject::invokeMethod(
        application,
        [this]() {
            m_writeQueued = false;
            if (m_inFlight || m_generation <= m_writtenGeneration)
                return;
            startWrite(takeJob());
        },
        Qt::QueuedConnection);
}

Preferences::Job Preferences::takeJob()
{
    Job job;
    job.generation = m_generation;
    job.filePath = filePath();
    job.longTextDir = longTextDir();
    // Every write before this one has ended, so the keys changed since the last one
    // reached the disk (or failed and were undone) are those changed since it was taken.
    job.changes.reserve(m_changedAt.size());
    for (auto changed = m_changedAt.constBegin(); changed != m_changedAt.constEnd(); ++changed) {
        const auto value = m_values.constFind(changed.key());
        if (value == m_values.constEnd())
            job.changes.append({changed.key(), std::nullopt});
        else
            job.changes.append({changed.key(), ownValue(*value)});
    }
    job.longTexts = m_pendingLongTexts;
    job.linkedLongTexts = m_pendingLinks;
    job.obsoleteLongTexts = std::exchange(m_obsoleteLongTexts, {});
    return job;
}

void Preferences::startWrite(Job job)
{
    auto write = std::make_shared<WriteInFlight>();
    write->job = std::move(job);
    m_inFlight = write;
    // The application waits for the pool's work when it goes, so it is still there to
    // take the ending; an ending it drops unread is taken by flush().
    QObject *application = QCoreApplication::instance();
    WorkPool::instance()->start([this, write, application]() {
        Changes before;
        QString error = performWrite(write->job, &before);
        {
            const QMutexLocker lock(&write->mutex);
            write->error = std::move(error);
            write->before = std::move(before);
            write->done = true;
            write->ended.wakeAll();
        }
        QMetaObject::invokeMethod(
            application, [write]() { Preferences::instance().endWrite(write); }, Qt::QueuedConnection);
    });
}

void Preferences::endWrite(const std::shared_ptr<WriteInFlight> &write)
{
    if (m_inFlight != write)
        return; // flush() has ended it already
    m_inFlight.reset();
    QString error;
    Changes before;
    {
        const QMutexLocker lock(&write->mutex);
        error = write->error;
        before = write->before;
    }
    finishWrite(write->job, error, before);
}

namespace {

// Puts a second name of the file at source, which holds the text (size bytes), in place of
// target, as one step (a link made beside the target and renamed over it). False when
// that cannot be done; nothing is left behind then.
bool linkInPlace(const QString &source, const QString &target, qint64 size)
{
    const QByteArray from = QFile::encodeName(source);
    struct stat status
    { };
    if (::lstat(from.constData(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != size)
        return false;
    // Named as QSaveFile names its temporary files, so that one a kill leaves behind is
    // removed at the next start.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix(6, u'0');
    for (QChar &c : suffix)
        c = QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
    const QByteArray temporary = QFile::encodeName(target + u'.' + suffix);
    if (::link(from.constData(), temporary.constData()) != 0)
        return false;
    // The same file: still the one that held the text when it was linked.
    struct stat linked
    { };
    if (::stat(temporary.constData(), &linked) != 0 || linked.st_ino != status.st_ino || linked.st_size != size
        || ::chmod(temporary.constData(), S_IRUSR | S_IWUSR) != 0
        || ::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// The long texts of a write, each in its own file.
template <typename Job>
QString writeLongTexts(const Job &job)
{
    if ((!job.longTexts.isEmpty() || !job.linkedLongTexts.isEmpty()) && !QDir().mkpath(job.longTextDir))
        return QStringLiteral("无法创建目录: ") + job.longTextDir;
    for (auto linked = job.linkedLongTexts.constBegin(); linked != job.linkedLongTexts.constEnd(); ++linked) {
        const QString path = job.longTextDir + u'/' + linked.key();
        if (linkInPlace(linked->path, path, linked->size))
            continue;
        // No link (another file system, say): a copy of the text.
        QFile source(linked->path);
        if (!source.open(QIODevice::ReadOnly))
            return source.errorString();
        const QByteArray text = source.readAll();
        if (text.size() != linked->size)
            return QStringLiteral("文件已改变: ") + linked->path;
        QSaveFile file(path);
        if (!AppPaths::dropSymbolicLink(path) || !file.open(QIODevice::WriteOnly))
            return file.errorString();
        file.setPermissions(ownerOnly);
        if (file.write(text) != text.size() || !file.commit())
            return file.errorString();
    }
    for (auto text = job.longTexts.constBegin(); text != job.longTexts.constEnd(); ++text) {
        const QString path = job.longTextDir + u'/' + text.key();
        QSaveFile file(path);
        if (!AppPaths::dropSymbolicLink(path) || !file.open(QIODevice::WriteOnly))
            return file.errorString();
        file.setPermissions(ownerOnly);
        if (file.write(text.value()) != text.value().size() || !file.commit())
            return file.errorString();
    }
    return {};
}

} // namespace

QString Preferences::performWrite(const Job &job, Changes *before)
{
    const QMutexLocker lock(&diskMutex());
    if (!m_diskValuesParsed) {
        m_diskValues = QJsonDocument::fromJson(std::exchange(m_diskText, {})).object();
        m_diskValuesParsed = true;
    }
    Changes previous;
    previous.reserve(job.changes.size());
    // A long text written again under its key leaves the key's marker as it is: then
    // only its own file is written, not preferences.json.
    bool valuesChanged = false;
    for (const auto &[key, value] : job.changes) {
        const auto found = m_diskValues.constFind(key);
        if (found == m_diskValues.constEnd())
            previous.append({key, std::nullopt});
        else
            previous.append({key, ownValue(*found)});
        valuesChanged = valuesChanged || found == m_diskValues.constEnd() || !value || *found != *value;
        if (value)
            m_diskValues.insert(key, *value);
        else
            m_diskValues.remove(key);
    }
    const bool onlyLongTexts = !valuesChanged && job.obsoleteLongTexts.isEmpty() && QFileInfo::exists(job.filePath);
    const QString error = onlyLongTexts ? writeLongTexts(job) : writeFiles(job, m_diskValues);
    if (!error.isEmpty()) {
        // The file still holds what it held.
        for (const auto &[key, value] : std::as_const(previous)) {
            if (value)
                m_diskValues.insert(key, *value);
            else
                m_diskValues.remove(key);
        }
        *before = std::move(previous);
    }
    return error;
}

QString Preferences::writeFiles(const Job &job, const QJsonObject &values)
{
    if (QString error = writeLongTexts(job); !error.isEmpty())
        return error;
    QSaveFile file(job.filePath);
    // A save replaces a link in its place rather than writing where it points.
    if (!AppPaths::dropSymbolicLink(job.filePath) || !file.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入偏好设置: ") + file.errorString();
    file.setPermissions(ownerOnly);
    file.write(QJsonDocument(values).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return QStringLiteral("无法保存偏好设置: ") + file.errorString();
    for (const QString &obsolete : job.obsoleteLongTexts) {
        const std::optional<QString> path = PathJoin::join(job.longTextDir, obsolete);
        if (path && !job.longTexts.contains(obsolete))
            QFile::remove(*path);
    }
    return {};
}

void Preferences::finishWrite(const Job &job, const QString &error, const Changes &before)
{
    if (job.generation <= m_writtenGeneration) {
        // A later write (flush) has already put more on disk; what came after that
        // still needs its own.
        if (m_generation > m_writtenGeneration)
            scheduleWrite();
        return;
    }
    m_writtenGeneration = job.generation;
    m_lastWriteOk = error.isEmpty();
    if (m_lastWriteOk) {
        for (const Change &change : job.changes) {
            if (m_changedAt.value(change.first) <= job.generation)
                m_changedAt.remove(change.first);
        }
        for (auto text = job.longTexts.constBegin(); text != job.longTexts.constEnd(); ++text) {
            const auto pending = m_pendingLongTexts.constFind(text.key());
            if (pending != m_pendingLongTexts.constEnd() && pending->isSharedWith(text.value()))
                m_pendingLongTexts.remove(text.key());
        }
        for (auto linked = job.linkedLongTexts.constBegin(); linked != job.linkedLongTexts.constEnd(); ++linked) {
            const auto pending = m_pendingLinks.constFind(linked.key());
            if (pending != m_pendingLinks.constEnd() && pending->serial == linked->serial)
                m_pendingLinks.remove(linked.key());
        }
    } else {
        Log::print(QStringLiteral("❌ [PREFS] ") + error);
        StorageAlerts::instance().saveFailed(QStringLiteral("设置"), error);
        // What this write carried is not kept, as a refused change would not be; a
        // key changed again since stays for the next write.
        for (const auto &[key, onDisk] : before) {
            const auto at = m_changedAt.constFind(key);
            if (at == m_changedAt.constEnd() || *at > job.generation)
                continue;
            m_changedAt.remove(key);
            const QString pendingText = longTextFileOf(m_values, key);
            if (onDisk)
                m_values.insert(key, *onDisk);
            else
                m_values.remove(key);
            if (!pendingText.isEmpty() && pendingText != longTextFileOf(m_values, key)) {
                m_pendingLongTexts.remove(pendingText);
                m_pendingLinks.remove(pendingText);
            }
        }
    }
    QList<Waiter> done;
    for (qsizetype i = 0; i < m_waiters.size();) {
        if (m_waiters.at(i).generation <= job.generation) {
            done.append(m_waiters.takeAt(i));
        } else {
            ++i;
        }
    }
    if (m_generation > m_writtenGeneration)
        scheduleWrite();
    for (const Waiter &waiter : done) {
        *waiter.result = m_lastWriteOk;
        waiter.handle.resume();
    }
}

QCoro::Task<bool> Preferences::written()
{
    const quint64 target = m_generation;
    if (target <= m_writtenGeneration)
        co_return bool(m_lastWriteOk);
    WriteAwaiter waiting{this, target};
    co_return co_await waiting;
}

void Preferences::flush()
{
    if (const std::shared_ptr<WriteInFlight> write = m_inFlight) {
        {
            QMutexLocker lock(&write->mutex);
            while (!write->done)
                write->ended.wait(&write->mutex);
        }
        endWrite(write);
    }
    if (m_generation <= m_writtenGeneration)
        return;
    const Job job = takeJob();
    Changes before;
    const QString error = performWrite(job, &before);
    finishWrite(job, error, before);
}
