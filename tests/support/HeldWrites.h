#pragma once

#include "models/ChatScreenState.h"

#include <QList>
#include <QPromise>

#include <memory>

// The conversation writes of a chat state, held at will: while holding is set, each
// write waits until the test releases it, then goes to the real conversation store.
// So a test can keep a save under way, whatever the disk's speed, while more sends and
// saves arrive.
class HeldWrites
{
public:
    // Makes backend's conversation writes go through this object, which must outlive it.
    void install(ChatScreenState::Backend &backend);

    void setHolding(bool holding) { m_holding = holding; }
    int held() const { return int(m_held.size()); }
    // The writes asked for so far, held or not.
    int writes() const { return m_writes; }
    // Lets the oldest held write go on; false when none is held.
    bool releaseOne();
    // Stops holding and lets every held write go on.
    void releaseAll();

private:
    bool m_holding = false;
    QList<std::shared_ptr<QPromise<void>>> m_held;
    int m_writes = 0;
};
