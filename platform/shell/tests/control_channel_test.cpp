// The control channel over its real socket, against the headless shell: every op, bad lines, and the
// same-user rule.
#include "control_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "headless_fixture.h"
#include "line_reader.h"
#include "morvel/crypto.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

using testing_shell::HeadlessShellFixture;
using testing_shell::kTestPolicy;

// One connection to the channel: a line out, a line back (at most 30 s).
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filling the address supplies the null byte that ends the copied path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // The result is stored, not asserted, because a fatal gtest assertion cannot be used in a
    // constructor. The tests check connected() themselves.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // With MSG_NOSIGNAL, a channel that has already hung up makes send fail and the assertion report
  // it, where SIGPIPE would end the whole test process. A partial send also counts as a failure.
  void write(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // The next line, or nullopt at the end of the stream or after 30 s.
  std::optional<std::string> read_line() { return reader_.read_line(fd_); }

  // Sends one request as one line and waits for one line back. A stream that ended, a timeout and
  // an unparsable answer all come back as a null Json.
  Json call(const Json& request) {
    write(compact(request) + "\n");
    std::optional<std::string> line = read_line();
    if (!line) return Json();
    return parse_json(*line).value_or(Json());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  testing_shell::LineReader reader_;
};

// Puts a control channel and one connected client on top of the headless shell. Requests go out
// through ok() and error(), the shell's handlers run on its loop thread, and what they saw is read
// back from log. Tests can also call the shell directly and then look at the result through the
// channel.
class ControlChannelTest : public HeadlessShellFixture {
 protected:
  // The handlers are registered before the base SetUp starts the loop, so no event can run ahead
  // of them. The channel is opened after that, with the main window in place, and the client
  // connects last.
  void SetUp() override {
    // Each handler holds its own copy of the shared pointer. The log is a member of this class and
    // is destroyed before the base class's shell, so a captured this would not be enough to keep
    // the vector alive as long as the handlers.
    shell.on_menu_event([log = log](std::string_view id) { log->push_back("menu " + std::string(id)); });
    shell.on_tray_click(
        [log = log](TrayClick click) { log->push_back("click " + std::to_string(static_cast<int>(click))); });
    shell.on_tray_menu_event([log = log](std::string_view id) { log->push_back("tray " + std::string(id)); });
    shell.on_run_event([log = log](const RunEvent& event) {
      log->push_back("run " + std::to_string(static_cast<int>(event.kind)) +
                     (event.urls.empty() ? "" : " " + event.urls[0]));
    });
    // An argument named "fail" turns into a rejection with its text; anything else is sent back
    // unchanged. Returning false leaves the command untaken, and the shell then answers that it
    // does not exist.
    shell.set_invoke_handler([](CommandRequest& request) {
      if (request.command != "echo") return false;
      if (request.args.contains("fail")) {
        request.resolver.reject(request.args["fail"].get<std::string>());
      } else {
        request.resolver.resolve(request.args);
      }
      return true;
    });
    HeadlessShellFixture::SetUp();
    ControlChannelOptions options{path(), std::string(kTestPolicy), {}, {}};
    // An op added by the embedder, run by the channel like its own. The value -1 marks a request
    // that carried no unread count.
    options.extra_ops["update-tray"] = [this](const Json& request) -> Result<Json> {
      unread = request.value("unread", -1);
      return Json(nullptr);
    };
    Result<std::unique_ptr<ControlChannel>> opened = ControlChannel::open(shell, shell, std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    channel = std::move(*opened);
    client = std::make_unique<Client>(path());
    ASSERT_TRUE(client->connected());
  }
  // Undoes SetUp in reverse. The channel was given the shell and an op that captures this fixture,
  // so it goes before the shell stops.
  void TearDown() override {
    client.reset();
    channel.reset();
    HeadlessShellFixture::TearDown();
  }
  // Nothing in the fixture makes the "control" subdirectory, so opening the channel has to create
  // it; TheSocketIsPrivate checks the mode it gets.
  std::string path() const { return (directory.path() / "control" / "shell.sock").string(); }
  // Numbers the request, checks that the same id comes back and returns what stands under "ok".
  // This covers the channel's own answer only: a command that was rejected still arrives here as
  // {"error": ...} inside a successful answer.
  Json ok(Json request) {
    request["id"] = next_id;
    Json answer = client->call(request);
    EXPECT_EQ(answer.value("id", Json()), next_id) << compact(answer);
    ++next_id;
    EXPECT_TRUE(answer.contains("ok")) << compact(request) << " -> " << compact(answer);
    return answer.value("ok", Json());
  }
  // The counterpart of ok() for requests the channel itself refuses. It sends a fixed text id,
  // leaves next_id alone and returns an empty string if the answer holds no error.
  std::string error(Json request) {
    request["id"] = "e";
    Json answer = client->call(request);
    EXPECT_TRUE(answer.contains("error")) << compact(request) << " -> " << compact(answer);
    return answer.value("error", std::string());
  }
  Json main_window() { return ok({{"op", "state"}})["windows"][0]; }

  fakes::TemporaryDirectory directory;
  std::unique_ptr<ControlChannel> channel;
  std::unique_ptr<Client> client;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  int unread = -1;
  int next_id = 1;
};

TEST_F(ControlChannelTest, TheSocketIsPrivate) {
  // Both layers are checked: only the owner may read or write the socket, and only the owner may
  // enter the directory that holds it.
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((directory.path() / "control").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ControlChannelTest, StateInvokeEventsNavigateAndAsset) {
  Json state = ok({{"op", "state"}});
  // The full object is compared, so adding or renaming a field of the window state fails here. The
  // title and the sizes come from window_spec: 960 by 640, with a minimum of 460 by 480.
  Json expected_window = {{"label", "main"},    {"page", "index.html"}, {"title", "Ro Kalmet"},
                          {"visible", true},    {"focused", false},     {"minimized", false},
                          {"maximized", false}, {"fullscreen", false},  {"x", 0.0},
                          {"y", 0.0},           {"width", 960.0},       {"height", 640.0},
                          {"scale", 1.0},       {"minWidth", 460.0},    {"minHeight", 480.0},
                          {"badge", nullptr}};
  EXPECT_TRUE(json_equal(state, Json{{"windows", Json::array({expected_window})},
                                     {"tray", nullptr},
                                     {"menu", Json::array()},
                                     {"exitStatus", nullptr}}))
      << compact(state);

  // Two levels of result meet here: ok() has already removed the channel's, and the inner "ok" or
  // "error" is what the command answered.
  EXPECT_TRUE(
      json_equal(ok({{"op", "invoke"}, {"window", "main"}, {"command", "echo"}, {"args", {{"a", 1}}}}),
                 Json{{"ok", {{"a", 1}}}}));
  EXPECT_TRUE(json_equal(
      ok({{"op", "invoke"}, {"window", "main"}, {"command", "echo"}, {"args", {{"fail", "房间不存在"}}}}),
      Json{{"error", "房间不存在"}}));
  EXPECT_TRUE(
      json_equal(ok({{"op", "invoke"}, {"window", "main"}, {"command", "nope"}, {"args", Json::object()}}),
                 Json{{"error", "命令不存在：nope"}}));
  // The handler would echo an array as readily as an object, so this error shows that the
  // arguments are checked before the handler sees them.
  EXPECT_TRUE(
      json_equal(ok({{"op", "invoke"}, {"window", "main"}, {"command", "echo"}, {"args", Json::array()}}),
                 Json{{"error", "命令参数无效：echo"}}));
  EXPECT_TRUE(json_equal(ok({{"op", "invoke"}, {"window", "gone"}, {"command", "echo"}}),
                         Json{{"error", "窗口不存在：gone"}}));

  // No page listens for these events, yet both are reported, because the op reads the window's
  // journal. Reading also empties it, as the second call shows.
  ASSERT_TRUE(shell.emit_to("main", "tick", 1));
  ASSERT_TRUE(shell.emit("tock", Json{{"n", 2}}));
  EXPECT_TRUE(json_equal(ok({{"op", "events"}, {"window", "main"}}),
                         Json::array({Json{{"event", "tick"}, {"payload", 1}},
                                      Json{{"event", "tock"}, {"payload", {{"n", 2}}}}})));
  EXPECT_TRUE(json_equal(ok({{"op", "events"}, {"window", "main"}}), Json::array()));

  EXPECT_TRUE(json_equal(ok({{"op", "navigate"}, {"window", "main"}, {"url", "https://example.invalid/"}}),
                         Json{{"allowed", false}}));
  EXPECT_TRUE(
      json_equal(ok({{"op", "navigate"}, {"window", "main"}, {"url", "morvel-app://localhost/index.html"}}),
                 Json{{"allowed", true}}));

  Json page = ok({{"op", "asset"}, {"path", "/"}});
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["contentType"], "text/html; charset=utf-8");
  std::string nonce = page["nonce"].get<std::string>();
  EXPECT_NE(page["csp"].get<std::string>().find("'nonce-" + nonce + "'"), std::string::npos);
  Json script = ok({{"op", "asset"}, {"path", "/interface-1.js"}});
  // The answer carries a digest of the file, which must match the digest of the embedded bytes.
  EXPECT_EQ(script["sha256"], sha256_hex(as_bytes(*embedded_asset("interface-1.js"))));
  EXPECT_EQ(script["csp"], "");
  EXPECT_EQ(ok({{"op", "asset"}, {"path", "/missing"}})["status"], 404);
}

TEST_F(ControlChannelTest, WindowActionsAndHeadlessKnobs) {
  // The monitor has scale 2, yet the sizes below keep their plain values: state reports logical
  // units, so the minimum width reads 460 and not 920.
  ASSERT_TRUE(ok({{"op", "monitors"},
                  {"list", {{{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}, {"scale", 2}}}}})
                  .is_null());
  // 300 by 300 is below the window's minimum, so the size is raised to 460 by 480 and the request
  // still succeeds.
  ok({{"op", "window"}, {"label", "main"}, {"action", "resize"}, {"width", 300}, {"height", 300}});
  ok({{"op", "window"}, {"label", "main"}, {"action", "move"}, {"x", 40}, {"y", 50}});
  Json window = main_window();
  EXPECT_EQ(window["width"], 460.0);
  EXPECT_EQ(window["height"], 480.0);
  EXPECT_EQ(window["x"], 40.0);
  EXPECT_EQ(window["scale"], 2.0);
  for (const char* action : {"focus", "maximize"})
    ok({{"op", "window"}, {"label", "main"}, {"action", action}});
  window = main_window();
  EXPECT_TRUE(window["focused"].get<bool>());
  EXPECT_TRUE(window["maximized"].get<bool>());
  EXPECT_EQ(window["width"], 1440.0);
  for (const char* action : {"restore", "fullscreen"})
    ok({{"op", "window"}, {"label", "main"}, {"action", action}});
  EXPECT_TRUE(main_window()["fullscreen"].get<bool>());
  for (const char* action : {"restore", "blur", "minimize"}) {
    ok({{"op", "window"}, {"label", "main"}, {"action", action}});
  }
  window = main_window();
  EXPECT_FALSE(window["focused"].get<bool>());
  EXPECT_TRUE(window["minimized"].get<bool>());
  EXPECT_FALSE(window["fullscreen"].get<bool>());
  // The size set before maximising has come through a round of maximise and a round of full
  // screen, each ended by restore.
  EXPECT_EQ(window["width"], 460.0);

  ok({{"op", "pointer"}, {"pressed", true}});
  EXPECT_TRUE(shell.pointer_pressed());
  ok({{"op", "frontmost"}, {"pid", 77}, {"takesEffect", false}});
  EXPECT_EQ(shell.frontmost_application().pid, 77);

  // This fixture registers no window event handler that could prevent the close, so the window
  // really goes, and later actions on it are refused by label.
  ok({{"op", "window"}, {"label", "main"}, {"action", "close"}});
  shell.settle();
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(error({{"op", "window"}, {"label", "main"}, {"action", "focus"}}), "窗口不存在：main");
}

TEST_F(ControlChannelTest, MenusTrayRunEventsAndQuit) {
  MenuItem diagnostics;
  diagnostics.id = "diagnostics";
  diagnostics.text = "连接诊断（可截图）";
  diagnostics.accelerator = "CmdOrCtrl+Shift+D";
  // This item has no id and no accelerator on purpose: the state must report both as null.
  MenuItem about;
  about.text = "About";
  MenuItem open;
  open.id = "tray-open";
  open.text = "打开Ro Kalmet";
  TrayIcon tray;
  tray.id = "morvel-menu";
  // A one-pixel icon with four bytes of data. The state gives only a digest, taken over just these
  // four bytes and not over the dimensions.
  tray.icon = {1, 1, {1, 2, 3, 4}};
  tray.tooltip = "Ro Kalmet · 点击打开";
  tray.menu = {open};
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_menu_bar({Submenu{"帮助", {about, diagnostics}}}); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_tray(tray); }));

  Json state = ok({{"op", "state"}});
  EXPECT_TRUE(
      json_equal(state["tray"], Json{{"id", "morvel-menu"},
                                     {"title", nullptr},
                                     {"tooltip", "Ro Kalmet · 点击打开"},
                                     {"iconSha256", sha256_hex(std::vector<std::uint8_t>{1, 2, 3, 4})},
                                     {"menu", {{{"id", "tray-open"}, {"text", "打开Ro Kalmet"}}}}}))
      << compact(state["tray"]);
  EXPECT_TRUE(json_equal(state["menu"],
                         Json::array({Json{{"title", "帮助"},
                                           {"items",
                                            {{{"id", nullptr}, {"text", "About"}, {"accelerator", nullptr}},
                                             {{"id", "diagnostics"},
                                              {"text", "连接诊断（可截图）"},
                                              {"accelerator", "CmdOrCtrl+Shift+D"}}}}}})))
      << compact(state["menu"]);

  // The menu op names the item and the accelerator op names its keys. Both end in the same handler
  // with the same id, so the log holds "menu diagnostics" twice.
  ok({{"op", "menu"}, {"item", "diagnostics"}});
  ok({{"op", "accelerator"}, {"keys", "CmdOrCtrl+Shift+D"}});
  // The log shows clicks by their enum value: left-up is 0 and double is 3.
  ok({{"op", "tray"}, {"click", "left-up"}});
  ok({{"op", "tray"}, {"click", "double"}});
  ok({{"op", "tray"}, {"menu", "tray-open"}});
  ok({{"op", "run-event"}, {"kind", "opened"}, {"urls", {"morvel://join/#abc"}}});
  ok({{"op", "run-event"}, {"kind", "reopen"}});
  ok({{"op", "update-tray"}, {"unread", 5}});
  EXPECT_EQ(unread, 5);
  // Each of these requests is refused before any handler runs; the log compared below has no entry
  // for them.
  EXPECT_EQ(error({{"op", "menu"}, {"item", "nope"}}), "no menu item: nope");
  EXPECT_EQ(error({{"op", "tray"}, {"click", "middle"}}), "missing or invalid field: click");
  EXPECT_EQ(error({{"op", "run-event"}, {"kind", "later"}}), "missing or invalid field: kind");
  EXPECT_EQ(error({{"op", "screenshot"}, {"window", "main"}, {"path", "/tmp/x.png"}}),
            "this op needs the toolkit shell");
  // The headless shell has no page engine to run a script in.
  EXPECT_EQ(error({{"op", "eval"}, {"window", "main"}, {"script", "return 1;"}}),
            "this op needs the toolkit shell");
  // The missing script is reported ahead of the missing page engine, so an op's fields are checked
  // before the shell's abilities.
  EXPECT_EQ(error({{"op", "eval"}, {"window", "main"}}), "missing or invalid field: script");
  // The log is read without waiting, so an op must be answered only after its handler has run.
  EXPECT_EQ(*log, (std::vector<std::string>{"menu diagnostics", "menu diagnostics", "click 0", "click 3",
                                            "tray tray-open", "run 1 morvel://join/#abc", "run 2"}));

  // The quit request is answered, the loop then ends with status 0, and the exit request is the
  // last event logged as kind 0. The channel outlives the loop: it still answers, but an op that
  // needs the main thread gets the closed-channel error.
  ok({{"op", "quit"}});
  EXPECT_EQ(shell.join(), 0);
  EXPECT_EQ(log->back(), "run 0");
  EXPECT_EQ(error({{"op", "state"}}), "receiving on a closed channel");
}

TEST_F(ControlChannelTest, BadLinesAnswerAnErrorAndTheChannelStaysOpen) {
  client->write("not json\n");
  // The raw line is compared, so the order of its keys counts too. The id is null because none
  // could be read from the request.
  EXPECT_EQ(client->read_line(), R"({"id":null,"error":"the line is not a JSON object"})");
  // Valid JSON is not enough: a request has to be an object.
  client->write("[1,2]\n");
  EXPECT_EQ(client->read_line(), R"({"id":null,"error":"the line is not a JSON object"})");
  EXPECT_EQ(error({{"op", "dance"}}), "unknown op: dance");
  EXPECT_EQ(error(Json::object()), "missing or invalid field: op");
  EXPECT_EQ(error({{"op", "events"}}), "missing or invalid field: window");
  // The list is an array, but its entry has only x; an incomplete monitor makes the whole field
  // invalid.
  EXPECT_EQ(error({{"op", "monitors"}, {"list", {{{"x", 0}}}}}), "missing or invalid field: list");
  // Two requests in one write, answered in order.
  client->write(R"({"id":1,"op":"events","window":"main"})"
                "\n"
                R"({"id":2,"op":"asset","path":"/x"})"
                "\n");
  EXPECT_EQ(parse_json(*client->read_line())->at("id"), 1);
  EXPECT_EQ(parse_json(*client->read_line())->at("id"), 2);
  // After all the refused lines above, the same connection still serves a request.
  EXPECT_EQ(ok({{"op", "state"}})["windows"].size(), 1u);
}

TEST_F(ControlChannelTest, ALineOverOneMebibyteEndsTheConnection) {
  // One byte over 1,048,576 and no newline: the limit has to act on the bytes received so far,
  // because the line never ends.
  client->write(std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(client->read_line(), R"({"id":null,"error":"the line is longer than 1 MiB"})");
  EXPECT_EQ(client->read_line(), std::nullopt);
  // Only the offending connection was closed; the channel goes on accepting new ones.
  Client next(path());
  EXPECT_EQ(next.call({{"id", 1}, {"op", "events"}, {"window", "main"}})["ok"], Json::array());
}

TEST_F(ControlChannelTest, AConnectionOfAnotherUserIsRefused) {
  // The fixture's channel already holds its own path, so this second channel on the same shell
  // gets a directory of its own.
  fakes::TemporaryDirectory other;
  std::string other_path = (other.path() / "shell.sock").string();
  // The channel answers only the user it is told; this process connects as someone else to it.
  ControlChannelOptions options{other_path, std::string(kTestPolicy), {}, ::geteuid() + 1};
  Result<std::unique_ptr<ControlChannel>> opened = ControlChannel::open(shell, shell, std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  Client stranger(other_path);
  ASSERT_TRUE(stranger.connected());
  // The client has sent nothing yet. Connecting succeeds at socket level, and the channel then
  // writes its refusal unasked and closes.
  EXPECT_EQ(stranger.read_line(), R"({"id":null,"error":"connection refused: another user"})");
  EXPECT_EQ(stranger.read_line(), std::nullopt);
}

TEST(ControlChannelOpen, RefusesADirectoryOthersCanEnter) {
  // The shell is never started: both refusals come from checks on the path, before a loop is
  // needed.
  HeadlessShell shell{std::string(kTestPolicy)};
  fakes::TemporaryDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  Result<std::unique_ptr<ControlChannel>> opened = ControlChannel::open(
      shell, shell, ControlChannelOptions{(directory.path() / "shell.sock").string(), "", {}, {}});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(
      opened.error().starts_with("the control socket's directory must be the user's own with mode 0700"));
  // A regular file already at the socket's path must make the open fail and not be taken for a
  // stale socket.
  fakes::write_file(directory.path() / "file", "x");
  // Mode 0700 lets the directory check pass, so that the check of the path itself is reached.
  ASSERT_EQ(::chmod(directory.path().c_str(), 0700), 0);
  opened = ControlChannel::open(shell, shell,
                                ControlChannelOptions{(directory.path() / "file").string(), "", {}, {}});
  EXPECT_EQ(error_of(opened), "the control socket path exists and is no socket");
}

}  // namespace
}  // namespace morvel
