// The connection diagnostics: the view the diagnostics window shows of the room open in the main window
// (whether the relay is reached, through which endpoint, which route carries the room, how many members are
// found and secured, the last attempts), its copy to the clipboard, the retry that makes the room's routes
// look again, and the opening of the window itself. The view is computed anew for every request; nothing is
// kept.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "shell.h"
#include "shell/app_state.h"

namespace morvel {

struct RoomEntry;  // records/model.h

inline constexpr std::string_view kDiagnosticsBusy = "诊断状态忙";
inline constexpr std::string_view kDiagnosticsFormatInvalid = "诊断格式无效";
inline constexpr std::string_view kDiagnosticsSessionChanged = "会话已变化，请刷新诊断";
inline constexpr std::string_view kDiagnosticsCannotShow = "无法显示诊断窗口";
inline constexpr std::string_view kDiagnosticsCannotOpen = "无法打开诊断窗口";

// The window.
inline constexpr std::string_view kDiagnosticsLabel = "diagnostics";
inline constexpr std::string_view kDiagnosticsPage = "diagnostics.html";
inline constexpr std::string_view kDiagnosticsTitle = "Ro Kalmet · 连接诊断";
inline constexpr LogicalSize kDiagnosticsSize{660, 760};
inline constexpr LogicalSize kDiagnosticsMinSize{460, 540};

// The fixed line naming what the program is built on.
inline constexpr std::string_view kDiagnosticsBuild = "C++ · GTK 3 · WebKitGTK 4.1";

// Values of the view without an open room.
inline constexpr std::string_view kModeNotJoined = "尚未加入";
inline constexpr std::string_view kNoFingerprint = "—";
inline constexpr std::string_view kStatusWaitingToJoin = "等待加入";
inline constexpr std::string_view kStatusLocalOnly = "本地通信可用 · 公网正在恢复";
inline constexpr std::string_view kStatusRecordsOnly = "本机记录可用 · 正在恢复连接";
inline constexpr std::string_view kStatusDisabled = "通信已停用";
// `connectionMode`.
inline constexpr std::string_view kModeThroughRelay = "包含公网中转";
inline constexpr std::string_view kModeLocal = "本地连接";
inline constexpr std::string_view kModeWaiting = "等待连接";

// The clipboard request of the native services helper.
inline constexpr std::string_view kClipboardWriteText = "clipboard-write-text";

// The policy gates the view reads.
struct DiagnosticsGates {
  bool usable = false;           // usage_confirmed_recently
  bool local_permitted = false;  // local_transport_permitted
  bool version_allowed = false;  // ensure_version_allowed succeeds
};

// What the diagnostics use of the rest of the program; program_diagnostics() has the real ones, tests replace
// them to count and to look at the locks.
struct DiagnosticsServices {
  std::string version;  // the configuration's version text
  std::function<DiagnosticsGates()> gates;
  std::function<Result<void>()> ensure_version_allowed;
  // The retry's wake-ups, in this order, with no lock held.
  std::function<void()> reset_service_recovery;
  std::function<void()> wake_all_room_transports;
  std::function<void()> request_policy_recheck;
};
const DiagnosticsServices& program_diagnostics();

// The first 24 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string diagnostics_digest(ByteView bytes);
// The first 16 lower-case hexadecimal digits of the SHA-256 of the code, as four groups of four joined by
// "-".
std::string room_fingerprint(std::string_view code);
// "包含公网中转" when some value of `routes` in `extra` is "internet", else "本地连接" with secured members,
// else "等待连接".
std::string connection_mode(const Json& extra, std::uint64_t secure_count);
// The retry's new `discoveryRevision`: the old value plus 1 when it is a non-negative integer, otherwise 1.
Json next_discovery_revision(const Json* old);

// The view of one room, or without one (room null), for this session id: its fourteen keys in order.
// `room` holds the room's code, extra, status and secure count.
struct DiagnosticsRoom {
  std::string code;
  Json extra;
  std::string status;
  std::uint64_t secure = 0;
};
Json diagnostics_view(std::string_view version, std::string_view session_id, const DiagnosticsGates& gates,
                      const DiagnosticsRoom* room);

// The view of the room open in the front end (`diagnostic_state`). Records still opening give the view
// without a room. Errors: "诊断状态忙" (kDiagnosticsBusy) when the `Bridge` or the records' lock is broken.
Result<Json> diagnostics_snapshot(const ShellApp& app,
                                  const DiagnosticsServices& services = program_diagnostics());

// The view as two-space JSON through the helper's "clipboard-write-text" (`diagnostic_copy`, null on
// success). Errors: those of diagnostics_snapshot, "诊断格式无效", the helper's unchanged.
boost::asio::awaitable<Result<void>> copy_diagnostics(
    ShellApp app, const DiagnosticsServices& services = program_diagnostics());

// Makes the open room's routes look again (`diagnostic_retry`): raises its `discoveryRevision`, stores it,
// then with both locks released resets the service recovery, wakes every room transport and asks for a policy
// recheck; answers a fresh view. Errors: the version gate's, "诊断状态忙", "会话已变化，请刷新诊断" (a stale
// `generation` or no open room), those of records_unavailable_error, find_room and persist_room.
Result<Json> diagnostic_retry(const ShellApp& app, std::string_view generation,
                              const DiagnosticsServices& services = program_diagnostics());

// Shows and focuses the diagnostics window, or creates it with `is_app_url` as its navigation filter. Runs on
// the shell's main thread (from any thread). Errors: "无法显示诊断窗口", "无法打开诊断窗口".
Result<void> open_diagnostics_window(Shell& shell, NavigationFilter is_app_url);

}  // namespace morvel
