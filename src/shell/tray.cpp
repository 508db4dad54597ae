#include "shell/tray.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "shell/app_config.h"

namespace morvel {

TrayText tray_text(std::uint64_t unread) {
  TrayText text;
  if (unread > 0) text.title = unread >= 100 ? std::string(kUnreadOverflow) : std::to_string(unread);
  text.badge = text.title;
  text.tooltip = unread == 0 ? std::string(kTrayTooltip)
                             : std::string(kTrayTooltipUnreadPrefix) + std::to_string(unread) +
                                   std::string(kTrayTooltipUnreadSuffix);
  return text;
}

namespace {

constexpr std::uint8_t kTrayIconBytes[] = {
#include "shell/tray_icon_png.inc"
};

}  // namespace

std::span<const std::uint8_t> tray_icon_png() { return kTrayIconBytes; }

namespace {

// libpng reports errors by a long jump; the frames it jumps over (this file's C-style reader) own nothing
// that needs destroying: the decoded bytes live in the caller's `PngRead`.
struct PngRead {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  std::string error;
  int color_type = 0;
  RgbaImage image;
  std::vector<png_bytep> rows;
};

void png_fail(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  read->error = message != nullptr ? message : "PNG error";
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->size - read->offset < length) png_error(png, "Read Error: truncated PNG");
  std::memcpy(out, read->data + read->offset, length);
  read->offset += length;
}

bool decode_into(png_structp png, png_infop info, PngRead* read) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, read, png_from_memory);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  read->color_type = png_get_color_type(png, info);
  if (read->color_type != PNG_COLOR_TYPE_RGB_ALPHA || png_get_bit_depth(png, info) != 8) return true;
  read->image.width = png_get_image_width(png, info);
  read->image.height = png_get_image_height(png, info);
  read->image.pixels.resize(std::size_t{read->image.width} * read->image.height * 4);
  read->rows.resize(read->image.height);
  for (std::uint32_t y = 0; y < read->image.height; ++y) {
    read->rows[y] = read->image.pixels.data() + std::size_t{y} * read->image.width * 4;
  }
  png_read_image(png, read->rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Result<RgbaImage> decode_tray_icon(std::span<const std::uint8_t> png) {
  PngRead read;
  read.data = png.data();
  read.size = png.size();
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_fail, png_quiet);
  if (reader == nullptr) return err_text("PNG reader unavailable");
  png_infop info = png_create_info_struct(reader);
  if (info == nullptr) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return err_text("PNG reader unavailable");
  }
  const bool decoded = decode_into(reader, info, &read);
  png_destroy_read_struct(&reader, &info, nullptr);
  if (!decoded) return err_text(read.error);
  if (read.color_type == PNG_COLOR_TYPE_PALETTE) return err_text(kTrayIconInvalid);
  if (read.image.pixels.empty()) return err_text(kTrayIconInvalid);
  return std::move(read.image);
}

MenuBar application_menu_bar() {
  // A standard item has no id; its text names its role, and the backend gives it the platform's own label,
  // keys and action (the product's name where it carries one).
  auto standard = [](std::string_view role) {
    MenuItem item;
    item.text = std::string(role);
    return item;
  };
  MenuItem separator;
  separator.separator = true;
  const std::string name(kProductName);
  return {
      Submenu{name,
              {standard("about"), separator, standard("hide"), standard("hide-others"), standard("show-all"),
               separator, standard("quit")}},
      Submenu{"编辑",
              {standard("undo"), standard("redo"), separator, standard("cut"), standard("copy"),
               standard("paste"), standard("select-all")}},
      Submenu{"窗口", {standard("minimize"), standard("zoom"), standard("close-window")}},
      Submenu{"帮助",
              {MenuItem{.id = std::string(kMenuDiagnostics),
                        .text = std::string(kMenuDiagnosticsText),
                        .accelerator = std::string(kMenuDiagnosticsAccelerator)}}},
  };
}

std::vector<MenuItem> tray_menu() {
  auto item = [](std::string_view id, std::string_view text) {
    MenuItem entry;
    entry.id = std::string(id);
    entry.text = std::string(text);
    return entry;
  };
  return {item(kTrayOpen, kTrayOpenText), item(kTrayQuit, kTrayQuitText)};
}

TrayIcon tray_icon(RgbaImage image) {
  return TrayIcon{.id = std::string(kTrayId),
                  .icon = std::move(image),
                  .template_image = true,
                  .title = std::nullopt,
                  .tooltip = std::string(kTrayTooltip),
                  .menu = tray_menu(),
                  .menu_on_left_click = false};
}

void update_tray(Shell& shell, std::uint64_t unread) {
  TrayText text = tray_text(unread);
  (void)shell.post([&shell, text = std::move(text)] {
    if (shell.set_tray_title(kTrayId, text.title)) (void)shell.set_tray_tooltip(kTrayId, text.tooltip);
    if (shell.has_window(kMainWindowLabel)) (void)shell.set_badge(kMainWindowLabel, text.badge);
  });
}

}  // namespace morvel
