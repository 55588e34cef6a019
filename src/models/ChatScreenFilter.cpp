// The chat screen's message filter: the list shown while a filter is active, kept in
// step with every change of the conversation (new and removed messages, status and
// transfer progress), not only with whole-list rebuilds.

#include "models/ChatScreenState.h"

#include "services/MessageKeys.h"
#include "utils/IdText.h"

namespace {

qsizetype indexById(const ChatMessageList &list, const QString &id)
{
    if (id.isEmpty())
        return -1;
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (idText(list.at(i).value(MessageKeys::id)) == id)
            return i;
    }
    return -1;
}

ChatMessageList matching(const ChatMessageList &records, const MessageFilter &filter)
{
    ChatMessageList result;
    for (const ChatMessageRecord &record : records) {
        if (filter.matchesMessage(record))
            result.append(record);
    }
    return result;
}

} // namespace

const ChatMessageList &ChatScreenState::displayMessages() const
{
    return currentFilter().hasActiveFilters() ? m_filteredMessages : m_chat->messages();
}

const RecordIdTable *ChatScreenState::displayIds() const
{
    return currentFilter().hasActiveFilters() ? nullptr : &m_chat->idTable();
}

MessageFilter ChatScreenState::currentFilter() const
{
    if (!m_filterParams || m_filterParams->isEmpty())
        return {};
    return MessageFilter::fromParams(*m_filterParams);
}

void ChatScreenState::setFilterParams(std::optional<MessageFilterParams> params)
{
    if (params && params->isEmpty())
        params.reset();
    const MessageFilter before = currentFilter();
    m_filterParams = std::move(params);
    if (currentFilter() != before)
        applyMessageFilter();
}

void ChatScreenState::applyMessageFilter(std::optional<MessageFilter> filter)
{
    const MessageFilter applied = filter ? *filter : currentFilter();
    m_filteredMessages = applied.hasActiveFilters() ? matching(m_chat->messages(), applied) : m_chat->messages();
    Q_EMIT displayReset();
}

void ChatScreenState::onFilterChanged(const MessageFilter &filter)
{
    // Held at once, as the home screen will hand it back: the confirm's close that follows
    // hands over what is held, and must not bring the previous filter back.
    m_filterParams = filter.toParams();
    Q_EMIT filterChanged(*m_filterParams);
    applyMessageFilter(filter);
}

void ChatScreenState::onFilterPanelClose()
{
    if (m_filterParams)
        Q_EMIT filterChanged(*m_filterParams);
    Q_EMIT filterPanelCloseRequested();
}

void ChatScreenState::followConversationInFilteredView()
{
    connect(this, &ChatScreenState::messagesReset, this, [this]() {
        const MessageFilter filter = currentFilter();
        if (filter.hasActiveFilters())
            m_filteredMessages = matching(m_chat->messages(), filter);
        Q_EMIT displayReset();
    });
    connect(this, &ChatScreenState::messagesAppended, this, [this](const ChatMessageList &records) {
        const MessageFilter filter = currentFilter();
        if (!filter.hasActiveFilters()) {
            Q_EMIT displayAppended(records);
            return;
        }
        // Appended records are the newest: those that pass go to the end in order.
        const ChatMessageList passing = matching(records, filter);
        if (passing.isEmpty())
            return;
        m_filteredMessages.append(passing);
        Q_EMIT displayAppended(passing);
    });
    connect(this, &ChatScreenState::messageChanged, this, [this](const QString &id, const ChatMessageRecord &record) {
        forgetPreviewLookups(record);
        const MessageFilter filter = currentFilter();
        if (!filter.hasActiveFilters()) {
            Q_EMIT displayChanged(id, record);
            return;
        }
        const qsizetype shown = indexById(m_filteredMessages, id);
        const bool passes = filter.matchesMessage(record);
        if (shown >= 0 && passes) {
            m_filteredMessages[shown] = record;
            Q_EMIT displayChanged(id, record);
        } else if (shown >= 0) {
            m_filteredMessages.removeAt(shown);
            Q_EMIT displayRemoved(id);
        } else if (passes) {
            // A record that now passes takes its place in conversation order.
            m_filteredMessages = matching(m_chat->messages(), filter);
            Q_EMIT displayReset();
        }
    });
    connect(this, &ChatScreenState::messageRemoved, this, [this](const QString &id) {
        if (!currentFilter().hasActiveFilters()) {
            Q_EMIT displayRemoved(id);
            return;
        }
        const qsizetype shown = indexById(m_filteredMessages, id);
        if (shown < 0)
            return;
        m_filteredMessages.removeAt(shown);
        Q_EMIT displayRemoved(id);
    });
}
