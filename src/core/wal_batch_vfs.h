// A thin VFS over SQLite's own that writes each transaction's WAL frames in
// one system call. SQLite writes a frame as two writes (its 24-byte header,
// then the page), so a posting that changes 60 pages makes 120 writes; this
// layer gathers the contiguous frames of a transaction and writes them when
// the commit frame's page has arrived, before SQLite publishes the
// transaction to readers. A read, sync, truncate, size query or file control
// on the WAL writes what is gathered first. Database and journal files pass
// straight through. Durability is SQLite's: nothing is acknowledged to a
// reader or a caller before its frames were handed to the operating system.
#pragma once

namespace mirvel {

// Registers the VFS once (not as the default) and returns its name, or
// nullptr when SQLite's default VFS cannot be wrapped (then connections use
// the default).
const char* wal_batch_vfs_name();

} // namespace mirvel
