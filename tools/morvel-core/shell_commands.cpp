// The shell's pure rules: the restored window size, the window-size file, the side panel's steps, the tray's
// texts and icon pixels, the activation retry rule, the main window's navigation filter and the bundle
// migration's comparison of two file trees.
#include <cmath>

#include "command.h"
#include "morvel/encoding.h"
#include "shell/activation.h"
#include "shell/bundle_migration.h"
#include "shell/setup.h"
#include "shell/side_panel.h"
#include "shell/tray.h"
#include "shell/window_state.h"

namespace morvel::tool {
namespace {

// Feeds the shell's rule functions from a JSON request: sizes, positions, monitor and clock
// readings come as members and are not asked of the system. The typed readers throw BadRequest on
// a member of the wrong type before a rule sees it, while a rule's own failure is returned as its
// error. Nothing is kept between commands, so the caller carries the side panel's state: the
// "panel" of one answer has the shape the next request needs.
double number(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_number()) throw BadRequest("\"" + std::string(key) + "\" must be a number");
  return value.get<double>();
}

bool boolean(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) throw BadRequest("\"" + std::string(key) + "\" must be a boolean");
  return value.get<bool>();
}

// Goes by how the number is written: 3 passes, 3.0 is a floating-point value and is refused.
std::int64_t integer(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) throw BadRequest("\"" + std::string(key) + "\" must be an integer");
  return value.get<std::int64_t>();
}

// Returns a reference into the request, not a copy, so it is valid only as long as the request is.
const Json& object(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_object()) throw BadRequest("\"" + std::string(key) + "\" must be an object");
  return value;
}

Result<Json> run_window_geometry_restore(const Json& request) {
  const Json& file = member(request, "file");
  if (!file.is_null() && !file.is_string()) throw BadRequest("\"file\" must be a text or null");
  std::optional<LogicalSize> monitor;
  if (has(request, "monitor")) {
    const Json& given = object(request, "monitor");
    const double scale = number(given, "scale");
    // Checked before the division below, which would give an infinite or negative size for a scale
    // of 0 or less.
    if (!std::isfinite(scale) || scale <= 0) throw BadRequest("\"monitor.scale\" must be above 0");
    // The request gives the monitor in physical pixels and the rule takes logical ones: 2880 x
    // 1800 at scale 2 becomes 1440 x 900.
    monitor = LogicalSize{number(given, "width") / scale, number(given, "height") / scale};
  }
  // Kept in a local because the string_view passed below points into it; a view of the temporary
  // from get would dangle.
  const std::string text = file.is_string() ? file.get<std::string>() : std::string();
  // A null file is passed as nullopt and an empty file as an empty text, so the rule can tell the
  // two apart.
  const LogicalSize size =
      restore_window_size(file.is_string() ? std::optional<std::string_view>(text) : std::nullopt, monitor);
  return Json{{"width", size.width}, {"height", size.height}};
}

Result<Json> run_window_state_file(const Json& request) {
  return Json(window_state_file_text(number(request, "width"), number(request, "height")));
}

SidePanel read_panel(const Json& request) {
  const Json& panel = object(request, "panel");
  return SidePanel{.active = boolean(panel, "active"),
                   .start_width = number(panel, "startWidth"),
                   .start_x = number(panel, "startX"),
                   .target_width = number(panel, "targetWidth"),
                   .target_x = number(panel, "targetX")};
}

// Writes the same five member names that read_panel reads; a rename has to be made in both, or an
// answer can no longer be sent back as the next request's panel.
Json panel_json(const SidePanel& panel) {
  return Json{{"active", panel.active},
              {"startWidth", panel.start_width},
              {"startX", panel.start_x},
              {"targetWidth", panel.target_width},
              {"targetX", panel.target_x}};
}

// A number that may be NaN or infinite: JSON cannot carry them, so the texts "NaN", "Infinity" and
// "-Infinity" stand for them.
double loose_number(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (value.is_string()) {
    const std::string given = value.get<std::string>();
    if (given == "NaN") return std::nan("");
    if (given == "Infinity") return INFINITY;
    if (given == "-Infinity") return -INFINITY;
  }
  // Any other text, such as "nan", ends here too and is refused by number() as not being a number.
  return number(request, key);
}

Result<Json> run_side_panel(const Json& request) {
  const std::string step = text(request, "step");
  const SidePanel panel = read_panel(request);
  // Starts with a default PanelStep that is never answered: each branch below either assigns an
  // outcome or throws.
  Result<PanelStep> outcome;
  // This step uses neither window nor monitor, so a request for it may leave both out.
  if (step == "progress") {
    outcome = side_panel_progress(loose_number(request, "progress"), boolean(request, "restoring"), panel);
  } else {
    // Read before the step's name is fully checked, so an unknown step whose "window" is not an
    // object is refused for the window, not for the step.
    const Json& window_json = object(request, "window");
    PanelWindow window;
    window.width = number(window_json, "width");
    window.x = number(window_json, "x");
    window.fullscreen = boolean(window_json, "fullscreen");
    window.maximized = boolean(window_json, "maximized");
    std::optional<PanelMonitor> monitor;
    if (has(request, "monitor")) {
      const Json& given = object(request, "monitor");
      monitor = PanelMonitor{number(given, "x"), number(given, "width")};
    }
    if (step == "prepare") {
      outcome = side_panel_prepare(loose_number(request, "extra"), panel, window, monitor);
    } else if (step == "restore") {
      outcome = side_panel_restore(panel, window, monitor);
    } else {
      throw BadRequest("\"step\" must be \"prepare\", \"restore\" or \"progress\"");
    }
  }
  if (!outcome) return std::unexpected(outcome.error());
  Json out{{"answer", outcome->answer}, {"panel", panel_json(outcome->panel)}};
  // "frame" is left out, not set to null, when the step gives no new frame.
  if (outcome->frame) out["frame"] = Json{{"width", outcome->frame->width}, {"x", outcome->frame->x}};
  return out;
}

// An empty optional becomes null, while an empty text stays "", so a caller can tell no title or
// badge from a blank one.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Result<Json> run_tray_text(const Json& request) {
  const TrayText shown = tray_text(unsigned_number(request, "unread"));
  return Json{{"title", optional_text(shown.title)},
              {"tooltip", shown.tooltip},
              {"badge", optional_text(shown.badge)}};
}

Result<Json> run_tray_icon_rgba(const Json& request) {
  std::optional<Bytes> png = decode_base64_canonical(text(request, "png"));
  // Bad base64 is a fault of the request and is thrown; bytes that decode but are no usable icon
  // come back as the error of decode_tray_icon.
  if (!png) throw BadRequest("\"png\" must be standard base64");
  Result<RgbaImage> image = decode_tray_icon(*png);
  if (!image) return std::unexpected(image.error());
  return Json{{"width", image->width}, {"height", image->height}, {"rgba", encode_base64(image->pixels)}};
}

Result<Json> run_activation_check(const Json& request) {
  const Json& attempt_json = object(request, "attempt");
  const Json& now_json = object(request, "now");
  // Both instants are built from milliseconds on the same clock, so atMs values of 1000 and 1250
  // stand 250 ms apart and a retry can be tried without waiting.
  const ActivationAttempt attempt{
      .counter = static_cast<std::uint64_t>(integer(attempt_json, "counter")),
      .pid = integer(attempt_json, "pid"),
      .at = MonoInstant(std::chrono::milliseconds(integer(attempt_json, "atMs")))};
  const ActivationNow now{.counter = static_cast<std::uint64_t>(integer(now_json, "counter")),
                          .pid = integer(now_json, "pid"),
                          .active = boolean(now_json, "active"),
                          .at = MonoInstant(std::chrono::milliseconds(integer(now_json, "atMs")))};
  return Json(check_activation(attempt, now, boolean(request, "inFlight")));
}

Result<Json> run_is_app_url(const Json& request) { return Json(is_app_url(text(request, "url"))); }

// False means the trees were compared and differ; a comparison that could not be made is returned
// as an error instead.
Result<Json> run_same_file_tree(const Json& request) {
  Result<bool> same = same_file_tree(text(request, "a"), text(request, "b"));
  if (!same) return std::unexpected(same.error());
  return Json(*same);
}

}  // namespace

// In the "side-panel" text the "?" depends on the step: "prepare" reads "extra", "progress" reads
// "progress" and "restoring". That text is three adjacent literals joined into one, so the space
// at each seam has to stand inside a literal.
MORVEL_TOOL_COMMANDS(
    Command{"window-geometry-restore",
            R"({"file": text | null, "monitor": {"width", "height", "scale"} | null})",
            R"({"width", "height"})", run_window_geometry_restore},
    Command{"window-state-file", R"({"width", "height"})", "the file's exact text", run_window_state_file},
    Command{
        "side-panel",
        R"({"step": "prepare" | "restore" | "progress", "extra"?, "progress"?, "restoring"?, "panel": {"active", )"
        R"("startWidth", "startX", "targetWidth", "targetX"}, "window": {"width", "x", "fullscreen", "maximized"}, )"
        R"("monitor": {"x", "width"} | null}; "NaN"/"Infinity" texts for such numbers)",
        R"({"answer", "panel", "frame"?: {"width", "x"}})", run_side_panel},
    Command{"tray-text", R"({"unread"})", R"({"title": text | null, "tooltip", "badge": text | null})",
            run_tray_text},
    Command{"tray-icon-rgba", R"({"png": standard base64})",
            R"({"width", "height", "rgba": standard base64})", run_tray_icon_rgba},
    Command{
        "activation-check",
        R"({"attempt": {"counter", "pid", "atMs"}, "now": {"counter", "pid", "active", "atMs"}, "inFlight"})",
        "true or false", run_activation_check},
    Command{"is-app-url", R"({"url"})", "true or false", run_is_app_url},
    Command{"same-file-tree", R"({"a", "b"}: two paths)", "true or false", run_same_file_tree});

}  // namespace morvel::tool
