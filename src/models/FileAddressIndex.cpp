/*
 * Builds the map from complete file address to record ids on the first question and answers from
 * it until invalidate() drops it; until then, the records passed in are not read again.
 */
#include "models/FileAddressIndex.h"

#include "config/AppSettings.h"
#include "services/MessageKeys.h"

QStringList FileAddressIndex::idsFor(const ChatMessageList &records, const QString &address) const
{
    if (!m_ids) {
        QHash<QString, QStringList> ids;
        const AppSettings &settings = AppSettings::instance();
        for (const ChatMessageRecord &record : records) {
            if (!hasValue(record, MessageKeys::fileUrl))
                continue;
            const QString id = record.idText();
            if (!id.isEmpty())
                ids[settings.completeFileUrl(record.value(MessageKeys::fileUrl).toString())].append(id);
        }
        m_ids = std::move(ids);
    }
    return m_ids->value(address);
}
