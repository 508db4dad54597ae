// The menu bar's standard items in their Linux form and the reading of accelerator texts.
#include "menu_model.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

// Two tables drive the functions of menu_model.h: one pairs each role with its Linux label and
// accelerator, the other pairs accelerator texts with the toolkit's form. In both, an empty
// optional in a row means the function must answer nullopt. The first test also feeds every
// accelerator it gets into parse_accelerator, which ties the two functions together.
TEST(MenuModel, StandardItemsInLinuxForm) {
  struct Case {
    std::string_view role;
    std::optional<std::string> label, accelerator;
  };
  const Case cases[] = {
      {kStandardAbout, "关于 Ro Kalmet", std::nullopt},
      {kStandardHide, "隐藏 Ro Kalmet", std::nullopt},
      {kStandardQuit, "退出 Ro Kalmet", "Ctrl+Q"},
      {kStandardUndo, "撤销", "Ctrl+Z"},
      {kStandardRedo, "重做", "Ctrl+Shift+Z"},
      {kStandardCut, "剪切", "Ctrl+X"},
      {kStandardCopy, "复制", "Ctrl+C"},
      {kStandardPaste, "粘贴", "Ctrl+V"},
      {kStandardSelectAll, "全选", "Ctrl+A"},
      {kStandardMinimize, "最小化", "Ctrl+M"},
      {kStandardZoom, "缩放", std::nullopt},
      {kStandardCloseWindow, "关闭窗口", "Ctrl+W"},
      // Meaningless on Linux, and unknown roles: left out of the menu.
      {kStandardHideOthers, std::nullopt, std::nullopt},
      {kStandardShowAll, std::nullopt, std::nullopt},
      {"services", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    std::optional<LinuxItem> item = linux_standard_item(c.role, "Ro Kalmet");
    // A mismatch ends the test here, so the label below is dereferenced only when the row has one.
    ASSERT_EQ(item.has_value(), c.label.has_value());
    if (!item) continue;
    EXPECT_EQ(item->label, *c.label);
    EXPECT_EQ(item->accelerator, c.accelerator);
    ASSERT_TRUE(!item->accelerator || parse_accelerator(*item->accelerator));
  }
  EXPECT_FALSE(standard_item(kStandardQuit).id);
  EXPECT_EQ(standard_item(kStandardQuit).text, kStandardQuit);
}

TEST(MenuModel, AcceleratorTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::string> toolkit;
  };
  // A trailing plus sign is a key of its own, so "Ctrl++" gives plus, while "Ctrl++Q" and
  // "Ctrl+Q+W" name two keys and are refused. Case does not matter on input: "shift+delete" comes
  // out as <Shift>Delete.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+D", "<Control><Shift>d"},
      {"Ctrl+Q", "<Control>q"},
      {"CommandOrControl+W", "<Control>w"},
      {"Alt+F4", "<Alt>F4"},
      {"Ctrl++", "<Control>plus"},
      {"shift+delete", "<Shift>Delete"},
      {"Super+Enter", "<Super>Return"},
      {"F12", "F12"},
      {"", std::nullopt},
      {"Ctrl", std::nullopt},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+Q+W", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Ctrl+PageUp", std::nullopt},
      {"Ctrl++Q", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Accelerator> parsed = parse_accelerator(c.text);
    ASSERT_EQ(parsed.has_value(), c.toolkit.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->toolkit_text(), *c.toolkit);
    }
  }
}

}  // namespace
}  // namespace morvel
