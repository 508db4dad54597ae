// The line rules of the services helper: where lines are cut, which are skipped, and how requests are read.
#include "line_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvel::services {
namespace {

// Returns the lines that this one chunk completes. The cutter is passed by reference and keeps an
// unfinished line for the next call; each line is copied, so the result does not depend on how
// long the callback's views stay valid.
std::vector<std::string> cut(LineCutter& cutter, std::string_view bytes) {
  std::vector<std::string> lines;
  cutter.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(LineCutter, CutsAtLineFeedsAcrossChunks) {
  LineCutter cutter(10);
  EXPECT_EQ(cut(cutter, "ab"), std::vector<std::string>{});
  // The held "ab" and this "c" give "abc", two line feeds in a row give an empty line, and "f"
  // waits for its line feed in the next chunk.
  EXPECT_EQ(cut(cutter, "c\nde\n\nf"), (std::vector<std::string>{"abc", "de", ""}));
  EXPECT_EQ(cut(cutter, "\n"), std::vector<std::string>{"f"});
}

TEST(LineCutter, SkipsALineOverTheLimitUpToItsLineFeed) {
  LineCutter cutter(5);
  EXPECT_EQ(cut(cutter, "12345\n"), std::vector<std::string>{"12345"});
  // One byte more, arriving in pieces: skipped whole, and the next line is read.
  EXPECT_EQ(cut(cutter, "123"), std::vector<std::string>{});
  EXPECT_EQ(cut(cutter, "456"), std::vector<std::string>{});
  // "789" still belongs to the line being skipped; its line feed ends the skipping, so "ok" is
  // delivered.
  EXPECT_EQ(cut(cutter, "789\nok\n"), std::vector<std::string>{"ok"});
  EXPECT_EQ(cut(cutter, "123456\n12345\n"), std::vector<std::string>{"12345"});
}

TEST(ReadRequest, IgnoresOrRefusesLines) {
  struct Case {
    const char* name;
    std::string line;
    // In these cases a request comes back once the line is a JSON object with a text id and no
    // duplicate key; a wrong command or payload then only clears `valid`, so that the id stays at
    // hand for an error reply.
    bool read;
    bool valid;
    std::string payload = R"({"k":1})";
  };
  const Case cases[] = {
      {"array", "[]", false, false},
      {"number", "5", false, false},
      {"no id", R"({"command":"http","payload":{}})", false, false},
      {"id not text", R"({"id":5,"command":"http","payload":{}})", false, false},
      {"not json", "{", false, false},
      {"duplicate key", R"({"id":"a","id":"b","command":"x","payload":{}})", false, false},
      {"no command", R"({"id":"a","payload":{}})", true, false},
      {"command not text", R"({"id":"a","command":1,"payload":{}})", true, false},
      {"no payload", R"({"id":"a","command":"x"})", true, false},
      {"payload not an object", R"({"id":"a","command":"x","payload":[]})", true, false},
      {"payload a text", R"({"id":"a","command":"x","payload":"k"})", true, false},
      {"payload null", R"({"id":"a","command":"x","payload":null})", true, true, "null"},
      {"complete", R"({"id":"a","command":"x","payload":{"k":1}})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Request> request = read_request(c.line);
    ASSERT_EQ(request.has_value(), c.read);
    if (!request) continue;
    EXPECT_EQ(request->id, "a");
    EXPECT_EQ(request->valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(compact(request->payload), c.payload);
    }
  }
}

}  // namespace
}  // namespace morvel::services
