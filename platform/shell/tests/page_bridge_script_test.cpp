// The page's side of the bridge: the injected `morvelShell` script runs under node against the real
// PageBridge, its requests carried over pipes as a webview's script-message handler carries them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "line_reader.h"
#include "page_bridge.h"
#include "temporary_directory.h"

// Handed to posix_spawn below, so node runs with the test process's own environment.
extern char** environ;

namespace morvel {
namespace {

// An absolute path, because posix_spawn does not search PATH. Each test checks it with access()
// first and skips when node cannot be executed there.
constexpr const char* kNode = "/usr/bin/node";

// A page's scripts: the shell's bridge is loaded first, then this scenario, which reports its findings.
constexpr std::string_view kScenario = R"JS(
"use strict";
const readline = require("readline");
global.window = { webkit: { messageHandlers: { morvelShell: {
  postMessage: (text) => process.stdout.write("REQ " + text + "\n") } } } };
require(process.argv[2]);
const shell = window.morvelShell;
let heardOne;
const heardFirst = new Promise((resolve) => { heardOne = resolve; });
readline.createInterface({ input: process.stdin }).on("line", (line) => shell.__receive(JSON.parse(line)));
(async () => {
  const results = {};
  results.value = await shell.core.invoke("echo", { a: 1 });
  try { await shell.core.invoke("fails", {}); } catch (e) { results.error = [e instanceof Error, e.message]; }
  try { await shell.core.invoke("missing"); } catch (e) { results.missing = e.message; }
  try { await shell.core.invoke("echo", [1]); } catch (e) { results.array = e.message; }
  results.frozen = Object.isFrozen(shell) && Object.isFrozen(shell.core) && Object.isFrozen(shell.event);
  try { shell.core.invoke = null; } catch (e) { results.replaced = e instanceof TypeError; }
  const heard = [];
  const stop = await shell.event.listen("tick", (event) => { heard.push(event); heardOne(); });
  process.stdout.write("LISTENING\n");
  await heardFirst;
  await stop();
  results.heard = heard;
  await shell.window.beginDrag();
  process.stdout.write("RESULT " + JSON.stringify(results) + "\n");
  process.exit(0);
})();
)JS";

// node with its standard input and output as pipes.
class NodePage {
 public:
  // Starts node with `scenario` as its main script and `bridge` as process.argv[2], which is how a
  // scenario finds the script under test. Both ends must agree on that position. The checks are
  // EXPECT because ASSERT returns from the function, which a constructor does not allow.
  NodePage(const std::filesystem::path& scenario, const std::filesystem::path& bridge) {
    int in[2], out[2];
    // Close-on-exec keeps the test's ends out of node. Otherwise node would hold a write end of
    // its own input and never see it end. The dup2 actions give descriptors 0 and 1 without that
    // flag, so those two survive the exec.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Named strings, since argv points into their buffers until posix_spawn has returned.
    std::string scenario_path = scenario.string(), bridge_path = bridge.string();
    char* argv[] = {const_cast<char*>(kNode), scenario_path.data(), bridge_path.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, kNode, &actions, nullptr, argv, environ), 0);
    // With node running, this process also drops its copies of node's ends. Were out[1] still open
    // here, node's exit would not end the stream and read_line would wait out its 30 s.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~NodePage() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The newline ends the message for the scenario's readline, so `text` must not contain one
  // itself. A short write counts as a failure and is not continued.
  void write_line(std::string text) {
    text += '\n';
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line node wrote, or nullopt when it ended or 30 s passed.
  std::optional<std::string> read_line() { return reader_.read_line(from_); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  // Keeps bytes that arrived after the returned newline, so lines written together are handed out
  // by later calls instead of being lost.
  testing_shell::LineReader reader_;
};

// The loop below plays the native side: a REQ line goes to the bridge, whose replies return on
// node's input; LISTENING makes it send one event; RESULT carries the findings and ends the loop.
TEST(PageBridgeScriptTest, APageInvokesListensAndDragsThroughTheBridge) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  fakes::TemporaryDirectory directory;
  fakes::write_file(directory.path() / "bridge.js", page_bridge_script());
  fakes::write_file(directory.path() / "scenario.js", kScenario);

  int drags = 0;
  PageBridge bridge(PageBridge::Hooks{[&](std::string_view label) -> Result<void> {
    // Counts only a drag for the label given to handle_request, so a wrong label leaves the count
    // at 0 and fails the last check.
    drags += label == "main";
    return {};
  }});
  bridge.set_capability({"main"});
  // Answers two commands and returns false for others, which the page sees as the "missing" error
  // checked below. An array sent to "echo" would be resolved unchanged here, so its expected error
  // shows that the request was refused before this handler.
  bridge.set_invoke_handler([](CommandRequest& request) {
    if (request.command == "echo") {
      request.resolver.resolve(request.args);
    } else if (request.command == "fails") {
      request.resolver.reject("房间不存在：\"x\"");
    } else {
      return false;
    }
    return true;
  });
  NodePage page(directory.path() / "scenario.js", directory.path() / "bridge.js");
  std::optional<Json> results;
  // The line limit ends the test even if node keeps writing without ever reporting a result.
  for (int lines = 0; lines < 100 && !results; ++lines) {
    std::optional<std::string> line = page.read_line();
    ASSERT_TRUE(line.has_value()) << "node stopped before its result";
    if (line->starts_with("REQ ")) {
      ASSERT_TRUE(bridge.handle_request("main", line->substr(4),
                                        [&](std::string message) { page.write_line(std::move(message)); }));
    } else if (*line == "LISTENING") {
      // The page prints LISTENING only after its awaited listen() has resolved, so the bridge must
      // know the listener by now. The page then waits for this one event before it calls stop().
      ASSERT_TRUE(bridge.listens("main", "tick"));
      std::optional<std::string> message = bridge.event_message("main", "tick", Json{{"n", 1}});
      ASSERT_TRUE(message.has_value());
      page.write_line(*message);
    } else if (line->starts_with("RESULT ")) {
      results = parse_json(line->substr(7));
    }
  }
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(json_equal((*results)["value"], Json{{"a", 1}})) << compact(*results);
  // A rejection is an Error whose message is the native text unchanged.
  EXPECT_TRUE(json_equal((*results)["error"], Json::array({true, "房间不存在：\"x\""}))) << compact(*results);
  EXPECT_EQ((*results)["missing"], "命令不存在：missing");
  EXPECT_EQ((*results)["array"], "命令参数无效：echo");
  EXPECT_EQ((*results)["frozen"], true);
  // Assigning to a property of a frozen object throws a TypeError only in strict mode, hence the
  // scenario's "use strict".
  EXPECT_EQ((*results)["replaced"], true);
  EXPECT_TRUE(
      json_equal((*results)["heard"], Json::array({Json{{"event", "tick"}, {"payload", {{"n", 1}}}}})));
  // The page awaits stop() before it reports, so the listener must be gone once RESULT has been
  // read.
  EXPECT_FALSE(bridge.listens("main", "tick"));
  EXPECT_EQ(drags, 1);
}

// The main page's bridge script loads without a document or shell (nothing starts) and its pure rules hold
// under node.
TEST(BridgeScriptTest, LoadsWithoutAPageAndKeepsItsRules) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  fakes::TemporaryDirectory directory;
  // Runs the script in a fresh context holding only the listed globals, with `window` naming the
  // context itself. There is no document, and what the script defines can be read back from
  // `context`.
  fakes::write_file(directory.path() / "table.js", R"JS(
"use strict";
const fs = require("fs");
const vm = require("vm");
const context = { atob, btoa, ArrayBuffer, Uint8Array };
context.window = context;
vm.createContext(context);
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), context);
const rules = context.NativeBridge;
const results = {
  started: context.__nativeReady !== undefined || context.haldmereNative !== undefined,
  detail: rules.downloadDetail(1572864, 3145728),
  noTotal: rules.downloadDetail(1048576, null),
  base64: rules.encodeData(new Uint8Array([65, 66, 67])),
  usable: [rules.usableProtection({ mode: "basic", error: "" }), rules.usableProtection({ mode: "keychain", error: "x" })],
  cleaned: rules.cleanMessage(new Error("Error invoking remote method 'legacy': Error: 房间不存在"), "无法加入房间"),
  summary: rules.importSummary({ imported: ["a", "b"], skipped: 1, errors: ["x"] }),
};
process.stdout.write("RESULT " + JSON.stringify(results) + "\n");
)JS");
  NodePage page(directory.path() / "table.js",
                std::filesystem::path(MORVEL_SOURCE_DIR) / "web" / "native-bridge.js");
  std::optional<std::string> line = page.read_line();
  ASSERT_TRUE(line && line->starts_with("RESULT ")) << line.value_or("(nothing)");
  Json results = parse_json(line->substr(7)).value_or(Json());
  EXPECT_EQ(results["started"], false);
  // 1572864 / 1048576 = 1.5 and 3145728 / 1048576 = 3.0, so half has arrived. Without a total, the
  // next check expects the received amount alone.
  EXPECT_EQ(results["detail"], "1.5 / 3.0 MB · 50%");
  EXPECT_EQ(results["noTotal"], "已收到 1.0 MB");
  // The bytes 65, 66, 67 are "ABC".
  EXPECT_EQ(results["base64"], "QUJD");
  EXPECT_TRUE(json_equal(results["usable"], Json::array({true, false}))) << compact(results);
  // Both the remote-method prefix and the inner "Error: " are cut off; the fallback text passed
  // second is not used while a message remains.
  EXPECT_EQ(results["cleaned"], "房间不存在");
  // The imported and error figures are the lengths of their arrays, 2 and 1, while `skipped` is
  // already a number.
  EXPECT_EQ(results["summary"], "已导入 2 个房间，跳过 1 个；1 个需要检查。原记录已保留。");
}

// The eval op's function in a page: the script's value, or its thrown message, as one JSON text read back by
// page_eval_result.
TEST(PageEvalTest, ValuesAndThrownMessagesComeBackAsJson) {
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  struct Case {
    std::string script;
    Result<Json> expected;
  };
  // Among the cases, a script without a return gives null, a promise is awaited, and a thrown
  // string counts like an Error. The last script ends in a line comment, which must not swallow
  // whatever page_eval_function puts after it.
  std::vector<Case> cases{
      {"return {a: [1, \"房间\"]};", Json{{"a", {1, "房间"}}}},
      {"await new Promise(function (r) { setTimeout(r, 5); }); return 7;", Json(7)},
      {"var x = 1;", Json(nullptr)},
      {"throw new Error(\"页面出错\");", std::unexpected(std::string("页面出错"))},
      {"throw \"plain\";", std::unexpected(std::string("plain"))},
      {"var o = {}; o.o = o; return o;", std::unexpected(std::string("the value is not JSON: "))},
      {"return 1; // a comment to the end of the script", Json(1)},
  };
  Json bodies = Json::array();
  for (const Case& c : cases) bodies.push_back(page_eval_function(c.script));
  fakes::TemporaryDirectory directory;
  // The bodies are pasted in as a JSON array, which is also a valid JavaScript expression, so
  // their quotes and newlines need no further escaping. Each is awaited before the next starts,
  // keeping the results in the order of `cases`.
  fakes::write_file(directory.path() / "eval.js",
                    "\"use strict\";\n(async () => {\n  const out = [];\n  for (const body of " +
                        compact(bodies) +
                        ") out.push(await new Function(body)());\n"
                        "  process.stdout.write(\"RESULT \" + JSON.stringify(out) + \"\\n\");\n})();\n");
  // This scenario never reads process.argv[2], so the second path need not exist.
  NodePage page(directory.path() / "eval.js", directory.path() / "unused");
  std::optional<std::string> line = page.read_line();
  ASSERT_TRUE(line && line->starts_with("RESULT ")) << line.value_or("(nothing)");
  Json texts = parse_json(line->substr(7)).value_or(Json());
  ASSERT_EQ(texts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Result<Json> got = page_eval_result(texts[i].get<std::string>());
    const Result<Json>& expected = cases[i].expected;
    // Must stop the test on a mismatch: the lines below read the value or the error of both sides
    // according to `expected` alone.
    ASSERT_EQ(got.has_value(), expected.has_value()) << cases[i].script << " -> " << texts[i];
    if (expected) {
      EXPECT_TRUE(json_equal(*got, *expected)) << cases[i].script << " -> " << texts[i];
    } else {
      // Only the beginning is compared, because the text after "the value is not JSON: " comes
      // from the script engine.
      EXPECT_TRUE(got.error().starts_with(expected.error())) << cases[i].script << " -> " << got.error();
    }
  }
  // Text that is not JSON and JSON of another shape end in the same error; a bare number under
  // "value" is not accepted, although 1 is a valid script result above.
  EXPECT_EQ(page_eval_result("not json").error(), kEvalNoResult);
  EXPECT_EQ(page_eval_result("{\"value\": 1}").error(), kEvalNoResult);
}

}  // namespace
}  // namespace morvel
