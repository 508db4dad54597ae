// The helper's desktop commands: notifications, system authentication, the clipboard and window activation,
// and the system events. They run on one GLib main loop (the desktop thread), reached over D-Bus with GDBus
// on the buses named by the standard variables; GTK (X11 backend) starts on that loop at the first clipboard
// use. Every member function but the constructor, the destructor and `post` runs on the desktop thread.
#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "line_protocol.h"

namespace morvel::services {

inline constexpr std::string_view kNotificationsUnavailable = "系统通知不可用";
inline constexpr std::string_view kClipboardUnavailable = "剪贴板不可用";
inline constexpr std::string_view kAuthenticationUnavailable = "系统身份验证不可用";
inline constexpr std::string_view kNoLegacyKeychain = "此系统没有旧版钥匙串";
inline constexpr std::string_view kSaveDialogUnavailable = "无法显示保存窗口";
inline constexpr std::string_view kCardSaveFailed = "房卡保存失败";
inline constexpr std::string_view kIdleUnavailable = "系统空闲时间不可用";

// The room card's save dialog, and the variable by which a development build names the file instead.
inline constexpr std::string_view kSaveCardTitle = "保存房卡";
inline constexpr std::string_view kSaveCardName = "Ro Kalmet 房卡.png";
inline constexpr std::string_view kSavePathVariable = "MORVEL_SAVE_PATH";

// The polkit action that unlocks the program; its policy file is installed with the program.
inline constexpr std::string_view kUnlockAction = "com.morvel.app.unlock";

class DesktopCommands {
 public:
  // Starts the desktop thread: it connects both buses and subscribes the system events before it runs any
  // posted job, so a reply to the first desktop request means the events are being listened for.
  explicit DesktopCommands(Output& output);
  // Hands the clipboard to a clipboard manager when one runs, stops the loop and joins the thread.
  ~DesktopCommands();
  DesktopCommands(const DesktopCommands&) = delete;
  DesktopCommands& operator=(const DesktopCommands&) = delete;

  // Runs `job` on the desktop thread, in the order posted; any thread may call it.
  void post(std::function<void()> job);

  void notify(const Request& request);
  void notifications_clear(const Request& request);
  void notification_status(const Request& request);
  void local_authenticate(const Request& request);
  void legacy_password(const Request& request);
  void clipboard_write_text(const Request& request);
  void activate_main(const Request& request);
  void clipboard_text(const Request& request);
  void qr_generate(const Request& request);
  void room_card_encode(const Request& request);
  void room_card_decode(const Request& request);
  void clipboard_card_read(const Request& request);
  void clipboard_card_write(const Request& request);
  void room_card_save_file(const Request& request);
  void notification_authorize(const Request& request);
  void notification_test(const Request& request);
  void idle(const Request& request);
  void emoji_panel(const Request& request);
  void background_activity(const Request& request);
  void choose_images(const Request& request);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace morvel::services
