// Standard menu items on Linux and accelerator texts.
#include "menu_model.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvel {

namespace {

// Folds byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative char values, which UTF-8 bytes can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The role goes into the text field and the other fields keep their defaults.
MenuItem standard_item(std::string_view role) {
  MenuItem item;
  item.text = role;
  return item;
}

// Looks the role up in a fixed table; an unknown role gives nullopt. Quit with the product "Ro
// Kalmet" gives "退出 Ro Kalmet" and Ctrl+Q.
std::optional<LinuxItem> linux_standard_item(std::string_view role, std::string_view product_name) {
  std::string product(product_name);
  struct Entry {
    std::string_view role, label;
    bool named;
    std::string_view keys;
  };
  // Named labels end in a space because the product name is appended directly. Keep the array size
  // equal to the rows: a spare, empty entry would match an empty role.
  static constexpr std::array<Entry, 12> kEntries{{
      {kStandardAbout, "关于 ", true, ""},
      {kStandardHide, "隐藏 ", true, ""},
      {kStandardQuit, "退出 ", true, "Ctrl+Q"},
      {kStandardUndo, "撤销", false, "Ctrl+Z"},
      {kStandardRedo, "重做", false, "Ctrl+Shift+Z"},
      {kStandardCut, "剪切", false, "Ctrl+X"},
      {kStandardCopy, "复制", false, "Ctrl+C"},
      {kStandardPaste, "粘贴", false, "Ctrl+V"},
      {kStandardSelectAll, "全选", false, "Ctrl+A"},
      {kStandardMinimize, "最小化", false, "Ctrl+M"},
      {kStandardZoom, "缩放", false, ""},
      {kStandardCloseWindow, "关闭窗口", false, "Ctrl+W"},
  }};
  for (const Entry& entry : kEntries) {
    if (entry.role != role) continue;
    LinuxItem item{std::string(entry.label) + (entry.named ? product : std::string()), std::nullopt};
    // Empty keys leave the accelerator unset rather than holding an empty string.
    if (!entry.keys.empty()) item.accelerator = std::string(entry.keys);
    return item;
  }
  return std::nullopt;
}

// Writes GTK's accelerator syntax, modifiers first and key last: control, shift and "d" give
// "<Control><Shift>d".
std::string Accelerator::toolkit_text() const {
  std::string out;
  if (control) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

// Splits at "+" and ignores case. Modifiers may come in any order or repeat, but exactly one key
// must end the text.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::size_t start = 0;
  bool have_key = false;
  // With <=, "Ctrl+" gets one more pass, whose empty part is refused; empty text fails the same
  // way.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    // A trailing "+" names the plus key itself ("Ctrl++").
    if (end == start && start + 1 == text.size()) end = text.size();
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || have_key) return std::nullopt;
    std::string name = lower(part);
    // Command names also set control, so "Cmd+Q" and "Ctrl+Q" parse alike.
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "cmd" || name == "command" ||
        name == "ctrl" || name == "control") {
      out.control = true;
    } else if (name == "shift") {
      out.shift = true;
    } else if (name == "alt" || name == "option") {
      out.alt = true;
    } else if (name == "super" || name == "meta") {
      out.super = true;
    } else {
      have_key = true;
      // Single characters are taken first, so "f" is a letter and the function-key test below
      // always has a digit to check.
      if (part.size() == 1) {
        out.key = part == "+" ? "plus" : lower(part);
      } else if (name.size() <= 3 && name[0] == 'f' &&
                 std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c) != 0; })) {
        out.key = "F" + name.substr(1);
      } else if (name == "delete" || name == "backspace" || name == "tab" || name == "escape" ||
                 name == "space" || name == "enter" || name == "return") {
        // Every name accepted by the condition above needs a row here, or the key would stay empty
        // and still count as found.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
            {"delete", "Delete"},
            {"backspace", "BackSpace"},
            {"tab", "Tab"},
            {"escape", "Escape"},
            {"space", "space"},
            {"enter", "Return"},
            {"return", "Return"},
        }};
        for (const auto& [from, to] : kNames) {
          if (from == name) out.key = to;
        }
      } else {
        return std::nullopt;
      }
    }
  }
  // Modifiers alone, such as "Ctrl+Shift", are refused.
  if (!have_key) return std::nullopt;
  return out;
}

}  // namespace morvel
