// The helper's clipboard, window activation, idle time, card saving and the sticker import's dialog under a
// private Xvfb: text read back byte for byte by xclip and read from what xclip offers, a card offered as
// image and link, the window manager's activation request for the right window, a picture chosen by its path,
// and the answers without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "card_codec.h"
#include "card_pictures.h"
#include "desktop_commands.h"
#include "desktop_fakes.h"
#include "services_process.h"
#include "sticker_commands.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace morvel::services {
namespace {

using namespace fakes;

// Runs the helper on a private X server and checks its work from outside, through xclip, Xlib,
// xdotool or the files it leaves. start_helper() joins the private buses and the chosen display
// into its environment, and answer() sends a command and waits for its reply. The dialog tests
// call request() and reply() separately, since that reply comes only after a key has been pressed
// in the window. Clipboard contents are offered by the running helper, so they are read before its
// input is closed. The last test starts the helper with no display to see what it answers then.
Json answer(ServicesProcess& helper, std::string_view command, Json payload) {
  helper.request("r", command, std::move(payload));
  std::optional<Json> line = helper.reply("r");
  if (!line) throw std::runtime_error("no answer to " + std::string(command));
  return *line;
}

// The CLIPBOARD selection as xclip reads it on `display`, as text or as `target`.
std::string read_clipboard(const std::string& display, const std::string& target = "") {
  // Filled with the reading end of xclip's output by the Child below; this function closes it when
  // done.
  int output = -1;
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
  // Without a target xclip asks for text. With one, such as image/png, it gives the raw bytes of
  // that form.
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  Child xclip(argv, {{"DISPLAY", display}}, &output);
  std::string text;
  char chunk[65536];
  // A selection owner that does not respond would leave xclip waiting, so the whole read has a
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting at most 100 ms at a time brings the loop back to its deadline even when no data
    // comes.
    pollfd ready{output, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    // Zero is the end of xclip's output and a negative result a failed read; both end the loop.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(output);
  // When the time runs out this is whatever had arrived, possibly nothing, so callers notice it as
  // a difference in the text.
  return text;
}

class DesktopDisplay : public ::testing::Test {
 protected:
  // merge() adds only names that are not there yet, so `extra` cannot replace a value set for the
  // private buses. The display is assigned afterwards and holds in any case.
  std::unique_ptr<ServicesProcess> start_helper(const std::string& display,
                                                std::map<std::string, std::string> extra = {}) {
    auto environment = buses_.environment();
    environment.merge(extra);
    environment["DISPLAY"] = display;
    return std::make_unique<ServicesProcess>(std::vector<std::string>{"--service"}, true, environment);
  }
  // The helper never reaches the machine's own buses.
  PrivateBuses buses_;
};

TEST_F(DesktopDisplay, ClipboardTextReadsBackByteForByte) {
  // Declared before the helper and therefore destroyed after it, so the X server outlives its
  // client. The other tests keep the same order.
  PrivateDisplay display;
  auto helper = start_helper(display.name());
  // At least 1,048,576 bytes, which the 65,536 byte buffer of read_clipboard() needs 16 or more
  // reads for. Each line contains its own offset, so a lost or swapped piece changes the text.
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
  // Only the property on the windows has to match, so no process with this number needs to exist.
  constexpr unsigned long kProgram = 424242;
  auto window_of = [&](unsigned long pid) {
    const Window window = XCreateSimpleWindow(x, root, 0, 0, 50, 50, 0, 0, 0);
    // Xlib takes 32-bit properties as an array of C long, even where a long has 64 bits. That is
    // why the process id and the client list are unsigned long.
    XChangeProperty(x, window, wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    return window;
  };
  // The client list runs from the oldest window to the newest. The one wanted is in the middle, so
  // taking the first match, or the last entry without looking at its process, would both fail.
  const Window earlier = window_of(kProgram);
  const Window latest = window_of(kProgram);
  const Window other = window_of(7);
  const unsigned long clients[] = {earlier, latest, other};
  XChangeProperty(x, root, client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(clients), 3);
  // Xlib holds requests back in a buffer. The server must have the windows and their properties
  // before the helper, on another connection, looks for them.
  XSync(x, False);

  auto helper = start_helper(display.name());
  EXPECT_EQ(compact(answer(*helper, "activate-main", Json::object({{"pid", kProgram}}))),
            R"({"id":"r","value":null})");
  std::optional<XClientMessageEvent> request;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!request && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks without a limit on an empty queue, so the socket is polled instead and the
    // deadline stays in force.
    if (XPending(x) == 0) {
      pollfd ready{ConnectionNumber(x), POLLIN, 0};
      ::poll(&ready, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(x, &event);
    // Other events reaching the root window are read and dropped; only the activation message ends
    // the wait.
    if (event.type == ClientMessage && event.xclient.message_type == active) request = event.xclient;
  }
  ASSERT_TRUE(request);
  EXPECT_EQ(request->window, latest);
  EXPECT_EQ(request->format, 32);
  // Source 2 marks the request as a direct user action, as from a pager; window managers may hold
  // back one from an ordinary application.
  EXPECT_EQ(request->data.l[0], 2);
  EXPECT_NE(request->data.l[1], 0) << "the X server's time";
  XCloseDisplay(x);
}

TEST_F(DesktopDisplay, ClipboardTextReadsWhatAnotherProgramOffers) {
  PrivateDisplay display;
  auto helper = start_helper(display.name());
  // An empty clipboard is a null value and not an error, which is kept for the missing display.
  EXPECT_EQ(compact(answer(*helper, "clipboard-text", nullptr)), R"({"id":"r","value":null})") << "empty";
  const std::string text = "另一个程序复制的文字：房间邀请";
  // The process id in the name keeps test runs at the same time apart.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("morvel-clipboard-" + std::to_string(::getpid()) + ".txt");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // xclip opens it.
  std::ofstream(file) << text;
  // xclip keeps the selection while it runs; once it reads back, it owns it.
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
              {{"DISPLAY", display.name()}});
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  // Taking over the selection happens some time after xclip has started, so its text is read until
  // it appears or the time is up.
  while (read_clipboard(display.name()) != text && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(compact(answer(*helper, "clipboard-text", nullptr)), compact(reply_value("r", text)));
  std::filesystem::remove(file);
}

TEST_F(DesktopDisplay, ACopiedCardIsOfferedAsImageAndLinkAndReadBackFromItsPixels) {
  PrivateDisplay display;
  auto helper = start_helper(display.name());
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-read", Json::object())), R"({"id":"r","value":null})")
      << "no image";
  const std::string link = "morvel://join/#HM5-CLIPBOARD7QKX2V9D4MN8RT6WPZ3YBC5HJ2";
  // A small card: the code of the link on a picture of its own.
  const std::string picture = *card::qr_png(link);
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-write",
                           Json::object({{"data", std::string(card::kPngDataPrefix) + base64_of(picture)},
                                         {"invitation", link}}))),
            R"({"id":"r","value":true})");
  // Pixels are compared and not file bytes, because the same picture may be encoded as a different
  // PNG.
  const std::optional<card::Pixels> offered = card::read_pixels(read_clipboard(display.name(), "image/png"));
  const std::optional<card::Pixels> original = card::read_pixels(picture);
  ASSERT_TRUE(offered);
  ASSERT_TRUE(original);
  EXPECT_EQ(offered->width, original->width);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing whole pixel arrays.
  EXPECT_TRUE(offered->rgba == original->rgba) << "the same pixels";
  // One write offers both forms: the same clipboard gives the picture to a reader asking for
  // image/png and the link to one asking for text.
  EXPECT_EQ(read_clipboard(display.name()), link);
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-read", Json::object())), compact(reply_value("r", link)));
  // Only the clipboard's own pixels count: a text that looks like a link is no card.
  EXPECT_EQ(compact(answer(*helper, "clipboard-write-text", Json::object({{"text", link}}))),
            R"({"id":"r","value":null})");
  // Writing text replaced the card's offer, the image included, so the answer is null although the
  // link itself is on the clipboard.
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-read", Json::object())), R"({"id":"r","value":null})");
  // A picture that is none is refused before the clipboard changes.
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-write",
                           Json::object({{"data", base64_of("no picture")}, {"invitation", link}}))),
            R"({"id":"r","error":"原生请求无效"})");
  // A JPEG card is offered as PNG, its pixels unchanged.
  const std::string jpeg = scaled_jpeg(*original, 100, 90);
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-write",
                           Json::object({{"data", std::string(card::kJpegDataPrefix) + base64_of(jpeg)},
                                         {"invitation", link}}))),
            R"({"id":"r","value":true})");
  const std::string offered_png = read_clipboard(display.name(), "image/png");
  EXPECT_TRUE(offered_png.starts_with("\x89PNG"));
  // The reference is the decoded JPEG and not the original, whose pixels the compression has
  // already changed.
  EXPECT_TRUE(card::read_pixels(offered_png)->rgba == card::read_pixels(jpeg)->rgba);
  // The code is still readable after the JPEG loss, and the refused picture in between has left
  // nothing behind.
  EXPECT_EQ(compact(answer(*helper, "clipboard-card-read", Json::object())), compact(reply_value("r", link)));
  // The offers end with the helper, cleanly.
  helper->close_input();
  EXPECT_EQ(helper->exit_status(), 0);
}

TEST_F(DesktopDisplay, IdleCountsFromTheLastInput) {
  PrivateDisplay display;
  auto helper = start_helper(display.name());
  const std::string move = "DISPLAY=" + display.name() + " xdotool mousemove 17 23";
  // The pointer is moved after the helper has started and just before the question, so this
  // movement is the latest input.
  ASSERT_EQ(std::system(move.c_str()), 0);
  const Json reply = answer(*helper, "idle", nullptr);
  // Checked before the number is taken out: an error answer becomes null here, and converting that
  // would throw without showing the reply.
  ASSERT_TRUE(is_unsigned_integer(reply.value("value", Json()))) << compact(reply);
  // An upper bound only, since the time between the movement and the answer depends on the
  // machine's load.
  EXPECT_LE(reply.at("value").get<std::uint64_t>(), 10U);
}

TEST_F(DesktopDisplay, TheSavedCardIsThePicturesBytesInTheNamedFile) {
  PrivateDisplay display;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("morvel-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "Ro Kalmet 房卡.png";
  // The target already exists with other content, so the save has to replace it and not append or
  // refuse.
  std::ofstream(file) << "an earlier file";
  // The variable names the file directly, so no dialog opens and no key has to be pressed.
  auto helper = start_helper(display.name(), {{std::string(kSavePathVariable), file.string()}});
  const std::string picture = *card::qr_png("morvel://join/#HM5-SAVED");
  EXPECT_EQ(compact(answer(*helper, "room-card-save-file",
                           Json::object({{"data", std::string(card::kPngDataPrefix) + base64_of(picture)},
                                         {"invitation", "morvel://join/#HM5-SAVED"}}))),
            R"({"id":"r","value":true})");
  std::ifstream saved(file, std::ios::binary);
  // The file must equal the decoded bytes of the request, so the picture is not encoded again on
  // the way to the disk.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), picture);
  // Only the file itself is left in the folder: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove_all(folder);
}

// The whole screen of `display` as a PNG file.
void screenshot(const std::string& display, const std::filesystem::path& file) {
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, root, &attributes);
  // ZPixmap gives whole pixel values, which XGetPixel below returns one by one.
  XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  card::Pixels pixels{attributes.width, attributes.height, {}};
  for (int y = 0; y < attributes.height; ++y) {
    for (int x_at = 0; x_at < attributes.width; ++x_at) {
      const unsigned long pixel = XGetPixel(image, x_at, y);
      // Red, green and blue are taken from the high byte down: 0x336699 becomes 51, 102 and 153.
      // This fits a screen with eight bits per colour, and the alpha is always full.
      pixels.rgba.insert(pixels.rgba.end(), {static_cast<std::uint8_t>((pixel >> 16) & 0xff),
                                             static_cast<std::uint8_t>((pixel >> 8) & 0xff),
                                             static_cast<std::uint8_t>(pixel & 0xff), 255});
    }
  }
  XDestroyImage(image);
  XCloseDisplay(x);
  // The artifact folder may not exist on a first run, and opening the file would then fail without
  // a message.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << card::write_png(pixels);
}

TEST_F(DesktopDisplay, TheSaveDialogSavesWhereTheUserChoosesOrNothingWhenCancelled) {
  PrivateDisplay display;
  // A home of the test's own whose pictures folder the dialog opens in.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("morvel-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Pictures");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  auto helper = start_helper(display.name(), {{"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"XDG_DATA_HOME", (home / ".local/share").string()},
                                              {"XDG_CACHE_HOME", (home / ".cache").string()},
                                              // A shown window's font library keeps its caches to the end.
                                              {"ASAN_OPTIONS", "detect_leaks=0"}});
  const std::string link = "morvel://join/#HM5-DIALOG";
  const std::string picture = *card::qr_png(link);
  const Json card =
      Json::object({{"data", std::string(card::kPngDataPrefix) + base64_of(picture)}, {"invitation", link}});
  // The dialog takes the key once it has the focus; Return saves under the suggested name, Escape cancels.
  auto press = [&](const char* key, const char* shot) {
    // --sync waits until a window with exactly this title exists, and timeout ends the wait after
    // 30 seconds with a failing status.
    const std::string find =
        "DISPLAY=" + display.name() + " timeout 30 xdotool search --sync --name '^保存房卡$'";
    ASSERT_EQ(std::system((find + " >/dev/null").c_str()), 0) << "the dialog appears";
    // Taken after the window has been found and before the key, which closes it.
    screenshot(display.name(), std::filesystem::path(MORVEL_TEST_ARTIFACTS) / shot);
    // The search runs again so that xdotool passes the window it finds on to windowfocus; the key
    // goes out only when the focus has arrived.
    ASSERT_EQ(std::system((find + " windowfocus --sync key " + key).c_str()), 0);
  };
  // answer() cannot be used here: it would wait for a reply that comes only after the key below.
  helper->request("save", "room-card-save-file", card);
  press("Return", "services-save-dialog.png");
  EXPECT_EQ(compact(*helper->reply("save")), R"({"id":"save","value":true})");
  // Proves both the folder from the test's own settings and the suggested name, as Return was
  // pressed without typing one.
  std::ifstream saved(home / "Pictures" / "Ro Kalmet 房卡.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), picture);

  // A second dialog of the same helper. Cancelling answers false and not an error, so a caller can
  // tell a changed mind from a failed save.
  helper->request("cancel", "room-card-save-file", card);
  press("Escape", "services-save-dialog-again.png");
  EXPECT_EQ(compact(*helper->reply("cancel")), R"({"id":"cancel","value":false})");
  helper->close_input();
  EXPECT_EQ(helper->exit_status(), 0);
  std::filesystem::remove_all(home);
}

TEST_F(DesktopDisplay, TheImportDialogAnswersTheChosenFileOrNothingWhenCancelled) {
  PrivateDisplay display;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("morvel-import-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".config");
  const std::string picture = *card::qr_png("sticker");
  std::ofstream(home / "picked.png", std::ios::binary) << picture;
  auto helper = start_helper(display.name(), {{"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"XDG_DATA_HOME", (home / ".local/share").string()},
                                              {"XDG_CACHE_HOME", (home / ".cache").string()},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}});
  const std::string find =
      "DISPLAY=" + display.name() + " timeout 30 xdotool search --sync --name '^导入表情$'";
  // Leaves the dialog focused and sends no key itself, because one round types a path and the
  // other only cancels.
  auto focused = [&](const char* shot) {
    ASSERT_EQ(std::system((find + " >/dev/null").c_str()), 0) << "the dialog appears";
    screenshot(display.name(), std::filesystem::path(MORVEL_TEST_ARTIFACTS) / shot);
    ASSERT_EQ(std::system((find + " windowfocus --sync").c_str()), 0);
  };
  const Json payload = Json::object({{"multiple", true}, {"sticker", true}});
  helper->request("pick", "choose-images", payload);
  focused("services-import-dialog.png");
  // Ctrl+L opens the dialog's location field, which takes the typed path once it is shown (keys sent before
  // then are dropped: a loaded machine needs the pause); Return chooses the file.
  const std::string type = "DISPLAY=" + display.name() + " xdotool key ctrl+l sleep 1.5 type --delay 20 '" +
                           (home / "picked.png").string() + "' && DISPLAY=" + display.name() +
                           " xdotool sleep 0.5 key Return";
  ASSERT_EQ(std::system(type.c_str()), 0);
  // The answer is a list even for a single file. It has the name without its folder and the file's
  // unchanged bytes as plain base64, with no data URL prefix.
  EXPECT_EQ(compact(*helper->reply("pick")),
            R"({"id":"pick","value":[{"name":"picked.png","data":")" + base64_of(picture) + R"("}]})");

  // With the same payload, cancelling gives an empty list, so the caller handles one kind of value
  // in both cases.
  helper->request("cancel", "choose-images", payload);
  focused("services-import-dialog-again.png");
  // No window is named here: the key goes to whichever has the focus, which focused() has just
  // given to the dialog.
  ASSERT_EQ(std::system(("DISPLAY=" + display.name() + " xdotool key Escape").c_str()), 0);
  EXPECT_EQ(compact(*helper->reply("cancel")), R"({"id":"cancel","value":[]})");
  helper->close_input();
  EXPECT_EQ(helper->exit_status(), 0);
  std::filesystem::remove_all(home);
}

TEST_F(DesktopDisplay, WithoutADisplayTheClipboardIsUnavailableAndActivationStillAnswers) {
  auto helper = start_helper("");
  // A valid picture with its link, so the errors below come from the missing display and not from
  // the payload.
  const Json card = Json::object(
      {{"data", base64_of(*card::qr_png("morvel://join/#HM5-X"))}, {"invitation", "morvel://join/#HM5-X"}});
  struct Case {
    const char* command;
    Json payload;
    std::string answer;
  };
  // Reading commands answer with an error here, where an empty clipboard on a display gives null.
  // Only activate-main still answers null, as it does when a window was found, so its answer does
  // not tell whether one was raised.
  const Case cases[] = {
      {"clipboard-write-text", Json::object({{"text", "x"}}), R"({"id":"r","error":"剪贴板不可用"})"},
      {"activate-main", Json::object({{"pid", 1}}), R"({"id":"r","value":null})"},
      {"clipboard-text", nullptr, R"({"id":"r","error":"剪贴板不可用"})"},
      {"clipboard-card-read", Json::object(), R"({"id":"r","error":"剪贴板不可用"})"},
      {"clipboard-card-write", card, R"({"id":"r","error":"剪贴板不可用"})"},
      {"idle", nullptr, R"({"id":"r","error":"系统空闲时间不可用"})"},
      {"room-card-save-file", card, R"({"id":"r","error":"无法显示保存窗口"})"},
      {"choose-images", Json::object({{"multiple", true}, {"sticker", true}}),
       R"({"id":"r","error":"无法显示选择窗口"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(compact(answer(*helper, c.command, c.payload)), c.answer);
  }
}

}  // namespace
}  // namespace morvel::services
