#include "bridge/local_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router_fixture.h"

namespace morvel {
namespace {

class LocalModelTest : public fakes::RouterFixture {
 protected:
  // The argument list is empty, so these channels answer without a session.
  Result<Json> call(const ChannelTable& table, std::string channel) {
    return dispatch(table, std::move(channel), Json::array());
  }
};

TEST_F(LocalModelTest, TheStateIsBuiltFromTheCompiledRecord) {
  const Json record = parse_json(compiled_local_model_record()).value();
  EXPECT_EQ(json_object_keys(record), (std::vector<std::string>{"id", "name", "architecture", "revision",
                                                                "license", "source", "files"}));
  // The state is asked for again after retry and pause to show that neither of them changed it.
  for (const std::string channel : {"local-ai-state", "local-ai-retry", "local-ai-pause", "local-ai-state"}) {
    SCOPED_TRACE(channel);
    Result<Json> state = call(legacy_channels(), channel);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(
        json_object_keys(*state),
        (std::vector<std::string>{"status", "name", "architecture", "revision", "license", "source",
                                  "totalBytes", "downloadedBytes", "ready", "paused", "policy", "error"}));
    EXPECT_EQ((*state)["status"], "disabled");
    EXPECT_EQ((*state)["name"], "Gemma 3 1B");
    EXPECT_EQ((*state)["architecture"], "Google Gemma 3 · 本地文字检测");
    EXPECT_EQ((*state)["revision"].get<std::string>().size(), 12u);
    EXPECT_EQ((*state)["revision"], record["revision"].get<std::string>().substr(0, 12));
    EXPECT_EQ((*state)["license"], "Gemma 使用条款");
    EXPECT_EQ((*state)["source"], record["source"]);
    EXPECT_EQ((*state)["totalBytes"], 815'310'432);
    // Comparing from this key to the end of the text fixes the values, their order and that
    // nothing follows them.
    EXPECT_EQ(compact(*state).substr(compact(*state).find("\"downloadedBytes\"")),
              R"("downloadedBytes":0,"ready":false,"paused":false,"policy":"disabled","error":""})");
  }
  EXPECT_EQ(record["files"][0]["path"], "gemma3-1b.gguf");
  EXPECT_EQ(record["files"][0]["sha256"], record["revision"]);
}

TEST_F(LocalModelTest, OddRecordsGiveNullsAndCountOnlyNonNegativeIntegerSizes) {
  // The total is 1 + 4 = 5: the negative, fractional, text and missing sizes and the entry that is
  // no object are skipped. A revision of 7 becomes an empty text, while other missing fields
  // become null.
  Result<Json> state = local_model_state(
      R"({"revision":7,"files":[{"size":1},{"size":-1},{"size":2.5},{"size":"3"},{"size":4},{},5]})");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(
      compact(*state),
      R"({"status":"disabled","name":null,"architecture":null,"revision":"","license":null,"source":null,)"
      R"("totalBytes":5,"downloadedBytes":0,"ready":false,"paused":false,"policy":"disabled","error":""})");
  EXPECT_EQ(local_model_state(R"({"revision":"短短短"})").value()["revision"], "短短短");
  // Thirteen characters are cut to twelve characters, not twelve bytes; each takes three bytes in
  // UTF-8, so a byte cut would leave four.
  EXPECT_EQ(local_model_state(R"({"revision":"一二三四五六七八九十一二三"})").value()["revision"],
            "一二三四五六七八九十一二");
}

TEST_F(LocalModelTest, ARecordThatDoesNotParseIsRefused) {
  // "[]" is valid JSON but not an object, and it is refused like text that does not parse.
  for (const std::string_view text : {"{", "[]", ""}) {
    ChannelTable table(legacy_channels());
    connect_local_model_channels(table, text);
    for (const std::string channel :
         {"local-ai-state", "local-ai-retry", "local-ai-pause", "local-ai-source"}) {
      EXPECT_EQ(call(table, channel).error(), kModelRecordUnreadable) << channel << " " << text;
    }
  }
  // The source channel must fail before it reaches the opener.
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(LocalModelTest, TheSourceGoesToTheOpener) {
  const std::string source = parse_json(compiled_local_model_record()).value()["source"].get<std::string>();
  struct Case {
    Result<bool> opener;
    std::string answer;
  };
  // True and false pass through, but the opener's own error text is replaced by
  // kModelSourceNotOpened.
  const std::vector<Case> cases = {
      {true, "true"},
      {false, "false"},
      {err_text("spawn failed"), "error: " + std::string(kModelSourceNotOpened)}};
  for (const Case& c : cases) {
    shell_.opener_hook = [&c] { return c.opener; };
    Result<Json> got = call(legacy_channels(), "local-ai-source");
    EXPECT_EQ(got ? compact(*got) : "error: " + got.error(), c.answer);
  }
  // The opener was asked once per case, with the record's address each time, whatever it answered.
  EXPECT_EQ(shell_.calls(), std::vector<std::string>(3, "open_address " + source));
}

TEST_F(LocalModelTest, TheLicenseIsTheCompiledTermsAsOneText) {
  Result<Json> terms = call(legacy_channels(), "local-ai-license");
  ASSERT_TRUE(terms.has_value());
  ASSERT_TRUE(terms->is_string());
  EXPECT_EQ(terms->get<std::string>(), compiled_local_model_terms());
  EXPECT_FALSE(compiled_local_model_terms().empty());
}

}  // namespace
}  // namespace morvel
