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

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace morvel::services
