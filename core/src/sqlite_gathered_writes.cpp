// SQLite writes its write-ahead log one frame at a time, each frame as two system calls (its 24-byte header,
// then the page), and a checkpoint copies the log's pages into the database one call per page. A room's
// record is a few hundred KB, so one save made hundreds of calls, and on a virtual machine the calls cost
// more than the bytes. This layer keeps a file's consecutive writes in memory and hands them to the file in
// one call.
//
// What another connection may read is never held back:
// - A log's reader reads frames only up to the last commit frame its index names, and SQLite writes that
//   index only after the frames. A log's held bytes go to the file when the page of a commit frame has been
//   written (the frame's header carries the database's size, which other frames leave zero).
// - A database keeping a log is written by checkpoints, which SQLite announces as done (a file control) and
//   then syncs before its shared-memory index lets readers read the copied pages from the database; the held
//   bytes also go before any other call on the shared memory and before any lock changes. A database without
//   a log is not gathered.
// - Both hand their bytes over before any read, sync, size query, truncation, file control or close, before
//   a write that does not follow on, and before the held bytes would pass what the system writes in one call.
// A process that dies holding bytes loses only writes that nothing had yet been told of, as it would had it
// died before making them.
#include "sqlite_gathered_writes.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace morvel::sqlite {
namespace {

// The system's layer writes at most this much in one call (it masks larger sizes, and a size that is a
// multiple of 128 KiB would not be written at all).
constexpr std::size_t kHeldLimit = 0x1ffff;
constexpr int kFrameHeaderSize = 24;

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs gathering_vfs{};

// A gathered file: the system's file lives in the memory after this one.
struct GatheredFile {
  sqlite3_file base{};
  sqlite3_file* system = nullptr;
  bool is_log = false;
  // A database is gathered only while it keeps a log (its shared-memory index is mapped): without one, a
  // transaction's journal could be deleted while its database writes were still held.
  bool logged = false;
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  // A log's last write was a commit frame's header: its page is the transaction's last frame.
  bool commit_page_next = false;
};

constexpr std::size_t kSystemFileOffset = (sizeof(GatheredFile) + 15) / 16 * 16;

GatheredFile& gathered(sqlite3_file* file) { return *reinterpret_cast<GatheredFile*>(file); }
sqlite3_file* system_of(sqlite3_file* file) { return gathered(file).system; }

// Bytes that could not be written stay held: SQLite ignores the result of some calls that hand them over
// (a checkpoint's "done"), so the next call that can report the failure tries again and does, rather than
// letting a checkpoint record as copied pages that never reached the file.
int hand_over(GatheredFile& file) {
  if (file.held.empty()) return SQLITE_OK;
  const int rc = file.system->pMethods->xWrite(file.system, file.held.data(),
                                               static_cast<int>(file.held.size()), file.held_at);
  if (rc == SQLITE_OK) file.held.clear();
  return rc;
}

int hand_over(sqlite3_file* file) { return hand_over(gathered(file)); }

int gathered_close(sqlite3_file* file) {
  GatheredFile& own = gathered(file);
  const int handed = hand_over(own);
  own.held.clear();
  const int closed = own.system->pMethods != nullptr ? own.system->pMethods->xClose(own.system) : SQLITE_OK;
  own.~GatheredFile();
  return handed != SQLITE_OK ? handed : closed;
}

bool is_commit_header(const void* data, int amount) {
  if (amount != kFrameHeaderSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int gathered_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatheredFile& own = gathered(file);
  const auto size = static_cast<std::size_t>(amount);
  const bool follows_on =
      !own.held.empty() && offset == own.held_at + static_cast<sqlite3_int64>(own.held.size());
  if (!own.held.empty() && (!follows_on || own.held.size() + size > kHeldLimit)) {
    if (const int rc = hand_over(own); rc != SQLITE_OK) return rc;
  }
  const bool ends_commit = own.is_log && own.commit_page_next;
  own.commit_page_next = own.is_log && is_commit_header(data, amount);
  if (size > kHeldLimit || (!own.is_log && !own.logged)) {
    if (const int rc = hand_over(own); rc != SQLITE_OK) return rc;
    return own.system->pMethods->xWrite(own.system, data, amount, offset);
  }
  try {
    if (own.held.empty()) own.held_at = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    own.held.insert(own.held.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    if (const int rc = hand_over(own); rc != SQLITE_OK) return rc;
    return own.system->pMethods->xWrite(own.system, data, amount, offset);
  }
  return ends_commit ? hand_over(own) : SQLITE_OK;
}

// The calls after which another reader may look at the file: the held bytes go first.
int gathered_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xRead(system_of(file), out, amount, offset);
}

int gathered_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xTruncate(system_of(file), size);
}

int gathered_sync(sqlite3_file* file, int flags) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xSync(system_of(file), flags);
}

int gathered_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xFileSize(system_of(file), size);
}

int gathered_lock(sqlite3_file* file, int level) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xLock(system_of(file), level);
}

int gathered_unlock(sqlite3_file* file, int level) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xUnlock(system_of(file), level);
}

int gathered_check_reserved(sqlite3_file* file, int* out) {
  return system_of(file)->pMethods->xCheckReservedLock(system_of(file), out);
}

int gathered_control(sqlite3_file* file, int op, void* argument) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xFileControl(system_of(file), op, argument);
}

int gathered_sector_size(sqlite3_file* file) {
  return system_of(file)->pMethods->xSectorSize(system_of(file));
}

int gathered_characteristics(sqlite3_file* file) {
  return system_of(file)->pMethods->xDeviceCharacteristics(system_of(file));
}

int gathered_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  const int rc = system_of(file)->pMethods->xShmMap(system_of(file), page, page_size, extend, out);
  if (rc == SQLITE_OK) gathered(file).logged = true;
  return rc;
}

int gathered_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xShmLock(system_of(file), offset, count, flags);
}

void gathered_shm_barrier(sqlite3_file* file) {
  // A barrier cannot report a failed write: the bytes stay held for the next call that can.
  (void)hand_over(file);
  system_of(file)->pMethods->xShmBarrier(system_of(file));
}

int gathered_shm_unmap(sqlite3_file* file, int delete_flag) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  gathered(file).logged = false;
  return system_of(file)->pMethods->xShmUnmap(system_of(file), delete_flag);
}

int gathered_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = hand_over(file); rc != SQLITE_OK) return rc;
  return system_of(file)->pMethods->xFetch(system_of(file), offset, amount, out);
}

int gathered_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return system_of(file)->pMethods->xUnfetch(system_of(file), offset, page);
}

// A database has the whole set.
constexpr sqlite3_io_methods kDatabaseMethods = {
    3,
    gathered_close,
    gathered_read,
    gathered_write,
    gathered_truncate,
    gathered_sync,
    gathered_size,
    gathered_lock,
    gathered_unlock,
    gathered_check_reserved,
    gathered_control,
    gathered_sector_size,
    gathered_characteristics,
    gathered_shm_map,
    gathered_shm_lock,
    gathered_shm_barrier,
    gathered_shm_unmap,
    gathered_fetch,
    gathered_unfetch,
};

// A log is read and written through the first version's calls only: SQLite neither maps a log nor keeps
// shared memory in it.
constexpr sqlite3_io_methods kLogMethods = [] {
  sqlite3_io_methods methods = kDatabaseMethods;
  methods.iVersion = 1;
  methods.xShmMap = nullptr;
  methods.xShmLock = nullptr;
  methods.xShmBarrier = nullptr;
  methods.xShmUnmap = nullptr;
  methods.xFetch = nullptr;
  methods.xUnfetch = nullptr;
  return methods;
}();

int gathering_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const bool is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const bool is_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Every other file (journals, temporary files) is the system's own, opened in place.
  if (!is_log && !is_database) return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
  auto* own = new (file) GatheredFile();
  own->is_log = is_log;
  own->system = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kSystemFileOffset);
  std::memset(own->system, 0, static_cast<std::size_t>(system_vfs->szOsFile));
  const int rc = system_vfs->xOpen(system_vfs, name, own->system, flags, out_flags);
  // A database whose system file lacks the shared-memory calls could not be passed them.
  if (rc != SQLITE_OK || (is_database && own->system->pMethods->iVersion < 3)) {
    // SQLite does not close a file whose open failed; the system's file closes itself if it opened at all.
    if (own->system->pMethods != nullptr) own->system->pMethods->xClose(own->system);
    own->~GatheredFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  own->base.pMethods = is_log ? &kLogMethods : &kDatabaseMethods;
  return SQLITE_OK;
}

}  // namespace

const char* gathering_vfs_name() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    if (system_vfs == nullptr) return;
    // The system's layer copied whole (its methods read only what it set up), with our own open and room for
    // a file's state before the system's file.
    gathering_vfs = *system_vfs;
    gathering_vfs.pNext = nullptr;
    gathering_vfs.zName = "morvel-gathering";
    gathering_vfs.szOsFile = static_cast<int>(kSystemFileOffset) + system_vfs->szOsFile;
    gathering_vfs.xOpen = gathering_open;
    registered = sqlite3_vfs_register(&gathering_vfs, 0) == SQLITE_OK;
  });
  return registered ? gathering_vfs.zName : nullptr;
}

}  // namespace morvel::sqlite
