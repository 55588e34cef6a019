#pragma once

class QThreadPool;

// The threads our own work runs on: encoding, writing and repairing conversations,
// decoding large replies, freeing large lists aside. It is not Qt's global pool on
// purpose: Qt paints large fills in pieces on that one and waits for them, so a paint
// would queue behind a long job of ours and hold the window for as long. When the
// application object goes, it waits for what is still under way here, as Qt does for
// its own pool.
namespace WorkPool {

QThreadPool *instance();

} // namespace WorkPool
