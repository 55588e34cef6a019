#pragma once

#include "models/ChatScreenState.h"

#include <QObject>
#include <QPointer>

// A part of the chat screen that works through the screen's ChatScreenState (the
// attachment options, the message actions): it counts as shown while that state is, and
// its notices reach the screen only then.
class ChatScreenPart : public QObject
{
    Q_OBJECT
public:
    explicit ChatScreenPart(ChatScreenState *state, QObject *parent = nullptr) : QObject(parent), m_state(state) { }

Q_SIGNALS:
    void notice(const ChatNotice &notice);

protected:
    bool isShown() const { return m_state && m_state->isShown(); }
    void showNotice(const ChatNotice &notice)
    {
        if (isShown())
            Q_EMIT this->notice(notice);
    }

    QPointer<ChatScreenState> m_state;
};
