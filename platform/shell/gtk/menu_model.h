// The menu bar's standard items in their Linux form and the reading of accelerator texts, apart from the
// toolkit so they are tested without a display. A standard item is a MenuItem without an id whose text names
// its role (kStandardAbout, ...); the backend gives it its label, its keys and its action.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell.h"

namespace morvel {

inline constexpr std::string_view kStandardAbout = "about";
inline constexpr std::string_view kStandardHide = "hide";
inline constexpr std::string_view kStandardHideOthers = "hide-others";
inline constexpr std::string_view kStandardShowAll = "show-all";
inline constexpr std::string_view kStandardQuit = "quit";
inline constexpr std::string_view kStandardUndo = "undo";
inline constexpr std::string_view kStandardRedo = "redo";
inline constexpr std::string_view kStandardCut = "cut";
inline constexpr std::string_view kStandardCopy = "copy";
inline constexpr std::string_view kStandardPaste = "paste";
inline constexpr std::string_view kStandardSelectAll = "select-all";
inline constexpr std::string_view kStandardMinimize = "minimize";
inline constexpr std::string_view kStandardZoom = "zoom";
inline constexpr std::string_view kStandardCloseWindow = "close-window";

// A standard item of role `role`.
MenuItem standard_item(std::string_view role);

// A standard item as a Linux menu shows it: its label (the product's name where it carries one) and its
// accelerator text. nullopt for a role that means nothing on Linux (Hide Others, Show All) or is unknown.
struct LinuxItem {
  std::string label;
  std::optional<std::string> accelerator;
};
std::optional<LinuxItem> linux_standard_item(std::string_view role, std::string_view product_name);

// An accelerator text ("CmdOrCtrl+Shift+D", "Ctrl+Q") read into its key and modifiers. CmdOrCtrl, Cmd,
// Command and CommandOrControl mean Ctrl on Linux. nullopt when a part is unknown or no key is named.
struct Accelerator {
  std::string key;  // the toolkit's key name, lower case for letters ("d", "F5", "Delete")
  bool control = false, shift = false, alt = false, super = false;
  // The toolkit's accelerator text ("<Control><Shift>d").
  std::string toolkit_text() const;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace morvel
