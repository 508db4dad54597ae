// SQLite writes its write-ahead log one frame at a time, and each frame as two system calls: its 24-byte
// header, then the page. A room's record is a few hundred KB, so one save made hundreds of calls, and on a
// virtual machine the calls cost more than the bytes. This layer keeps a log's consecutive writes in memory
// and hands them to the file in one call.
//
// What other connections may read is never held back. A reader only reads frames up to the last commit
// frame the log's index names, and SQLite writes that index only after the frames. So the held bytes go to
// the file: when the page of a commit frame has been written (its header carries the database's size, which
// other frames leave zero), before any read, sync, size query, truncation, file control or close, before a
// write that does not follow on, and before the held bytes would pass 128 KiB. A process that dies holding bytes loses only
// frames of a transaction that had not committed, as it would had it died before writing them.
#include "sqlite_wal_writes.h"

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

// A log file: the system's file lives in the memory after this one.
struct LogFile {
  sqlite3_file base{};
  sqlite3_file* system = nullptr;
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  // The last write was a commit frame's header: its page is the transaction's last frame.
  bool commit_page_next = false;
};

constexpr std::size_t kSystemFileOffset = (sizeof(LogFile) + 15) / 16 * 16;

LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }

int hand_over(LogFile& log) {
  if (log.held.empty()) return SQLITE_OK;
  const int rc = log.system->pMethods->xWrite(log.system, log.held.data(), static_cast<int>(log.held.size()),
                                              log.held_at);
  log.held.clear();
  return rc;
}

int log_close(sqlite3_file* file) {
  LogFile& log = log_of(file);
  const int handed = hand_over(log);
  const int closed = log.system->pMethods != nullptr ? log.system->pMethods->xClose(log.system) : SQLITE_OK;
  log.~LogFile();
  return handed != SQLITE_OK ? handed : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  return log.system->pMethods->xRead(log.system, out, amount, offset);
}

bool is_commit_header(const void* data, int amount) {
  if (amount != kFrameHeaderSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  const auto size = static_cast<std::size_t>(amount);
  const bool follows_on =
      !log.held.empty() && offset == log.held_at + static_cast<sqlite3_int64>(log.held.size());
  if (!log.held.empty() && (!follows_on || log.held.size() + size > kHeldLimit)) {
    if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  }
  const bool ends_commit = log.commit_page_next;
  log.commit_page_next = is_commit_header(data, amount);
  if (size > kHeldLimit) return log.system->pMethods->xWrite(log.system, data, amount, offset);
  try {
    if (log.held.empty()) log.held_at = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    log.held.insert(log.held.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
    return log.system->pMethods->xWrite(log.system, data, amount, offset);
  }
  return ends_commit ? hand_over(log) : SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile& log = log_of(file);
  if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  return log.system->pMethods->xTruncate(log.system, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile& log = log_of(file);
  if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  return log.system->pMethods->xSync(log.system, flags);
}

int log_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile& log = log_of(file);
  if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  return log.system->pMethods->xFileSize(log.system, size);
}

int log_lock(sqlite3_file* file, int level) {
  sqlite3_file* system = log_of(file).system;
  return system->pMethods->xLock(system, level);
}

int log_unlock(sqlite3_file* file, int level) {
  sqlite3_file* system = log_of(file).system;
  return system->pMethods->xUnlock(system, level);
}

int log_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* system = log_of(file).system;
  return system->pMethods->xCheckReservedLock(system, out);
}

int log_control(sqlite3_file* file, int op, void* argument) {
  LogFile& log = log_of(file);
  if (const int rc = hand_over(log); rc != SQLITE_OK) return rc;
  return log.system->pMethods->xFileControl(log.system, op, argument);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* system = log_of(file).system;
  return system->pMethods->xSectorSize(system);
}

int log_characteristics(sqlite3_file* file) {
  sqlite3_file* system = log_of(file).system;
  return system->pMethods->xDeviceCharacteristics(system);
}

// A log is read and written through these only: SQLite neither maps a log nor keeps shared memory in it.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_size,
    log_lock,
    log_unlock,
    log_check_reserved,
    log_control,
    log_sector_size,
    log_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int gathering_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Every other file is the system's own, opened in place.
  if ((flags & SQLITE_OPEN_WAL) == 0) return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
  auto* log = new (file) LogFile();
  log->system = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kSystemFileOffset);
  std::memset(log->system, 0, static_cast<std::size_t>(system_vfs->szOsFile));
  const int rc = system_vfs->xOpen(system_vfs, name, log->system, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite does not close a file whose open failed; the system's file closes itself if it opened at all.
    if (log->system->pMethods != nullptr) log->system->pMethods->xClose(log->system);
    log->~LogFile();
    file->pMethods = nullptr;
    return rc;
  }
  log->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

}  // namespace

const char* wal_gathering_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    if (system_vfs == nullptr) return;
    // The system's layer copied whole (its methods read only what it set up), with our own open and room for
    // a log file's state before the system's file.
    gathering_vfs = *system_vfs;
    gathering_vfs.pNext = nullptr;
    gathering_vfs.zName = "morvel-wal-gathering";
    gathering_vfs.szOsFile = static_cast<int>(kSystemFileOffset) + system_vfs->szOsFile;
    gathering_vfs.xOpen = gathering_open;
    registered = sqlite3_vfs_register(&gathering_vfs, 0) == SQLITE_OK;
  });
  return registered ? gathering_vfs.zName : nullptr;
}

}  // namespace morvel::sqlite
