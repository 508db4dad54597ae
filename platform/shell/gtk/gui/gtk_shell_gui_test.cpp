// The toolkit shell in a real window under Xvfb: the page with its bridge, policy and navigation filter, a
// snapshot through the control channel, the window manager's events, the menu keys, the X11 queries and the
// tray on a private session bus.
#include <png.h>

#include <set>

#include "gui_session.h"

namespace morvel::testing_shell {
namespace {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Image> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

using GtkShellWindow = GuiSession;

TEST_F(GtkShellWindow, ShowsThePageCarriesCommandsAndEventsAndKeepsItsPolicy) {
  start_probe();
  Json window = wait_loaded();
  EXPECT_EQ(window["visible"], true);
  Json query = ok({{"op", "query"}});
  EXPECT_EQ(query["innerSize"], (Json{960, 640}));
  double scale = query["scale"].get<double>();

  // The snapshot: the window's size times its scale, not one colour, with the page background in it.
  const fs::path shot = artifacts_ / "gtk_shell_main_window.png";
  fs::remove(shot);
  ok({{"op", "screenshot"}, {"window", "main"}, {"path", shot.string()}});
  std::optional<Image> image = read_png(shot);
  ASSERT_TRUE(image) << shot;
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(960 * scale));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(640 * scale));
  std::set<std::uint32_t> colours;
  bool background = false;
  for (std::size_t at = 0; at + 3 < image->rgba.size(); at += 4) {
    const std::uint8_t* p = &image->rgba[at];
    colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    background = background || (p[0] == 0xF7 && p[1] == 0xF7 && p[2] == 0xF7);
  }
  EXPECT_GT(colours.size(), 1u);
  EXPECT_TRUE(background);

  // Commands from inside the real page.
  script(
      "morvelShell.core.invoke('ping', {}).then(v => morvelShell.core.invoke('report', {ping: v}));"
      "morvelShell.core.invoke('x', {}).catch(e => morvelShell.core.invoke('report', {x: e.message}));");
  wait_seen(R"x(report {"ping":"pong"})x");
  wait_seen(R"x(report {"x":"命令不存在：x"})x");

  // An emitted event reaches the page's listener.
  script(
      "morvelShell.event.listen('probe-event', e => morvelShell.core.invoke('report', {got: e.payload}))"
      ".then(() => morvelShell.core.invoke('report', {listening: true}));");
  wait_seen(R"x(report {"listening":true})x");
  ok({{"op", "emit"}, {"event", "probe-event"}, {"payload", {{"n", 7}}}});
  wait_seen(R"x(report {"got":{"n":7}})x");

  // An outside address never replaces the page: neither from the page nor from the shell.
  script("window.stayed = 'yes'; location.href = 'https://example.com/';");
  script(
      "setTimeout(() => morvelShell.core.invoke('report', {href: location.href, stayed: window.stayed}), "
      "300);");
  wait_seen(R"x(report {"href":"morvel-app://localhost/index.html","stayed":"yes"})x");
  // Scripts open no windows, not even of the application's own pages.
  script(
      "morvelShell.core.invoke('report', {opened: window.open('morvel-app://localhost/index.html') !== "
      "null});");
  wait_seen(R"x(report {"opened":false})x");
  EXPECT_EQ(ok({{"op", "state"}})["windows"].size(), 1u);
  EXPECT_EQ(ok({{"op", "navigate"}, {"window", "main"}, {"url", "https://example.com/"}}),
            (Json{{"allowed", false}}));
  EXPECT_EQ(ok({{"op", "state"}})["windows"][0]["url"], "morvel-app://localhost/index.html");

  // A page of the scheme: its inline script does not run, its nonce-carrying style applies.
  script("location.href = 'morvel-app://localhost/probe/policy.html';");
  wait_seen(R"x(report {"page":"policy","title":"policy","background":"rgb(1, 2, 3)"})x");
  EXPECT_EQ(quit(), 0);
}

TEST_F(GtkShellWindow, ReportsTheWindowManagersEventsTheMenuKeysAndASecondLaunch) {
  start_probe();
  wait_loaded();
  // The minimum size holds against a smaller request.
  ok({{"op", "window"}, {"label", "main"}, {"action", "resize"}, {"width", 100}, {"height", 100}});
  wait_seen("window Resized 460 480");
  ok({{"op", "window"}, {"label", "main"}, {"action", "resize"}, {"width", 800}, {"height", 600}});
  wait_seen("window Resized 800 600");
  ok({{"op", "window"}, {"label", "main"}, {"action", "move"}, {"x", 40}, {"y", 50}});
  wait_seen("window Moved 40 50");
  Json moved = wait_query(
      [](const Json& q) {
        return q["outerPosition"] == Json{40, 50};
      },
      "moved to 40, 50");
  EXPECT_EQ(moved["innerSize"], (Json{800, 600}));
  // The side panel's frame: a new left edge and width, the top and height kept.
  ok({{"op", "set-frame"}, {"x", 100}, {"width", 500}});
  wait_seen("window Moved 100 50");
  wait_seen("window Resized 500 600");
  Json framed = wait_query(
      [](const Json& q) {
        return q["outerPosition"] == Json{100, 50};
      },
      "framed at 100, 50");
  EXPECT_EQ(framed["innerSize"], (Json{500, 600}));

  // The diagnostics item's keys, through the toolkit's accelerators and as real key presses.
  ok({{"op", "accelerator"}, {"keys", "CmdOrCtrl+Shift+D"}});
  wait_seen("menu diagnostics");
  seen_.clear();
  ok({{"op", "window"}, {"label", "main"}, {"action", "focus"}});
  Json state = ok({{"op", "state"}});
  std::string xid = std::to_string(state["windows"][0]["xid"].get<std::uint64_t>());
  ASSERT_EQ(tool({"xdotool", "windowfocus", "--sync", xid}), 0);
  ASSERT_EQ(tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+d"}), 0);
  wait_seen("menu diagnostics");
  // The edit menu's keys act on the page: select all, cut, paste.
  script(
      "const field = document.createElement('input'); field.id = 'field'; field.value = 'hello';"
      "document.body.appendChild(field); field.focus(); morvelShell.core.invoke('report', {field: "
      "'ready'});");
  wait_seen(R"x(report {"field":"ready"})x");
  ASSERT_EQ(tool({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+x"}), 0);
  // The page reports the field once it holds what the keys should leave there (bounded: 30 s).
  auto report_field_when = [&](const std::string& key, const std::string& value) {
    script("(function wait(n) { const v = document.getElementById('field').value; if (v === '" + value +
           "' || n === 0) morvelShell.core.invoke('report', {" + key +
           ": v}); else setTimeout(() => wait(n - 1), "
           "20); })(1500);");
  };
  report_field_when("cut", "");
  wait_seen(R"x(report {"cut":""})x");
  ASSERT_EQ(tool({"xdotool", "key", "--clearmodifiers", "ctrl+v", "ctrl+v"}), 0);
  report_field_when("pasted", "hellohello");
  wait_seen(R"x(report {"pasted":"hellohello"})x");
  EXPECT_EQ(call({{"op", "accelerator"}, {"keys", "Ctrl+Shift+K"}})["error"],
            "no menu item with accelerator: Ctrl+Shift+K");

  // A close request as a window manager sends it: the handler keeps the window and hides it.
  ok({{"op", "window"}, {"label", "main"}, {"action", "close"}});
  wait_seen("window CloseRequested");
  wait_query([](const Json& q) { return q["visible"] == false; }, "the window hidden");

  // A second launch brings the hidden window back, and hands its link over, then ends.
  EXPECT_EQ(second_launch({}), 0);
  wait_seen("run 2");
  wait_query([](const Json& q) { return q["visible"] == true; }, "the window shown again");
  EXPECT_EQ(second_launch({"morvel://join/#abc"}), 0);
  wait_seen("run 1 morvel://join/#abc");
  EXPECT_EQ(quit(), 0);
}

TEST_F(GtkShellWindow, AsksTheXServerForTheButtonAndTheFrontmostProgram) {
  start_probe();
  Json window = wait_loaded();
  ASSERT_EQ(tool({"xdotool", "mousemove", "5", "5", "mousedown", "1"}), 0);
  wait_query([](const Json& q) { return q["pointerPressed"] == true; }, "the first button held");
  ASSERT_EQ(tool({"xdotool", "mouseup", "1"}), 0);
  wait_query([](const Json& q) { return q["pointerPressed"] == false; }, "the first button released");

  // No window manager runs: nothing is active until the test, acting as one, names the window.
  Json query = ok({{"op", "query"}});
  EXPECT_EQ(query["frontmostPid"], 0);
  EXPECT_EQ(query["thisProgram"], false);
  std::string xid = std::to_string(window["xid"].get<std::uint64_t>());
  ASSERT_EQ(tool({"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32c", "-set", "_NET_ACTIVE_WINDOW", xid}),
            0);
  std::int64_t pid = ok({{"op", "state"}})["pid"].get<std::int64_t>();
  query = wait_query([&](const Json& q) { return q["frontmostPid"] == pid; }, "the probe frontmost");
  EXPECT_EQ(query["thisProgram"], true);
  EXPECT_EQ(quit(), 0);
}

// A stand-in status-notifier host on the private bus (tray_host.py): one command line, one JSON answer line.
class TrayHost {
 public:
  explicit TrayHost(PipedChild child) : child_(child) {}
  ~TrayHost() {
    if (child_.input >= 0) ::close(child_.input);
    if (child_.pid > 0) ::waitpid(child_.pid, nullptr, 0);
    if (child_.output >= 0) ::close(child_.output);
  }
  Json read() {
    std::optional<std::string> line = reader_.read_line(child_.output);
    std::optional<Json> parsed = line ? parse_json(*line) : std::nullopt;
    return parsed ? *parsed : Json{{"error", "no answer from the host"}};
  }
  Json ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(::write(child_.input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return read();
  }
  // Asks until `check` holds of the answer (bounded).
  template <class Check>
  Json ask_until(const std::string& command, Check check) {
    auto deadline = std::chrono::steady_clock::now() + kGuiWait;
    for (;;) {
      Json answer = ask(command);
      if (check(answer) || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  PipedChild child_;
  LineReader reader_;
};

TEST_F(GtkShellWindow, ShowsTheTrayItemAndTheLauncherCountToAStatusNotifierHost) {
  TrayHost host(
      start_piped({MORVEL_PYTHON, std::string(MORVEL_GUI_SCRIPTS) + "/tray_host.py", root_.string()},
                  environment_, root_ / "tray_host.log"));
  ASSERT_EQ(host.read(), (Json{{"ready", true}})) << "see " << root_ / "tray_host.log";
  start_probe();
  wait_loaded();
  std::string pid = std::to_string(ok({{"op", "state"}})["pid"].get<std::int64_t>());

  Json item = host.ask("item " + pid);
  EXPECT_EQ(item["id"], "morvel-menu");
  EXPECT_EQ(item["label"], "");
  EXPECT_EQ(item["title"], "Ro Kalmet · 点击打开");
  EXPECT_EQ(item["menu"], (Json{"打开Ro Kalmet", "退出Ro Kalmet"}));

  ok({{"op", "update-tray"}, {"unread", 150}});
  item = host.ask_until("item " + pid,
                        [](const Json& answer) { return answer.value("label", Json()) == "99+"; });
  EXPECT_EQ(item["label"], "99+");
  EXPECT_EQ(item["title"], "Ro Kalmet · 150 条未读消息，点击打开");
  Json launcher =
      host.ask_until("launcher", [](const Json& answer) { return answer.value("count", Json()) == 150; });
  EXPECT_EQ(launcher,
            (Json{{"uri", "application://morvel-desktop.desktop"}, {"count", 150}, {"visible", true}}));

  ok({{"op", "update-tray"}, {"unread", 0}});
  item =
      host.ask_until("item " + pid, [](const Json& answer) { return answer.value("label", Json()) == ""; });
  EXPECT_EQ(item["title"], "Ro Kalmet · 点击打开");
  launcher =
      host.ask_until("launcher", [](const Json& answer) { return answer.value("visible", Json()) == false; });
  EXPECT_EQ(launcher["visible"], false);

  EXPECT_TRUE(host.ask("click 打开Ro Kalmet").contains("clicked"));
  wait_seen("tray tray-open");
  EXPECT_EQ(quit(), 0);
}

}  // namespace
}  // namespace morvel::testing_shell
