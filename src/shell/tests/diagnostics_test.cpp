#include "shell/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.h"
#include "headless_shell.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "shell/app_config.h"
#include "shell_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

const DiagnosticsGates kAllGates{.usable = true, .local_permitted = true, .version_allowed = true};

TEST(DiagnosticsView, WithoutARoomHoldsTheDefaultsAndTheStatusChain) {
  struct Case {
    DiagnosticsGates gates;
    std::string status;
  };
  const Case cases[] = {
      {{true, false, false}, "等待加入"},
      {{true, true, true}, "等待加入"},
      {{false, true, false}, "本地通信可用 · 公网正在恢复"},
      {{false, true, true}, "本地通信可用 · 公网正在恢复"},
      {{false, false, true}, "本机记录可用 · 正在恢复连接"},
      {{false, false, false}, "通信已停用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Json view = diagnostics_view("0.3.69", "session-1", c.gates, nullptr);
    EXPECT_EQ(view.dump(), R"({"version":"0.3.69","build":"C++ · GTK 3 · WebKitGTK 4.1","mode":"尚未加入",)"
                           R"("fingerprint":"—","status":")" +
                               c.status +
                               R"(","serviceConnected":false,"endpoint":"","connectionMode":"等待连接",)"
                               R"("transportCount":0,"secureCount":0,"errorCode":"","canRetry":false,)"
                               R"("attempts":[],"generation":""})");
  }
}

TEST(DiagnosticsView, ARoomReplacesItsKeysInPlace) {
  const DiagnosticsRoom room{
      .code = "HM5-AAAA-BBBB-CCCC",
      .extra = Json{{"mode", "internet"},
                    {"relayConnected", true},
                    {"relayEndpoint", "wss://relay.example/ws"},
                    {"routes", Json{{"a", "lan"}, {"b", "internet"}}},
                    {"transportPeers", Json::array({"a", "b", "c"})},
                    {"relayErrorCode", "RELAY_HTTP_503"},
                    {"relayAttempts", Json::array({Json{{"at", 1}, {"endpoint", "e"}, {"code", "c"}}})}},
      .status = "已连接",
      .secure = 2};
  const Json view = diagnostics_view("1.2.3", "session-1", {false, false, false}, &room);
  // The fingerprint and generation as the oracle computes them (tools/oracle/diagnostics.py).
  EXPECT_EQ(view.dump(),
            R"({"version":"1.2.3","build":"C++ · GTK 3 · WebKitGTK 4.1","mode":"internet",)"
            R"("fingerprint":"4532-57fc-cb44-432e","status":"已连接","serviceConnected":true,)"
            R"("endpoint":"wss://relay.example/ws","connectionMode":"包含公网中转","transportCount":3,)"
            R"("secureCount":2,"errorCode":"RELAY_HTTP_503","canRetry":false,)"
            R"("attempts":[{"at":1,"endpoint":"e","code":"c"}],"generation":"84097828fc31a8c8d29210df"})");

  // Absent or mistyped values read as absent; a missing mode is null.
  const DiagnosticsRoom bare{.code = "x",
                             .extra = Json{{"relayConnected", "true"}, {"transportPeers", Json::object()}},
                             .status = "s"};
  const Json plain = diagnostics_view("1.2.3", "", kAllGates, &bare);
  EXPECT_TRUE(plain["mode"].is_null());
  EXPECT_EQ(plain["endpoint"], "");
  EXPECT_EQ(plain["serviceConnected"], false);
  EXPECT_EQ(plain["transportCount"], 0);
  EXPECT_EQ(plain["errorCode"], "");
  EXPECT_EQ(plain["attempts"], Json::array());
  EXPECT_EQ(plain["canRetry"], true);
  EXPECT_EQ(plain["generation"], diagnostics_digest(as_bytes(std::string_view())));
}

TEST(DiagnosticsView, ConnectionModeFollowsTheRoutesThenTheSecuredMembers) {
  struct Case {
    Json extra;
    std::uint64_t secure;
    std::string mode;
  };
  const Json relay{{"routes", Json{{"a", "lan"}, {"b", "internet"}}}};
  const Json lan{{"routes", Json{{"a", "lan"}}}};
  const Case cases[] = {
      {relay, 0, "包含公网中转"},
      {relay, 5, "包含公网中转"},
      {lan, 2, "本地连接"},
      {lan, 0, "等待连接"},
      {Json{{"routes", Json::array({"internet"})}}, 0, "等待连接"},
      {Json::object(), 1, "本地连接"},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_mode(c.extra, c.secure), c.mode) << c.extra.dump();
}

TEST(DiagnosticsView, TheDiscoveryRevisionCountsOnFromANonNegativeInteger) {
  const Json values = Json{{"seven", 7},
                           {"zero", 0},
                           {"text", "7"},
                           {"negative", -1},
                           {"fraction", 1.5},
                           {"null", nullptr},
                           {"huge", 9007199254740991ULL}};
  EXPECT_EQ(next_discovery_revision(&values["seven"]), Json(8));
  EXPECT_EQ(next_discovery_revision(&values["zero"]), Json(1));
  for (std::string key : {"text", "negative", "fraction", "null", "huge"}) {
    EXPECT_EQ(next_discovery_revision(&values[key]), Json(1)) << key;
  }
  EXPECT_EQ(next_discovery_revision(nullptr), Json(1));
}

TEST(DiagnosticsDigest, IsTheFirstTwentyFourHexDigits) {
  EXPECT_EQ(diagnostics_digest(as_bytes(std::string_view("session-1"))), "84097828fc31a8c8d29210df");
  EXPECT_EQ(room_fingerprint("HM5-AAAA-BBBB-CCCC"), "4532-57fc-cb44-432e");
}

class DiagnosticsTest : public fakes::ShellFixture {
 protected:
  DiagnosticsTest() {
    records_ = make_records();
    room_ = add_room(records_, 1);
    fill_slot(records_);
    open_room("session-1", room_);
    fake_.version = "9.9.9";
    fake_.gates = [this] { return gates_; };
    fake_.ensure_version_allowed = [this]() -> Result<void> {
      if (version_refusal_) return err_text(*version_refusal_);
      return {};
    };
    fake_.reset_service_recovery = [this] { wake("reset"); };
    fake_.wake_all_room_transports = [this] { wake("transports"); };
    fake_.request_policy_recheck = [this] { wake("recheck"); };
  }

  void open_room(std::string session, std::string room) {
    auto bridge = bridge_.lock("busy");
    (*bridge)->session_id = std::move(session);
    (*bridge)->room_id = std::move(room);
  }
  void set_extra(const Json& extra) {
    with(records_, [&](LocalRecords& r) { r.rooms.at(room_).meta.extra = extra; });
  }
  Json extra() {
    return with(records_, [&](LocalRecords& r) { return r.rooms.at(room_).meta.extra; });
  }
  // A wake-up, with whether both locks were free then.
  void wake(std::string name) {
    const bool bridge_free = bridge_.try_lock().first == Guarded<Bridge>::TryLock::acquired;
    const bool records_free = records_->try_lock().first == Guarded<LocalRecords>::TryLock::acquired;
    wakeups_.push_back(name + (bridge_free && records_free ? " unlocked" : " locked"));
  }
  std::string generation() { return diagnostics_digest(as_bytes(std::string_view("session-1"))); }

  SharedRecords records_;
  std::string room_;
  DiagnosticsGates gates_ = kAllGates;
  std::optional<std::string> version_refusal_;
  DiagnosticsServices fake_;
  std::vector<std::string> wakeups_;
};

TEST_F(DiagnosticsTest, TheSnapshotShowsTheRoomOpenInTheFrontEnd) {
  set_extra(Json{{"mode", "lan"}, {"routes", Json{{"a", "lan"}}}});
  with(records_, [&](LocalRecords& r) {
    r.rooms.at(room_).secure = 2;
    r.rooms.at(room_).status = "已连接";
  });
  Result<Json> view = diagnostics_snapshot(app(), fake_);
  ASSERT_TRUE(view) << view.error();
  DiagnosticsRoom expected{.code = fakes::lasting_room_code(1),
                           .extra = Json{{"mode", "lan"}, {"routes", Json{{"a", "lan"}}}},
                           .status = "已连接",
                           .secure = 2};
  EXPECT_EQ(view->dump(), diagnostics_view("9.9.9", "session-1", kAllGates, &expected).dump());
  EXPECT_EQ((*view)["connectionMode"], "本地连接");
  EXPECT_EQ((*view)["endpoint"], "");
  EXPECT_EQ((*view)["generation"], generation());

  // A room the front end has open but the records do not know, and no room at all: the view without a room.
  gates_ = {false, false, true};
  const Json without = diagnostics_view("9.9.9", "", gates_, nullptr);
  open_room("session-1", "unknown");
  EXPECT_EQ(diagnostics_snapshot(app(), fake_).value(), without);
  open_room("", "");
  EXPECT_EQ(diagnostics_snapshot(app(), fake_).value(), without);
}

TEST_F(DiagnosticsTest, RecordsStillOpeningGiveTheViewWithoutARoom) {
  const Json without = diagnostics_view("9.9.9", "", kAllGates, nullptr);
  AppState opening;  // an empty slot
  EXPECT_EQ(diagnostics_snapshot(app_over(opening), fake_).value(), without);
  // An opening holding the slot (asking for a credential) is not waited for.
  std::promise<void> held, release;
  std::thread opener([&] {
    auto slot = state_.records.lock(kRecordsBusy);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(diagnostics_snapshot(app(), fake_).value(), without);
  release.set_value();
  opener.join();
}

TEST_F(DiagnosticsTest, BrokenLocksAnswerBusy) {
  try {
    auto guard = records_->lock(kRecordsBusy);
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  Result<Json> view = diagnostics_snapshot(app(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "诊断状态忙");
  try {
    auto guard = bridge_.lock("busy");
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  view = diagnostics_snapshot(app(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "诊断状态忙");
}

TEST_F(DiagnosticsTest, ARetryOfTheCurrentViewStoresTheRevisionThenWakesWithTheLocksReleased) {
  set_extra(Json{{"discoveryRevision", 7}, {"mode", "lan"}});
  Result<Json> view = diagnostic_retry(app(), generation(), fake_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["generation"], generation());
  EXPECT_EQ((*view)["mode"], "lan");
  EXPECT_EQ(extra()["discoveryRevision"], 8);
  EXPECT_EQ(wakeups_,
            (std::vector<std::string>{"reset unlocked", "transports unlocked", "recheck unlocked"}));
  // Stored, not only in memory.
  with(records_, [&](LocalRecords& r) {
    auto loaded = load_rooms(r.store);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->opened.size(), 1u);
    EXPECT_EQ(loaded->opened[0].second["extra"]["discoveryRevision"], 8) << loaded->opened[0].second.dump();
  });

  // Missing, text: 1.
  for (Json old : {Json(nullptr), Json("7")}) {
    Json extra = Json::object();
    if (!old.is_null()) extra["discoveryRevision"] = old;
    set_extra(extra);
    ASSERT_TRUE(diagnostic_retry(app(), generation(), fake_));
    EXPECT_EQ(this->extra()["discoveryRevision"], 1) << old.dump();
  }
}

TEST_F(DiagnosticsTest, AStaleRetryStoresNothing) {
  set_extra(Json{{"discoveryRevision", 7}});
  open_room("session-2", room_);  // the front end reloaded
  Result<Json> view = diagnostic_retry(app(), generation(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "会话已变化，请刷新诊断");
  open_room("session-1", "");
  view = diagnostic_retry(app(), generation(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "会话已变化，请刷新诊断");
  version_refusal_ = "当前版本已受发布者限制，请按提示处理";
  open_room("session-1", room_);
  view = diagnostic_retry(app(), generation(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), *version_refusal_);
  EXPECT_EQ(extra()["discoveryRevision"], 7);
  EXPECT_TRUE(wakeups_.empty());
}

TEST_F(DiagnosticsTest, ARetryOfARoomTheRecordsLostAnswersFindRoomsText) {
  open_room("session-1", "gone");
  Result<Json> view = diagnostic_retry(app(), generation(), fake_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kRoomNotFound);
  EXPECT_TRUE(wakeups_.empty());
}

TEST_F(DiagnosticsTest, CopyWritesTheTwoSpaceViewToTheClipboard) {
  set_extra(Json{{"relayEndpoint", "wss://r"}, {"relayAttempts", Json::array({Json{{"at", 5}}})}});
  services_.answer(Json("ignored"));
  Result<void> copied = run(copy_diagnostics(app(), fake_));
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "clipboard-write-text");
  const std::string expected = diagnostics_snapshot(app(), fake_).value().dump(2);
  EXPECT_NE(expected.find("\n  \"attempts\": [\n    {\n      \"at\": 5\n    }\n  ],"), std::string::npos);
  EXPECT_EQ(services_.requests()[0].payload.dump(), (Json{{"text", expected}}).dump());

  services_.fail("剪贴板不可用");
  copied = run(copy_diagnostics(app(), fake_));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "剪贴板不可用");
}

TEST_F(DiagnosticsTest, AViewThatCannotBeWrittenIsNotSent) {
  with(records_, [&](LocalRecords& r) { r.rooms.at(room_).status = "\xff\xfe"; });
  Result<void> copied = run(copy_diagnostics(app(), fake_));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "诊断格式无效");
  EXPECT_TRUE(services_.requests().empty());
}

class DiagnosticsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.start();
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.navigation_filter = app_url;
    ASSERT_TRUE(shell_.run_on_main([&] { return shell_.create_window(main); }));
  }
  void TearDown() override {
    shell_.exit(0);
    shell_.join();
  }
  static bool app_url(std::string_view url) { return url.starts_with("morvel-app://"); }

  HeadlessShell shell_{std::string(kContentSecurityPolicy)};
};

TEST_F(DiagnosticsWindowTest, OpeningTwiceShowsOneWindowFocusedTheSecondTime) {
  ASSERT_TRUE(open_diagnostics_window(shell_, app_url));
  auto page = shell_.page("diagnostics");
  ASSERT_TRUE(page);
  EXPECT_NE(page->url().find("diagnostics.html"), std::string::npos);
  EXPECT_EQ(page->document().status, 200);
  EXPECT_EQ(shell_.inner_size("diagnostics").value().width, 660u);
  EXPECT_EQ(shell_.inner_size("diagnostics").value().height, 760u);
  EXPECT_FALSE(page->navigate("https://example.com/"));

  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.hide("diagnostics"); }));
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.focus("main"); }));
  ASSERT_TRUE(open_diagnostics_window(shell_, app_url));
  EXPECT_EQ(shell_.page("diagnostics"), page);  // the same window
  EXPECT_TRUE(shell_.run_on_main([&] { return shell_.is_visible("diagnostics"); }).value());
  EXPECT_TRUE(shell_.run_on_main([&] { return shell_.is_focused("diagnostics"); }).value());
  EXPECT_FALSE(shell_.run_on_main([&] { return shell_.is_focused("main"); }).value());
}

TEST_F(DiagnosticsWindowTest, FailuresAnswerTheirTexts) {
  shell_.fail("create_window", "injected");
  Result<void> opened = open_diagnostics_window(shell_, app_url);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "无法打开诊断窗口");
  EXPECT_FALSE(shell_.run_on_main([&] { return Result<bool>(shell_.has_window("diagnostics")); }).value());
  shell_.clear_failure("create_window");
  ASSERT_TRUE(open_diagnostics_window(shell_, app_url));
  shell_.fail("focus", "injected");
  opened = open_diagnostics_window(shell_, app_url);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "无法显示诊断窗口");
}

// The page is written to the policy: scripts from files only, no style attribute, its one style sheet
// carrying the nonce, and values from the program set as text only; it opens no connection.
TEST(DiagnosticsPage, KeepsToThePolicy) {
  const std::optional<std::string> page = embedded_asset("diagnostics.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find(" style="), std::string::npos);
  EXPECT_EQ(page->find("javascript:"), std::string::npos);
  EXPECT_EQ(page->find(" on"), std::string::npos);  // no inline event handlers
  std::size_t sheets = 0;
  for (std::size_t at = page->find("<style"); at != std::string::npos; at = page->find("<style", at + 1)) {
    EXPECT_EQ(page->substr(at, page->find('>', at) - at), R"(<style nonce="__MORVEL_STYLE_NONCE__")");
    ++sheets;
  }
  EXPECT_EQ(sheets, 1u);
  std::vector<std::string> scripts;
  for (std::size_t at = page->find("<script"); at != std::string::npos; at = page->find("<script", at + 1)) {
    scripts.push_back(page->substr(at, page->find('>', at) - at));
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{R"(<script src="diagnostics-native.js" defer)",
                                               R"(<script src="diagnostics.js" defer)"}));
  std::string code;
  for (const char* name : {"diagnostics-native.js", "diagnostics.js"}) {
    const std::optional<std::string> script = embedded_asset(name);
    ASSERT_TRUE(script) << name;
    code += *script;
  }
  for (const char* forbidden :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "fetch(", "XMLHttpRequest",
        "WebSocket", "EventSource", "sendBeacon", ".style", "setAttribute(", "eval(", "Function("}) {
    EXPECT_EQ(code.find(forbidden), std::string::npos) << forbidden;
  }
  EXPECT_NE(code.find("refreshMs: 1500"), std::string::npos);
  for (const char* command : {"\"diagnostic_state\"", "\"diagnostic_copy\"", "\"diagnostic_retry\""}) {
    EXPECT_NE(code.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace morvel
