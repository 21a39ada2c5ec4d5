/*
 * A SQLite VFS that wraps the process's default VFS and fails chosen reads, writes and syncs on
 * command. x_open opens the real file in the bytes just past its own File record and puts kMethods
 * in front; the read, write and sync methods first ask decide() whether to answer an error instead
 * of passing the call on. decide() works on one process-wide State under one mutex: at most one
 * Plan per operation plus counters of calls and failures, which FaultyDisk::fail, heal, failed and
 * calls edit or read. install() must run first, since it sets real_vfs and registers this VFS as
 * the default; every other method forwards to the real VFS unchanged.
 */
#include "faulty_vfs.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace qm::hub::testing {

namespace {

// A pending fault for one operation: files whose path starts with path fail after skip calls have
// passed, times calls in all, after which decide() drops the plan.
struct Plan {
  std::string path;
  DiskFault fault = DiskFault::io;
  int times = 0;  // FaultyDisk::kUntilHealed for ever
  int skip = 0;
};

struct State {
  std::mutex mu;
  // Indexed by index(DiskOp), one slot per operation, so a new fail() for the same operation
  // replaces the old plan.
  std::array<std::optional<Plan>, 3> plans;
  // Total failures per operation since install; heal() does not reset them.
  std::array<int64_t, 3> failed{};
  // Calls per file name and operation, counted whether they passed or failed; never cleared, so
  // counts keep growing across tests in one process.
  std::map<std::string, std::array<int64_t, 3>> calls;  // by file path
};

// A function-local static: built on first use and shared by every thread and test in the process.
State& state() {
  static State s;
  return s;
}

// Relies on the DiskOp enumerators being 0, 1 and 2 in declaration order, matching the three-slot
// arrays in State.
size_t index(DiskOp op) { return static_cast<size_t>(op); }

// Only a write tells the two faults apart: write with no_space gives SQLITE_FULL, while a read
// with no_space still gives SQLITE_IOERR_READ.
int error_code(DiskOp op, DiskFault fault) {
  switch (op) {
    case DiskOp::read:
      return SQLITE_IOERR_READ;
    case DiskOp::write:
      return fault == DiskFault::no_space ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    case DiskOp::sync:
      return SQLITE_IOERR_FSYNC;
  }
  // Reached only for a DiskOp outside the three enumerators.
  return SQLITE_IOERR;
}

// SQLITE_OK to let the call through, else the code to answer instead.
int decide(DiskOp op, const std::string& path) {
  // An empty name comes from path_of() for a file opened without a name; such calls are neither
  // counted nor failed.
  if (path.empty()) return SQLITE_OK;  // SQLite's own temporary files
  State& s = state();
  std::lock_guard lock(s.mu);
  // Counted before the plan is checked, so calls() includes calls that fail and calls on files no
  // plan names.
  ++s.calls[path][index(op)];
  auto& plan = s.plans[index(op)];
  // A prefix match, so a plan on the database path also catches its -wal and -journal files.
  if (!plan || !path.starts_with(plan->path)) return SQLITE_OK;
  // Example: times 2 and skip 1 let the first matching call through, fail the next two, and then
  // drop the plan.
  if (plan->skip > 0) {
    --plan->skip;
    return SQLITE_OK;
  }
  const int code = error_code(op, plan->fault);
  ++s.failed[index(op)];
  // kUntilHealed is never counted down, so that plan stays until heal() or a new fail() replaces
  // it.
  if (plan->times != FaultyDisk::kUntilHealed && --plan->times <= 0) plan.reset();
  return code;
}

// Our file comes first; the real VFS's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  char* path;  // owned; null for temporary files
};

// Set by install() to the default VFS found before this one was registered; every forwarding
// function calls through it.
sqlite3_vfs* real_vfs = nullptr;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
// A null path, a file opened without a name, becomes the empty string that decide() lets through.
std::string path_of(sqlite3_file* f) {
  const char* p = reinterpret_cast<File*>(f)->path;
  return p ? p : "";
}

// Closes the real file only when its open set methods, then frees the copied name; the real
// close's result is what SQLite gets.
int x_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<File*>(f);
  int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  std::free(file->path);
  file->path = nullptr;
  return rc;
}

// On a fault the code returns before the real read, so the buffer is left as it was and the file
// is not touched.
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = decide(DiskOp::read, path_of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}

// A failed write never reaches the real file, so the data on disk stays as before the call.
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = decide(DiskOp::write, path_of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}

int x_sync(sqlite3_file* f, int flags) {
  if (int rc = decide(DiskOp::sync, path_of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}

// Truncation, size, locking, file control and the shared-memory calls always pass through and are
// never failed.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
// Memory-mapped reads would pass by xRead; the store does not turn them on, and this VFS refuses
// them so that a read fault cannot be dodged.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  // Answering SQLITE_OK with a null pointer tells SQLite no mapping is available, so it reads
  // through xRead instead.
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  // Calls the real xUnfetch only when the real method table is new enough to have one.
  return real(f)->pMethods->iVersion >= 3 ? real(f)->pMethods->xUnfetch(real(f), offset, p) : SQLITE_OK;
}

// Version 3, so SQLite looks for the shared-memory methods and for xFetch and xUnfetch in this
// table.
const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = x_close,
    .xRead = x_read,
    .xWrite = x_write,
    .xTruncate = x_truncate,
    .xSync = x_sync,
    .xFileSize = x_file_size,
    .xLock = x_lock,
    .xUnlock = x_unlock,
    .xCheckReservedLock = x_check_reserved_lock,
    .xFileControl = x_file_control,
    .xSectorSize = x_sector_size,
    .xDeviceCharacteristics = x_device_characteristics,
    .xShmMap = x_shm_map,
    .xShmLock = x_shm_lock,
    .xShmBarrier = x_shm_barrier,
    .xShmUnmap = x_shm_unmap,
    .xFetch = x_fetch,
    .xUnfetch = x_unfetch,
};

// SQLite gives this function a block of szOsFile bytes; it is zeroed so that path and the method
// pointers start null.
int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  std::memset(file, 0, sizeof(File));
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Name, flags and out_flags go to the real VFS untouched, so the file opens exactly as it would
  // without this wrapper.
  int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose open failed only when its methods are set.
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    return rc;
  }
  // Copies the name because SQLite's pointer is not owned here; it stays null for nameless files,
  // and x_close frees it.
  if (name) file->path = strdup(name);
  // Set only after a successful open, so a failed open never reaches x_close.
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The VFS-level calls all go straight to the real VFS; only file methods are wrapped.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return real_vfs->xAccess(real_vfs, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) { return real_vfs->xDlSym(real_vfs, handle, name); }
void x_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

// szOsFile is the File record plus the real VFS's file size, so both live in one allocation; the
// name is what sqlite3_vfs_find can look up.
sqlite3_vfs make_vfs() {
  sqlite3_vfs v{};
  // Version 2 is needed for SQLite to read xCurrentTimeInt64.
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
  v.mxPathname = real_vfs->mxPathname;
  v.zName = "qm-faulty-disk";
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_get_last_error;
  v.xCurrentTimeInt64 = x_current_time_int64;
  return v;
}

}  // namespace

FaultyDisk& FaultyDisk::install() {
  // The returned object holds no data of its own; all state lives in state().
  static FaultyDisk disk;
  // The lambda runs once per process, under C++'s thread-safe static initialisation, however many
  // times install() is called.
  static const bool installed = [] {
    sqlite3_initialize();
    // The default must be looked up before registering, which replaces it, otherwise real_vfs
    // would point at this VFS.
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) std::abort();
    // Static so the pointer given to SQLite stays valid for the life of the process.
    static sqlite3_vfs vfs = make_vfs();
    // The 1 makes this VFS the default, so later opens that name no VFS use it.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) std::abort();
    return true;
  }();
  (void)installed;
  return disk;
}

void FaultyDisk::fail(DiskOp op, const std::string& path, DiskFault fault, int times, int skip) {
  // SQLite names files by their path with every link resolved.
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and keeps the rest as written; if
  // it fails the path is used as given.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  State& s = state();
  std::lock_guard lock(s.mu);
  // Replaces any plan for this operation; the failure counters keep counting.
  s.plans[index(op)] = Plan{ec ? path : resolved.string(), fault, times, skip};
}

// Clears plans only; the counters of calls and failures keep their totals.
void FaultyDisk::heal() {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto& p : s.plans) p.reset();
}

// The total over every file since install, not only the current plan's path.
int64_t FaultyDisk::failed(DiskOp op) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.failed[index(op)];
}

// Sums every file name starting with path; the prefix is compared as given, without the link
// resolution fail() applies.
int64_t FaultyDisk::calls(DiskOp op, const std::string& path) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  int64_t n = 0;
  for (const auto& [name, counts] : s.calls)
    if (name.starts_with(path)) n += counts[index(op)];
  return n;
}

}  // namespace qm::hub::testing
