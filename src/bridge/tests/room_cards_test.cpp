/*
 * Exercises the room-card channels (catalogue, create, decode, copy and save) through dispatch,
 * with a fake native helper behind them. A test queues the helper's answers on services_, calls a
 * channel, then compares both the channel's answer and the requests that reached the helper.
 * Answers are used up in the order of the requests, so they must be queued in the order in which a
 * channel asks. An HTTP hook fails each request to the asset host, which leaves the built-in style
 * as the one to serve.
 */
#include "bridge/room_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_server.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "router_fixture.h"
#include "system/https.h"

namespace morvel {
namespace {

using fakes::burn_room_code;
using fakes::kTestNow;
using fakes::lasting_room_code;

std::string builtin_art() { return embedded_asset(kBuiltinCardArtPath).value(); }

// Reads four bytes, most significant first, so 00 00 03 C0 gives 3 * 256 + 192 = 960. Without the
// cast to an unsigned byte, a value of 0x80 or more could be sign-extended and overwrite the bits
// already shifted in. The caller must make sure that at + 4 does not pass the end.
std::uint32_t big_endian_word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

Json builtin_card() {
  const std::string art = builtin_art();
  Json card = Json::object();
  card["styleId"] = "figma-01";
  card["name"] = "赤日山海";
  card["version"] = 3;
  // Hash and size are computed from the embedded bytes and follow the picture when it is replaced.
  // Id, name and version are literals that have to be kept in step by hand.
  card["sha256"] = sha256_hex(as_bytes(art));
  card["bytes"] = art.size();
  return card;
}

// A link to `code` with its dash percent-encoded, in the form without the slash.
std::string escaped_link(const std::string& code) {
  std::string escaped = code;
  // The code must contain a dash: with npos as the position, replace throws std::out_of_range.
  // Further dashes stay as they are.
  escaped.replace(escaped.find('-'), 1, "%2D");
  return "morvel://join#" + escaped;
}

class RoomCardsTest : public fakes::RouterFixture {
 protected:
  // Wraps the argument in a one-element list, so a null argument still arrives as one null element
  // and not as an empty list.
  Result<Json> call(std::string channel, Json argument) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& request : services_.requests()) out.push_back(request.command);
    return out;
  }
  // The defaults form a request that create accepts, so a test can spoil one field and know that
  // this field caused the refusal.
  static Json create_argument(Json invitation, Json codec = 2, Json style = "figma-01") {
    Json argument = Json::object();
    argument["invitation"] = std::move(invitation);
    argument["styleId"] = std::move(style);
    argument["codecVersion"] = std::move(codec);
    return argument;
  }
  // The asset host stays unreachable: every request of the program's HTTP path is noted and not completed.
  void SetUp() override {
    // The hook captures this fixture's address, so it must not outlive the fixture; TearDown takes
    // it out again.
    set_native_http_hook(std::make_shared<const NativeHttpHook>(
        [this](HttpRequest request) -> boost::asio::awaitable<Result<HttpAnswer>> {
          asked_.push_back(request.url);
          co_return err_text(kHttpNotCompleted);
        }));
  }
  void TearDown() override { set_native_http_hook(nullptr); }

  std::vector<std::string> asked_;
  // Must stay declared before link_, whose initializer reads it: members are initialized in the
  // order of their declaration.
  const std::string code_ = lasting_room_code(4);
  const std::string link_ = "morvel://join/#" + code_;
};

TEST(BuiltinCardArtTest, TheArtIsAPortraitCardPicture) {
  const std::string art = builtin_art();
  // The reads below go up to byte 23, so a shorter file has to end the test here.
  ASSERT_GE(art.size(), 24u);
  EXPECT_EQ(art.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A PNG file has its 8-byte signature, then the 4-byte length and 4-byte type of the IHDR chunk,
  // which puts the width at offset 16 and the height at offset 20.
  EXPECT_EQ(big_endian_word(art, 16), 960u);
  EXPECT_EQ(big_endian_word(art, 20), 1440u);
}

TEST_F(RoomCardsTest, OfflineTheCatalogueOffersTheBuiltinStyle) {
  Result<Json> offered = call("room-card-catalog", Json());
  ASSERT_TRUE(offered.has_value()) << offered.error();
  Json expected = Json::object();
  expected["revision"] = 3;
  expected["cards"] = Json::array({builtin_card()});
  EXPECT_EQ(*offered, expected);
  // The host was asked, through the program's HTTP path, and did not answer.
  ASSERT_FALSE(asked_.empty());
  // Compares the last address asked for, so earlier requests during the same call would not fail
  // the test.
  EXPECT_EQ(asked_.back(), room_card_asset_base() + "/catalog.json");
}

TEST_F(RoomCardsTest, CreateTakesOnlyTheIntegersOneAndTwo) {
  struct Case {
    std::string name;
    Json codec;
    std::optional<bool> robust;  // none: refused
  };
  // The check is on the JSON type as well as the value: 2.0, the text "2" and true are refused
  // although each could be converted to an accepted number.
  const std::vector<Case> cases{
      {"2", 2, true},
      {"1", 1, false},
      {"2.0", 2.0, std::nullopt},
      {"-1", -1, std::nullopt},
      {"3", 3, std::nullopt},
      {"0", 0, std::nullopt},
      {"\"2\"", "2", std::nullopt},
      {"true", true, std::nullopt},
      {"missing", Json(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json argument = create_argument(code_, c.codec);
    // A null codec marks the case of the absent field; it is erased so that the argument does not
    // carry an explicit null.
    if (c.codec.is_null()) argument.erase("codecVersion");
    // Requests pile up over the whole loop, so each case is measured against the count at its
    // start.
    const std::size_t asked = services_.requests().size();
    // An answer is queued for accepted cases only. One queued for a refused case would stay behind
    // and be handed to the next case.
    if (c.robust) services_.answer(Json("data:image/png;base64,CARD"));
    Result<Json> answer = call("room-card-create", argument);
    if (!c.robust) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), kCardCodecUnsupported);
      // The codec is refused before the helper is asked for anything.
      EXPECT_EQ(services_.requests().size(), asked);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(services_.requests().size(), asked + 1);
    const auto& request = services_.requests().back();
    EXPECT_EQ(request.command, "room-card-encode");
    Json payload = Json::object();
    payload["data"] = encode_base64(as_bytes(builtin_art()));
    // The argument held the bare code, yet the helper is given the full link.
    payload["invitation"] = link_;
    // Codec 2 turns into robust = true and codec 1 into robust = false; the other payload fields
    // are the same for both.
    payload["robust"] = *c.robust;
    payload["figmaCard"] = true;
    EXPECT_EQ(request.payload, payload);
    Json expected = Json::object();
    expected["dataURL"] = "data:image/png;base64,CARD";
    expected["link"] = link_;
    expected["style"] = builtin_card();
    EXPECT_EQ(*answer, expected);
  }
}

TEST_F(RoomCardsTest, CreateRebuildsTheLinkAndServesTheBuiltinStyle) {
  services_.answer(Json("picture"));
  // The escaped link without a slash must come out as link_, and the known style figma-07 is
  // answered with the built-in card, whose id is figma-01.
  Result<Json> from_link = call("room-card-create", create_argument(escaped_link(code_), 2, "figma-07"));
  ASSERT_TRUE(from_link.has_value()) << from_link.error();
  EXPECT_EQ((*from_link)["link"], link_);
  EXPECT_EQ((*from_link)["style"], builtin_card());
  EXPECT_EQ(services_.requests().back().payload["invitation"], link_);

  struct Refusal {
    std::string name;
    Json argument;
    std::string error;
  };
  // The window ends just before kTestNow. The expected error comes from decode_room_code itself,
  // which shows that the channel passes that text on unchanged.
  const std::string expired = burn_room_code(6, kTestNow - 1);
  // In the last case %zz is not a pair of hex digits, so the link fails at percent-decoding,
  // before any code is looked at.
  const std::vector<Refusal> refusals{
      {"no style", create_argument(code_, 2, Json()), std::string(kCardStyleUnsupported)},
      {"style not a text", create_argument(code_, 2, 7), std::string(kCardStyleUnsupported)},
      {"an unknown style", create_argument(code_, 2, "figma-99"), std::string(kCardStyleUnsupported)},
      {"invitation not a text", create_argument(5), std::string(kInvitationContentInvalid)},
      {"a burn code past its window", create_argument(expired), decode_room_code(expired, kTestNow).error()},
      {"a broken link", create_argument("morvel://join#%zz"), std::string(kInviteLinkEncodingInvalid)},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Result<Json> answer = call("room-card-create", refusal.argument);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), refusal.error);
  }
  // The one request belongs to the successful create above; the six refusals added none.
  EXPECT_EQ(services_.requests().size(), 1u);
}

TEST_F(RoomCardsTest, Decode) {
  // The picture may hold a link or a bare code; both are answered as the bare code.
  services_.answer(Json(escaped_link(code_)));
  EXPECT_EQ(call("room-card-decode", Json()).value(), Json(code_));
  services_.answer(Json(code_));
  EXPECT_EQ(call("room-card-decode", Json("data:image/png;base64,CARD")).value(), Json(code_));
  ASSERT_EQ(services_.requests().size(), 2u);
  // A null argument means the clipboard, which has a command of its own with an empty object as
  // payload; a text argument is sent on as the picture's data.
  EXPECT_EQ(services_.requests()[0].command, "clipboard-card-read");
  EXPECT_EQ(services_.requests()[0].payload, Json::object());
  EXPECT_EQ(services_.requests()[1].command, "room-card-decode");
  EXPECT_EQ(services_.requests()[1].payload, (Json{{"data", "data:image/png;base64,CARD"}}));

  struct Refusal {
    std::string name;
    Result<Json> reading;
    std::string error;
  };
  const std::string expired = burn_room_code(6, kTestNow - 1);
  std::vector<Refusal> refusals;
  refusals.push_back({"no invitation in the picture", Json(), std::string(kCardContentInvalid)});
  refusals.push_back({"a number", Json(5), std::string(kCardContentInvalid)});
  refusals.push_back(
      {"a burn code past its window", Json(expired), decode_room_code(expired, kTestNow).error()});
  refusals.push_back(
      {"the helper closed", err_text(kNativeServiceClosed), std::string(kNativeServiceClosed)});
  // Not const, because the scripted reading is moved out of each entry; name and error stay usable
  // afterwards.
  for (Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    services_.script({.outcome = std::move(refusal.reading)});
    Result<Json> answer = call("room-card-decode", Json("picture"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), refusal.error);
  }
}

TEST_F(RoomCardsTest, CopyAndSaveCheckThePictureAgainstTheInvitation) {
  struct Case {
    std::string channel;
    std::string writer;
  };
  for (const Case& c :
       {Case{"room-card-copy", "clipboard-card-write"}, Case{"room-card-save", "room-card-save-file"}}) {
    SCOPED_TRACE(c.channel);
    const std::size_t asked = services_.requests().size();
    // The first answer serves the reading of the picture, the second the writer. Swapped, the
    // object would be taken for the invitation read from the picture.
    services_.answer(Json(code_));
    services_.answer(Json{{"saved", true}});
    Result<Json> answer = call(c.channel, Json{{"data", "picture"}, {"invitation", escaped_link(code_)}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"saved", true}}));
    ASSERT_EQ(services_.requests().size(), asked + 2);
    EXPECT_EQ(services_.requests()[asked].command, "room-card-decode");
    EXPECT_EQ(services_.requests()[asked].payload, (Json{{"data", "picture"}}));
    EXPECT_EQ(services_.requests()[asked + 1].command, c.writer);
    Json written = Json::object();
    written["data"] = "picture";
    // The invitation came in escaped, but the writer receives the rebuilt link.
    written["invitation"] = link_;
    EXPECT_EQ(services_.requests()[asked + 1].payload, written);
  }
}

TEST_F(RoomCardsTest, CopyOfAPictureOfAnotherRoomIsRefused) {
  services_.answer(Json(lasting_room_code(9)));
  Result<Json> answer = call("room-card-copy", Json{{"data", "picture"}, {"invitation", link_}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kCardInvitationMismatch);
  // The picture is read and the comparison fails, so the clipboard is not written.
  EXPECT_EQ(commands(), std::vector<std::string>{"room-card-decode"});
}

TEST_F(RoomCardsTest, SaveOfABarePictureComparesNothing) {
  services_.answer(Json(escaped_link(code_)));
  services_.answer(Json(true));
  // A plain text argument brings no invitation to compare with. The link handed to the writer is
  // rebuilt from what the picture itself holds, and the writer's reply becomes the answer.
  EXPECT_EQ(call("room-card-save", Json("picture")).value(), Json(true));
  EXPECT_EQ(commands(), (std::vector<std::string>{"room-card-decode", "room-card-save-file"}));
  Json written = Json::object();
  written["data"] = "picture";
  written["invitation"] = link_;
  EXPECT_EQ(services_.requests()[1].payload, written);
}

TEST_F(RoomCardsTest, CopyRefusals) {
  const std::string expired = burn_room_code(6, kTestNow - 1);
  struct Case {
    std::string name;
    Json argument;
    Json reading;
    std::string error;
  };
  // In the last case the picture and the argument hold the same expired code, so the refusal
  // cannot come from a mismatch between them.
  const std::vector<Case> cases{
      {"reading not a text", Json{{"data", "picture"}, {"invitation", link_}}, Json(),
       std::string(kCardContentInvalid)},
      {"invitation not a text", Json{{"data", "picture"}, {"invitation", 5}}, Json(code_),
       std::string(kInvitationContentInvalid)},
      {"no invitation", Json{{"data", "picture"}}, Json(code_), std::string(kInvitationContentInvalid)},
      {"a burn code past its window", Json{{"data", "picture"}, {"invitation", expired}}, Json(expired),
       decode_room_code(expired, kTestNow).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = services_.requests().size();
    services_.answer(c.reading);
    Result<Json> answer = call("room-card-copy", c.argument);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // Exactly one request per case: the picture is read first, even when the invitation is
    // unusable, and the writer is not reached.
    EXPECT_EQ(services_.requests().size(), asked + 1);
  }
  // An object without `data` asks about a null picture.
  services_.answer(Json());
  (void)call("room-card-copy", Json{{"invitation", link_}});
  // The answer of this call is dropped; what counts is that data is sent as an explicit null and
  // not left out.
  EXPECT_EQ(services_.requests().back().payload, (Json{{"data", nullptr}}));
}

TEST_F(RoomCardsTest, TheGatesComeFirst) {
  for (const char* channel : {"room-card-create", "room-card-decode", "room-card-copy", "room-card-save"}) {
    SCOPED_TRACE(channel);
    set_privacy_lock(true);
    // The same create argument serves all four channels. Its shape does not suit the others, but
    // the gate's error has to come before the argument is judged.
    Result<Json> locked = call(channel, create_argument(code_));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), kPrivacyLockedUnlock);
    // The lock is lifted first so that the next refusal can only come from the version gate.
    set_privacy_lock(false);
    policy_.state.version_allowed = false;
    Result<Json> refused = call(channel, create_argument(code_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kVersionRestricted);
    policy_.state.version_allowed = true;
  }
  EXPECT_TRUE(services_.requests().empty());
}

}  // namespace
}  // namespace morvel
