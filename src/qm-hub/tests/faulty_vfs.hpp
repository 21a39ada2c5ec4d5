#pragma once
// A SQLite VFS for tests that passes every call to the system's own VFS and fails chosen reads,
// writes and syncs on command, as a full or failing disk would. Installed, it becomes the default
// VFS of the process, so the store and the audit log open through it unchanged; files that no
// fault names see no difference.

#include <cstdint>
#include <string>

namespace qm::hub::testing {

enum class DiskOp { read, write, sync };

enum class DiskFault {
  no_space,  // ENOSPC: a write answers SQLITE_FULL (other operations answer as for io)
  io,        // EIO: SQLITE_IOERR_READ, SQLITE_IOERR_WRITE or SQLITE_IOERR_FSYNC
};

class FaultyDisk {
 public:
  // Fails every call until heal().
  static constexpr int kUntilHealed = -1;

  // Installs the VFS once per process and makes it the default; later calls return the same one.
  static FaultyDisk& install();

  // Fails `times` calls of `op` on the files whose path starts with `path` (the database and its
  // -wal and -journal files), after letting `skip` such calls through. Replaces any earlier fault
  // of the same op.
  void fail(DiskOp op, const std::string& path, DiskFault fault = DiskFault::io, int times = 1, int skip = 0);
  // The disk recovers: no call fails any more.
  void heal();
  // How many calls of `op` were failed since install.
  int64_t failed(DiskOp op) const;
  // How many calls of `op` on files under `path` went through or failed since install.
  int64_t calls(DiskOp op, const std::string& path) const;
};

}  // namespace qm::hub::testing
