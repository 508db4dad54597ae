// The menu bar, the tray icon with its menu, and the unread count shown beside the icon, in its tooltip and
// as the program's badge. The tray image is a PNG compiled into the program, decoded to RGBA pixels here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvel/result.h"
#include "shell.h"

namespace morvel {

inline constexpr std::string_view kTrayId = "morvel-menu";
inline constexpr std::string_view kMenuDiagnostics = "diagnostics";
inline constexpr std::string_view kMenuDiagnosticsText = "连接诊断（可截图）";
inline constexpr std::string_view kMenuDiagnosticsAccelerator = "CmdOrCtrl+Shift+D";
inline constexpr std::string_view kTrayOpen = "tray-open";
inline constexpr std::string_view kTrayOpenText = "打开Ro Kalmet";
inline constexpr std::string_view kTrayQuit = "tray-quit";
inline constexpr std::string_view kTrayQuitText = "退出Ro Kalmet";
inline constexpr std::string_view kTrayTooltip = "Ro Kalmet · 点击打开";
inline constexpr std::string_view kTrayTooltipUnreadPrefix = "Ro Kalmet · ";
inline constexpr std::string_view kTrayTooltipUnreadSuffix = " 条未读消息，点击打开";
inline constexpr std::string_view kUnreadOverflow = "99+";
// The decoded tray image is still indexed.
inline constexpr std::string_view kTrayIconInvalid = "菜单栏图标格式无效";

// What the unread count shows: the title beside the icon and the badge (none at 0, "1".."99", "99+"), and the
// tooltip.
struct TrayText {
  std::optional<std::string> title;
  std::string tooltip;
  std::optional<std::string> badge;
};
TrayText tray_text(std::uint64_t unread);

// Decodes a PNG to 8-bit RGBA: palettes and low bit depths expanded, 16-bit samples reduced, gray g ->
// (g,g,g,255), gray with alpha -> (g,g,g,a), RGB -> alpha 255. A decoding error answers libpng's text.
Result<RgbaImage> decode_tray_icon(std::span<const std::uint8_t> png);

// The PNG compiled into the program.
std::span<const std::uint8_t> tray_icon_png();

// The menu bar: the application submenu, "编辑", "窗口" (standard items of the backend, each named by its
// role: "about", "hide", "hide-others", "show-all", "quit", "undo", ..., "close-window") and "帮助" with
// "diagnostics".
MenuBar application_menu_bar();
// The tray menu: "tray-open" and "tray-quit".
std::vector<MenuItem> tray_menu();
// The tray icon around `image`: a template image, the idle tooltip, the tray menu, no menu on a left click.
TrayIcon tray_icon(RgbaImage image);

// Shows the unread count: the tray's title and tooltip, then the main window's badge, posted to the main
// thread. Every failure is ignored.
void update_tray(Shell& shell, std::uint64_t unread);

}  // namespace morvel
