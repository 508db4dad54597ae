// The helper's clipboard and window activation under a private Xvfb: text read back byte for byte by xclip,
// the window manager's activation request for the right window, and the answers without a display.
#include <gtest/gtest.h>

#include "desktop_commands.h"
#include "desktop_fakes.h"
#include "services_process.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace morvel::services {
namespace {

using namespace fakes;

Json answer(ServicesProcess& helper, std::string_view command, Json payload) {
  helper.request("r", command, std::move(payload));
  std::optional<Json> line = helper.reply("r");
  if (!line) throw std::runtime_error("no answer to " + std::string(command));
  return *line;
}

// The CLIPBOARD selection as xclip reads it on `display`.
std::string read_clipboard(const std::string& display) {
  int output = -1;
  Child xclip({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display}}, &output);
  std::string text;
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{output, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(output);
  return text;
}

class DesktopDisplay : public ::testing::Test {
 protected:
  std::unique_ptr<ServicesProcess> start_helper(const std::string& display) {
    auto environment = buses_.environment();
    environment["DISPLAY"] = display;
    return std::make_unique<ServicesProcess>(std::vector<std::string>{"--service"}, true, environment);
  }
  // The helper never reaches the machine's own buses.
  PrivateBuses buses_;
};

TEST_F(DesktopDisplay, ClipboardTextReadsBackByteForByte) {
  PrivateDisplay display;
  auto helper = start_helper(display.name());
  std::string large;
  while (large.size() < (1U << 20)) large += "剪贴板中的文字 line " + std::to_string(large.size()) + "\n";
  for (const std::string& text : {std::string("复制的消息：你好，世界"), large}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(compact(answer(*helper, "clipboard-write-text", Json::object({{"text", text}}))),
              R"({"id":"r","value":null})");
    EXPECT_EQ(read_clipboard(display.name()), text);
  }
  // The toolkit ends with the helper, cleanly.
  helper->close_input();
  EXPECT_EQ(helper->exit_status(), 0);
}

TEST_F(DesktopDisplay, ActivateMainAsksTheWindowManagerForTheProcesssLatestWindow) {
  PrivateDisplay display;
  Display* x = XOpenDisplay(display.name().c_str());
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  // The test is the window manager: activation requests come to it as client messages on the root.
  XSelectInput(x, root, SubstructureRedirectMask);
  const Atom wm_pid = XInternAtom(x, "_NET_WM_PID", False);
  const Atom client_list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  constexpr unsigned long kProgram = 424242;
  auto window_of = [&](unsigned long pid) {
    const Window window = XCreateSimpleWindow(x, root, 0, 0, 50, 50, 0, 0, 0);
    XChangeProperty(x, window, wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return window;
  };
  const Window earlier = window_of(kProgram);
  const Window latest = window_of(kProgram);
  const Window other = window_of(7);
  const unsigned long clients[] = {earlier, latest, other};
  XChangeProperty(x, root, client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(clients), 3);
  XSync(x, False);

  auto helper = start_helper(display.name());
  EXPECT_EQ(compact(answer(*helper, "activate-main", Json::object({{"pid", kProgram}}))),
            R"({"id":"r","value":null})");
  std::optional<XClientMessageEvent> request;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!request && std::chrono::steady_clock::now() < deadline) {
    if (XPending(x) == 0) {
      pollfd ready{ConnectionNumber(x), POLLIN, 0};
      ::poll(&ready, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == ClientMessage && event.xclient.message_type == active) request = event.xclient;
  }
  ASSERT_TRUE(request);
  EXPECT_EQ(request->window, latest);
  EXPECT_EQ(request->format, 32);
  EXPECT_EQ(request->data.l[0], 2);
  EXPECT_NE(request->data.l[1], 0) << "the X server's time";
  XCloseDisplay(x);
}

TEST_F(DesktopDisplay, WithoutADisplayTheClipboardIsUnavailableAndActivationStillAnswers) {
  auto helper = start_helper("");
  EXPECT_EQ(compact(answer(*helper, "clipboard-write-text", Json::object({{"text", "x"}}))),
            R"({"id":"r","error":"剪贴板不可用"})");
  EXPECT_EQ(compact(answer(*helper, "activate-main", Json::object({{"pid", 1}}))),
            R"({"id":"r","value":null})");
}

}  // namespace
}  // namespace morvel::services
