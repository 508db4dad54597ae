// The toolkit shell with stub handlers, driven through the control channel by the window tests: a command
// "ping" answering "pong", the menu bar and tray models of the program, a close handler that hides, and
// records of every event the handlers saw. Its extra ops: "seen" (the records since the last call), "script"
// {window, script}, "emit" {event, payload}, "update-tray" {unread}, "set-frame" {x, width} and "query" (what
// the system answers). A second launch hands its arguments (links) to the first one and ends.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "asset_server.h"
#include "control_channel.h"
#include "gtk_shell.h"
#include "menu_model.h"

namespace morvel {
namespace {

// Opens a GtkShell, claims the single instance, registers handlers that append a line to one
// shared Records, adds test ops to the control channel's options and then enters the shell's loop.
// The order matters: a second launch returns before a handler or channel exists, the channel is
// opened from the finished options, and the window, menu bar and tray are made in the setup
// callback of run. Ops that read or change the window or tray go through run_on_main. Failures
// before the loop have their own exit status: 2 without a control path, 3 when the shell does not
// open, 4 when the channel does not.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' "
    "'nonce-__MORVEL_STYLE_NONCE__'; img-src 'self' data: blob:; connect-src 'none'";

// A page with an inline script (which the policy stops) and a nonce-carrying style (which applies); its
// own script reports what it found.
constexpr std::string_view kPolicyPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>policy</title>"
    "<style nonce=\"__MORVEL_STYLE_NONCE__\">body { background-color: rgb(1, 2, 3); }</style>"
    "<script>document.title = 'inline ran';</script>"
    "<script src=\"policy.js\" defer></script></head><body>policy</body></html>";
// With the policy in force the report carries the title "policy" and the background rgb(1, 2, 3).
// A title of "inline ran" means the inline script was not stopped, and another background means
// the nonce style was not applied. The page loads this script with defer, so document.body exists
// when it runs.
constexpr std::string_view kPolicyScript =
    "morvelShell.core.invoke('report', {page: 'policy', title: document.title,"
    " background: getComputedStyle(document.body).backgroundColor});";

// Answers the two policy paths from the constants above and leaves the others to serve_asset, so
// the program's own pages load under the same policy.
AssetResponse probe_asset(std::string_view path) {
  auto page = [](std::string_view body, std::string_view type, bool html) {
    AssetResponse answer;
    answer.status = 200;
    answer.content_type = type;
    answer.body = body;
    if (html) {
      // The same value has to reach the answer's nonce field, the policy text and the page's style
      // tag: a browser engine applies the inline style only when the tag's nonce matches the one
      // in the policy.
      answer.nonce = "cHJvYmVub25jZQ";
      auto fill = [&](std::string text) {
        // The search starts from the beginning after each replacement, so the loop ends only
        // because the inserted nonce does not itself contain the placeholder.
        for (std::size_t at; (at = text.find(kStyleNoncePlaceholder)) != std::string::npos;) {
          text.replace(at, kStyleNoncePlaceholder.size(), answer.nonce);
        }
        return text;
      };
      answer.csp = fill(std::string(kPolicy));
      answer.body = fill(answer.body);
    }
    return answer;
  };
  if (path == "/probe/policy.html") return page(kPolicyPage, "text/html; charset=utf-8", true);
  if (path == "/probe/policy.js") return page(kPolicyScript, "text/javascript; charset=utf-8", false);
  return serve_asset(path, kPolicy);
}

// The diagnostics item is the only one here with an id of its own. The standard items carry their
// role in the text, and Hide Others and Show All are listed although linux_standard_item has no
// Linux form for them.
MenuBar program_menu() {
  auto separator = [] {
    MenuItem item;
    item.separator = true;
    return item;
  };
  MenuItem diagnostics;
  diagnostics.id = "diagnostics";
  diagnostics.text = "连接诊断（可截图）";
  // Read by parse_accelerator as Ctrl and Shift with the key d, which gives the toolkit text
  // <Control><Shift>d.
  diagnostics.accelerator = "CmdOrCtrl+Shift+D";
  return {
      Submenu{"Ro Kalmet",
              {standard_item(kStandardAbout), separator(), standard_item(kStandardHide),
               standard_item(kStandardHideOthers), standard_item(kStandardShowAll), separator(),
               standard_item(kStandardQuit)}},
      Submenu{"编辑",
              {standard_item(kStandardUndo), standard_item(kStandardRedo), separator(),
               standard_item(kStandardCut), standard_item(kStandardCopy), standard_item(kStandardPaste),
               standard_item(kStandardSelectAll)}},
      Submenu{"窗口",
              {standard_item(kStandardMinimize), standard_item(kStandardZoom),
               standard_item(kStandardCloseWindow)}},
      Submenu{"帮助", {diagnostics}},
  };
}

TrayIcon program_tray() {
  TrayIcon tray;
  // The update-tray op addresses the tray by this same id, so the two must be changed together.
  tray.id = "morvel-menu";
  tray.icon.width = 36;
  tray.icon.height = 36;
  // A ring, drawn here: the probe carries no image of the program's.
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      // Compares squared distances from (18, 18), so no root is needed. Pixel (18, 4) has r = 196,
      // between 121 and 256, and is on; the centre with r = 0 and the corner (0, 0) with r = 648
      // are off.
      int dx = x - 18, dy = y - 18, r = dx * dx + dy * dy;
      bool on = r <= 16 * 16 && r >= 11 * 11;
      // Four bytes for each pixel, row by row, 36 * 36 * 4 = 5184 in all. The colour is the same
      // everywhere and only the fourth byte tells the ring from the rest.
      tray.icon.pixels.insert(tray.icon.pixels.end(),
                              {0x20, 0x20, 0x20, static_cast<std::uint8_t>(on ? 255 : 0)});
    }
  }
  tray.template_image = true;
  tray.tooltip = "Ro Kalmet · 点击打开";
  MenuItem open, quit;
  open.id = "tray-open";
  open.text = "打开Ro Kalmet";
  quit.id = "tray-quit";
  quit.text = "退出Ro Kalmet";
  tray.menu = {open, quit};
  return tray;
}

// Holds the lines from the shell's handlers until the "seen" op drains them. The mutex is there
// because channel ops need run_on_main to reach the main thread, so add and take can meet from
// different threads.
class Records {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Copying and clearing happen under one lock, so a line added meanwhile lands in this answer or
  // in the next one, and is neither lost nor given twice.
  Json take() {
    std::lock_guard lock(mutex_);
    Json out = lines_;
    lines_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string kind_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Resized:
      return "Resized";
    case WindowEventKind::Moved:
      return "Moved";
    case WindowEventKind::CloseRequested:
      return "CloseRequested";
    case WindowEventKind::Focused:
      return "Focused";
  }
  // Reached only for a value outside the four kinds. Without a default label in the switch, a
  // compiler can warn when a new kind is not handled.
  return "?";
}

int run_probe(int argc, char** argv) {
  std::optional<std::string> control = control_channel_path_from_environment();
  if (!control) {
    std::fprintf(stderr, "probe: %s is not set\n", std::string(kShellControlVariable).c_str());
    return 2;
  }
  Result<std::unique_ptr<GtkShell>> opened = GtkShell::open({.product_name = "Ro Kalmet",
                                                             .version = "0.1.0",
                                                             .policy = std::string(kPolicy),
                                                             .assets = probe_asset,
                                                             .desktop_entry = "morvel-desktop.desktop",
                                                             .developer_extras = true});
  if (!opened) {
    std::fprintf(stderr, "probe: %s\n", opened.error().c_str());
    return 3;
  }
  // The reference stays valid because opened keeps ownership until this function returns. The
  // arguments handed over next leave out the program's name, so a launch without links passes an
  // empty list.
  GtkShell& shell = **opened;
  // A second launch hands its links (or a plain activation) to the first and ends.
  if (!shell.claim_instance("org.morvel.ShellProbe", std::vector<std::string>(argv + 1, argv + argc)))
    return 0;
  Records records;

  // Returning true says the command was taken and its resolver answered; false leaves it
  // unhandled. A report is recorded before it is resolved, so once the page has its answer the
  // line can already be fetched with "seen".
  shell.set_invoke_handler([&](CommandRequest& request) {
    if (request.command == "ping") {
      request.resolver.resolve("pong");
      return true;
    }
    if (request.command == "report") {
      records.add("report " + compact(request.args));
      request.resolver.resolve(nullptr);
      return true;
    }
    return false;
  });
  shell.set_capability({"main"});
  shell.on_window_event([&](WindowEvent& event) {
    std::string line = "window " + kind_name(event.kind);
    if (event.kind == WindowEventKind::Resized) {
      line += " " + std::to_string(event.size.width) + " " + std::to_string(event.size.height);
    } else if (event.kind == WindowEventKind::Moved) {
      line += " " + std::to_string(event.position.x) + " " + std::to_string(event.position.y);
    } else if (event.kind == WindowEventKind::Focused) {
      line += event.focused ? " true" : " false";
    } else {
      // The close is prevented before the window is hidden, so the window and its page live on and
      // the run handler below can show them again. This branch serves CloseRequested, the one kind
      // not tested above.
      event.prevent_close();
      (void)shell.hide(event.label);
    }
    records.add(std::move(line));
  });
  shell.on_menu_event([&](std::string_view id) { records.add("menu " + std::string(id)); });
  shell.on_tray_menu_event([&](std::string_view id) { records.add("tray " + std::string(id)); });
  // The click is recorded as the enumerator's number, so tests that compare the line depend on the
  // order of TrayClick; the run records below depend on RunEventKind in the same way.
  shell.on_tray_click(
      [&](TrayClick click) { records.add("click " + std::to_string(static_cast<int>(click))); });
  shell.on_run_event([&](const RunEvent& event) {
    std::string line = "run " + std::to_string(static_cast<int>(event.kind));
    for (const std::string& url : event.urls) line += " " + url;
    records.add(std::move(line));
    // As the program does: a second launch brings the hidden window back.
    if (event.kind != RunEventKind::ExitRequested) (void)shell.show("main");
  });

  ControlChannelOptions options;
  options.path = *control;
  options.policy = kPolicy;
  options.extra_ops["seen"] = [&](const Json&) -> Result<Json> { return records.take(); };
  options.extra_ops["script"] = [&](const Json& request) -> Result<Json> {
    std::optional<std::string_view> window = get_string(request, "window");
    std::optional<std::string_view> script = get_string(request, "script");
    if (!window || !script) return err_text("missing or invalid field: window, script");
    // run_on_main hands back the closure's result, so it waits for it. That is why the closure may
    // refer to window and script, which are views into the request.
    Result<void> ran = shell.run_on_main([&] { return shell.run_script(*window, *script); });
    if (!ran) return std::unexpected(ran.error());
    return Json(nullptr);
  };
  options.extra_ops["emit"] = [&](const Json& request) -> Result<Json> {
    std::optional<std::string_view> event = get_string(request, "event");
    const Json* payload = get_member(request, "payload");
    if (!event) return err_text("missing or invalid field: event");
    // Called directly on the op's own thread, unlike the other ops that reach the shell. A request
    // without a payload sends null; only the event name is required.
    Result<void> sent = shell.emit(*event, payload == nullptr ? Json(nullptr) : *payload);
    if (!sent) return std::unexpected(sent.error());
    return Json(nullptr);
  };
  options.extra_ops["update-tray"] = [&](const Json& request) -> Result<Json> {
    const Json* value = get_member(request, "unread");
    // A missing field and a value that safe_unsigned refuses both end as nullopt and get the same
    // error text.
    std::optional<std::uint64_t> unread = value == nullptr ? std::nullopt : safe_unsigned(*value);
    if (!unread) return err_text("missing or invalid field: unread");
    Result<void> done = shell.run_on_main([&]() -> Result<void> {
      std::optional<std::string> text;
      // Zero leaves the text empty, which takes the title and badge away; 99 shows as "99" and 100
      // already as "99+".
      if (*unread > 99) {
        text = "99+";
      } else if (*unread > 0) {
        text = std::to_string(*unread);
      }
      // The tooltip carries the exact count where the title and badge are capped: 120 unread gives
      // "99+" there and 120 here.
      std::string tooltip = *unread == 0 ? "Ro Kalmet · 点击打开"
                                         : "Ro Kalmet · " + std::to_string(*unread) + " 条未读消息，点击打开";
      (void)shell.set_tray_title("morvel-menu", text);
      (void)shell.set_tray_tooltip("morvel-menu", tooltip);
      (void)shell.set_launcher_count(*unread == 0 ? std::nullopt : std::optional<std::int64_t>(*unread));
      // Only the badge decides whether the op succeeds. The results of the tray and launcher calls
      // are dropped, so a run without a tray can still use this op.
      return shell.set_badge("main", text);
    });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  };
  options.extra_ops["set-frame"] = [&](const Json& request) -> Result<Json> {
    const Json* x = get_member(request, "x");
    const Json* width = get_member(request, "width");
    if (x == nullptr || !x->is_number() || width == nullptr || !width->is_number()) {
      return err_text("missing or invalid field: x, width");
    }
    Result<void> done =
        shell.run_on_main([&] { return shell.set_frame("main", x->get<double>(), width->get<double>()); });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  };
  options.extra_ops["query"] = [&](const Json&) -> Result<Json> {
    // The readings are gathered in one call on the main thread, so no other main-thread task
    // changes the window between them.
    return shell.run_on_main([&]() -> Result<Json> {
      Json answer = Json::object();
      answer["pointerPressed"] = shell.pointer_pressed();
      FrontmostApplication front = shell.frontmost_application();
      answer["frontmostPid"] = front.pid;
      answer["thisProgram"] = front.this_program;
      Result<PhysicalSize> size = shell.inner_size("main");
      Result<PhysicalPosition> position = shell.outer_position("main");
      Result<double> scale = shell.scale_factor("main");
      Result<std::optional<MonitorInfo>> primary = shell.primary_monitor();
      // A reading that fails leaves its key out of the answer, so a test has to check for the key;
      // visible is the exception and becomes null.
      if (size) answer["innerSize"] = Json{size->width, size->height};
      if (position) answer["outerPosition"] = Json{position->x, position->y};
      if (scale) answer["scale"] = *scale;
      // Two checks, because the outer result tells of a failed query and the inner optional of a
      // system without a primary monitor.
      if (primary && *primary) {
        answer["primary"] = Json{(*primary)->position.x, (*primary)->position.y, (*primary)->size.width,
                                 (*primary)->size.height};
      }
      Result<bool> visible = shell.is_visible("main");
      answer["visible"] = visible ? Json(*visible) : Json(nullptr);
      return answer;
    });
  };
  // Declared after the shell and the records, so it is destroyed before them on return and its ops
  // do not outlive what they refer to.
  Result<std::unique_ptr<ControlChannel>> channel = ControlChannel::open(shell, shell, std::move(options));
  if (!channel) {
    std::fprintf(stderr, "probe: %s\n", channel.error().c_str());
    return 4;
  }
  // The setup steps stop at the first error, which is returned to run; the value run gives back
  // becomes the exit status of the program.
  return shell.run([&]() -> Result<void> {
    WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Ro Kalmet";
    spec.size = {960, 640};
    spec.min_size = {460, 480};
    spec.background = {0xF7, 0xF7, 0xF7, 0xFF};
    // Lets the page move only within the program's own scheme; an https address is refused.
    spec.navigation_filter = [](std::string_view url) { return url.starts_with("morvel-app://"); };
    if (Result<void> made = shell.create_window(spec); !made) return made;
    if (Result<void> menu = shell.set_menu_bar(program_menu()); !menu) return menu;
    // The variable counts as set even when its value is empty. Returning an empty result here
    // still means that setup succeeded.
    if (std::getenv("PROBE_NO_TRAY") != nullptr) return {};
    return shell.set_tray(program_tray());
  });
}

}  // namespace
}  // namespace morvel

int main(int argc, char** argv) { return morvel::run_probe(argc, argv); }
