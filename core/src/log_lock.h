// The lock that the process log takes on its file around each record: a
// test seam, private to the core library and reached only by its tests (the
// library does not export this directory).
//
// A test swaps the call in to make the lock fail as it does on a file system
// without locks (ENOLCK: an NFS mount whose lock service does not answer),
// or to see when it is taken. It returns what fcntl(2) returns and sets
// errno. The default is the system's own; production code never changes it.
// Not thread-safe: set it only while no other thread writes to the log.
#pragma once

namespace vand_log {

// fcntl(2) F_SETLK of the whole file open on the log's descriptor, without
// waiting: `type` F_WRLCK to take the lock, F_UNLCK to give it back.
using LockCall = int (*)(int fd, short type);

// Makes the log use `call` from now on; nullptr brings back fcntl(2).
void SetLockCall(LockCall call);

// How long the records of one opened log wait for its lock in all, in
// milliseconds; then they are written without it (see log.cpp).
inline constexpr long kLockWaitMs = 500;

// How many records a Batch writes under one lock before it gives the lock
// back, so that other processes get their turn (vand/log.h).
inline constexpr int kBatchRecords = 64;

}  // namespace vand_log
