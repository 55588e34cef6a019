#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// How one host name look-up ended.
enum class HostLookupResult {
    Resolved, // at least one address
    Empty,    // the name exists but gave no address
    Failed,   // the look-up failed or ran out of time
};

// The one way a host name is looked up with a time limit (the network checks of the
// connection manager and of the network probe): the system resolver with a deadline on
// the clock in force, unless a test put a resolver of its own in its place.
namespace HostLookup {

QCoro::Task<HostLookupResult> lookUp(QString host, int limitMs);

// Tests replace the look-up (an empty function restores the system resolver).
using Resolver = std::function<QCoro::Task<HostLookupResult>(QString host, int limitMs)>;
void setResolver(Resolver resolver);

} // namespace HostLookup
