// The resumable download of a release archive over HTTPS: bytes go to a partial file in `update-partials`
// beside a small side record (the server's validator and the announced total), so an interrupted download
// continues with Range and If-Range, even after a restart. Only an archive that passes
// `verify_update_signature` leaves this module. `prepare_update` runs `download_update_archive` on a blocking
// worker; the pure rules (Content-Range, validators, redirects, the side record) are separate functions so
// tests can table them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kDownloadInsecureUrl = "更新必须使用安全下载地址";
inline constexpr std::string_view kDownloadUrlHasAccount = "更新地址不能包含账号";
inline constexpr std::string_view kDownloadCacheCreateFailed = "无法创建下载缓存";
inline constexpr std::string_view kDownloadProxyInvalid = "更新代理无效";
inline constexpr std::string_view kDownloadClientFailed = "无法启动下载";
inline constexpr std::string_view kDownloadInterrupted = "下载连接中断，重试可继续已有进度";
inline constexpr std::string_view kDownloadTooLarge = "更新包超过128MB";
inline constexpr std::string_view kDownloadRefetch = "已有下载缓存需要重取，请重试";
inline constexpr std::string_view kDownloadServiceUnavailable = "更新服务暂不可用，重试可继续已有进度";
inline constexpr std::string_view kDownloadSaveFailed = "无法保存下载进度";
inline constexpr std::string_view kDownloadProgressUnreadable = "无法读取下载进度";
inline constexpr std::string_view kDownloadProgressChanged = "下载进度已变化，请重新检查更新";
inline constexpr std::string_view kDownloadRecordSaveFailed = "无法保存续传信息";
inline constexpr std::string_view kDownloadRecordInvalid = "续传信息无效";
inline constexpr std::string_view kDownloadSizeMismatch = "更新包大小不匹配";
inline constexpr std::string_view kDownloadWriteFailed = "下载进度保存失败";
inline constexpr std::string_view kDownloadIncomplete = "下载尚未完成，重试可继续已有进度";
inline constexpr std::string_view kRangeMissing = "续传响应缺少范围";
inline constexpr std::string_view kRangeInvalid = "续传范围无效";
inline constexpr std::string_view kRangeMismatch = "续传范围不匹配";
inline constexpr std::string_view kPartialCacheInvalid = "下载缓存无效或过大";
inline constexpr std::string_view kPartialCacheTooLarge = "下载缓存过大";
inline constexpr std::string_view kPartialCacheUnreadable = "无法读取下载缓存";

inline constexpr std::string_view kUpdaterUserAgent = "Morvel-native-updater/1";
inline constexpr std::size_t kSideRecordLimit = 4'096;
inline constexpr std::size_t kValidatorLimit = 512;
inline constexpr std::size_t kRedirectLimit = 4;

// The progress cells and the throttled reports to the front end (`report_download_progress`). The cells are
// written on every report; a report reaches `emit` at most every 100 ms, except the report of completion.
class DownloadProgress {
 public:
  using Emit = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
  DownloadProgress(const Clock& clock, Emit emit);
  void report(std::uint64_t received, std::optional<std::uint64_t> total);
  std::uint64_t received() const;
  std::optional<std::uint64_t> total() const;

 private:
  const Clock& clock_;
  Emit emit_;
  mutable std::mutex mutex_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  MonoInstant last_report_;
};

// Everything one download is given.
struct DownloadJob {
  std::string url;
  std::string signature;   // the release's signature text
  std::string public_key;  // the configured update key text
  std::string version;
  std::filesystem::path partials_folder;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  // An extra trusted CA (PEM file) beside the system's: only a development build's services override sets it.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};      // without data on the connection
  std::shared_ptr<DownloadProgress> progress;          // may be null
  std::shared_ptr<const std::atomic<bool>> cancelled;  // set by the skip command; may be null
};

// The outcome: the verified archive, one message, or skipped (the cancel flag was seen first).
struct DownloadOutcome {
  enum class Kind { verified, failed, skipped } kind = Kind::failed;
  std::shared_ptr<const Bytes> archive;
  std::string error;
};

// Downloads, resumes and verifies the archive. Blocking; runs on a worker of the blocking pool, never holds
// an application lock. Messages: the kDownload*, kRange* and kPartialCache* texts above and those of
// `verify_update_signature`.
DownloadOutcome download_update_archive(const DownloadJob& job);

// The 64 lower-case hex digits of the SHA-256 of the compact JSON array [url, signature, version].
std::string partial_download_key(std::string_view url, std::string_view signature, std::string_view version);

// The bytes of a download cache file (no link following, no blocking, regular files only).
// Errors: kPartialCacheInvalid, kPartialCacheTooLarge, kPartialCacheUnreadable.
Result<Bytes> read_partial_download_record(const std::filesystem::path& path, std::size_t limit);

// The side record's fields as far as they are usable; unusable fields are absent.
struct PartialRecord {
  std::optional<std::string> validator;
  std::optional<std::uint64_t> total;
};
PartialRecord parse_partial_download_record(ByteView bytes, std::uint64_t partial_size);

// Received bytes and the known total of a release's partial download, without any network access.
struct ProgressTotal {
  std::uint64_t received = 0;
  bool total_known = false;
  std::uint64_t total = 0;
};
ProgressTotal update_progress_total(std::string_view url, std::string_view signature,
                                    std::string_view version, const std::filesystem::path& partials_folder);

// Deletes both files; a file already gone is no error.
void remove_partial_download(const std::filesystem::path& part, const std::filesystem::path& record);

// A 206 answer's Content-Range, checked against the resume offset.
struct ContentRange {
  std::uint64_t first = 0, last = 0, complete = 0;
};
// Errors: kRangeMissing, kRangeInvalid, kRangeMismatch.
Result<ContentRange> check_content_range(std::optional<std::string_view> header, std::uint64_t offset);

// The validator to remember: a strong ETag, else Last-Modified, else none (empty).
std::string choose_validator(std::optional<std::string_view> etag,
                             std::optional<std::string_view> last_modified);

// The proxy address curl is given for the download's `proxy`: "scheme://[account@]host[:port]" of the kinds
// http, https, socks4, socks4a, socks5 and socks5h (exact, lower case), one trailing "/" dropped, a SOCKS
// address without a port completed with 1080. nullopt when unusable (no or another scheme, anything after the
// host, a blank or control character, an empty host, a port that is not 1 to 65535): the download then fails
// with kDownloadProxyInvalid before any request.
std::optional<std::string> usable_proxy(std::string_view proxy);

// Whether to follow a redirect to `target` when `visited` addresses (the first request included) were
// requested already: at most four redirects, every target "https".
bool update_redirect_policy(std::size_t visited, std::string_view target);

}  // namespace morvel
