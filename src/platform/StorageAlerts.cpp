/*
 * Turns storage failures into texts for the user, one per cause until reset() is called. Both
 * entry points build a cause key and a text and pass them to raise(), which logs the text, queues
 * it and emits alerted(); takePending() hands the queue over and empties it.
 */
#include "platform/StorageAlerts.h"

#include "utils/Log.h"

StorageAlerts &StorageAlerts::instance()
{
    return SharedInstance<StorageAlerts>::get();
}

void StorageAlerts::resetInstance()
{
    SharedInstance<StorageAlerts>::reset();
}

void StorageAlerts::settingsUnreadable(const QString &asidePath)
{
    const QString text = asidePath.isEmpty() ? QStringLiteral("存储的设置无法读取，已重新开始")
                                             : QStringLiteral("存储的设置无法读取，原文件已移至: ") + asidePath;
    raise(QStringLiteral("unreadable:") + asidePath, text);
}

void StorageAlerts::saveFailed(const QString &what, const QString &reason)
{
    // One cause is one reason (read-only, disk full, no permission), whatever was saved:
    // the system's own words, which the failure texts put after their last ": ".
    const qsizetype colon = reason.lastIndexOf(QStringLiteral(": "));
    // For "Cannot write: Disk full" the cause is "Disk full", so another save failing the same way
    // adds no alert; the text keeps the whole reason.
    const QString cause = colon < 0 ? reason : reason.mid(colon + 2);
    raise(QStringLiteral("save:") + cause, QStringLiteral("无法保存%1: %2").arg(what, reason));
}

void StorageAlerts::raise(const QString &cause, const QString &text)
{
    if (m_announced.contains(cause))
        return;
    m_announced.insert(cause);
    Log::print(QStringLiteral("⚠️ [存储] ") + text);
    // Queued before the signal, so a slot called directly by alerted() already finds the text in
    // takePending().
    m_pending.append(text);
    Q_EMIT alerted(text);
}

QStringList StorageAlerts::takePending()
{
    QStringList pending;
    pending.swap(m_pending);
    return pending;
}

void StorageAlerts::reset()
{
    m_announced.clear();
    m_pending.clear();
}
