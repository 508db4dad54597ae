/*
 * Checks the mailbox command layer without a network: the JSON body and its signature, the status
 * codes that end a command, the URL on a host, and the permits that limit concurrent commands. The
 * body tests build commands from a Fixture with a fixed time and nonce, so the signed text can be
 * written out and compared byte for byte. The permit tests run coroutines on an io_context that
 * moves only inside poll(), so a grant shows up as a plain counter after each step, without
 * sleeping or threads.
 */
#include "channel/mailbox_command.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "morvel/der.h"
#include "morvel/encoding.h"
#include "room_codes.h"

namespace morvel {
namespace {

namespace asio = boost::asio;

// Larger than 32 bits can hold, so a time cut short on its way into the body or the signed text
// would fail the comparisons.
constexpr std::uint64_t kAt = 1'800'000'000'123;
constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODw";

std::string auto_room_code() {
  Json code = Json::object();
  code["v"] = 4;
  code["mode"] = "auto";
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = "wss://relay.example.invalid";
  code["secret"] = fakes::room_secret_text(5);
  return "HM4-" + encode_base64url(as_bytes(compact(code)));
}

// Members are initialised in the order they stand here: address is computed from keys, so keys has
// to stay above it.
struct Fixture {
  RoomInvite invite = decode_room_code(auto_room_code(), std::nullopt).value();
  OfflineKeys keys = generate_offline_keys();
  std::string address = offline_capability(keys)["address"].get<std::string>();
  ~Fixture() { wipe_room_invite(invite); }
};

std::vector<std::string> keys_of(const Json& object) { return json_object_keys(object); }

// Comparing whole vectors checks the order of the keys as well as their presence. The action's own
// field follows the nonce and the token comes last; "put" carries neither publicKey nor signature.
TEST(MailboxCommandBodyTest, KeysInTheirFixedOrder) {
  Fixture f;
  struct Case {
    const char* action;
    Json fields;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"put",
       Json{{"envelope", Json{{"id", "e"}}}},
       {"v", "action", "roomId", "address", "expiresAt", "at", "nonce", "envelope", "token"}},
      {"list",
       Json::object(),
       {"v", "action", "roomId", "address", "expiresAt", "at", "nonce", "publicKey", "signature", "token"}},
      {"ack",
       Json{{"ids", Json::array({"a", "b"})}},
       {"v", "action", "roomId", "address", "expiresAt", "at", "nonce", "ids", "publicKey", "signature",
        "token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    MailboxCommandBody body =
        build_mailbox_command(f.invite, f.keys, c.action, f.address, c.fields, kAt, kNonce);
    EXPECT_EQ(keys_of(body.object), c.keys);
    EXPECT_EQ(body.text, compact(body.object));
    EXPECT_EQ(body.object["v"], 1);
    EXPECT_EQ(body.object["roomId"], f.invite.relay_room_id);
    EXPECT_EQ(body.object["expiresAt"], 0);
    EXPECT_EQ(body.object["at"], kAt);
    EXPECT_EQ(body.object["token"], std::string(f.invite.relay_token.view()));
  }
}

TEST(MailboxCommandBodyTest, SignatureCoversTheBodysOwnValues) {
  Fixture f;
  const Json ids = Json::array({"id-1", "id-2"});
  struct Case {
    const char* action;
    Json fields;
    // For "list" the signed text ends in an empty array, for "ack" in the ids; the last bracket
    // closes the outer array.
    std::string tail;  // how the signed text ends
  };
  const Case cases[] = {
      {"list", Json::object(), R"(,[]])"},
      {"ack", Json{{"ids", ids}}, R"(,["id-1","id-2"]])"},
  };
  const Json capability = offline_capability(f.keys);
  const PublicKey key =
      decode_public_key_der(capability["signing"].get<std::string>(), kEd25519PublicDerPrefix).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    MailboxCommandBody body =
        build_mailbox_command(f.invite, f.keys, c.action, f.address, c.fields, kAt, kNonce);
    const std::string text =
        mailbox_command_signed_text(c.action, f.invite.relay_room_id, f.address, kAt, kNonce,
                                    c.fields.contains("ids") ? ids : Json::array());
    // The zero byte is appended as a char, because inside the literal it would end the C string
    // there. For "list" the rest reads ["list",room,address,1800000000123,nonce,[]] with the texts
    // quoted.
    EXPECT_EQ(text, std::string("Morvel-mailbox-command-v1") + '\0' + "[\"" + c.action + "\",\"" +
                        f.invite.relay_room_id + "\",\"" + f.address + "\"," + std::to_string(kAt) + ",\"" +
                        std::string(kNonce) + "\"" + c.tail);
    EXPECT_EQ(body.object["publicKey"], capability["signing"]);
    const Bytes signature = decode_base64url_strict(body.object["signature"].get<std::string>()).value();
    EXPECT_TRUE(ed25519_verify(key, as_bytes(text), signature));
    EXPECT_EQ(body.object["signature"], sign_text(f.keys, text)) << "Ed25519 signatures are deterministic";
  }
}

// A false answer does not mean failure: 200 stands in the second list beside 401, 404, 500, 502
// and 504.
TEST(MailboxCommandTest, StatusTextsAndFinalStatuses) {
  EXPECT_EQ(mailbox_status_error(429), "投递暂不可用（429）");
  EXPECT_EQ(mailbox_status_error(507), "投递暂不可用（507）");
  for (unsigned status : {400u, 403u, 409u, 429u, 503u, 507u}) EXPECT_TRUE(ends_mailbox_command(status));
  for (unsigned status : {200u, 401u, 404u, 500u, 502u, 504u}) EXPECT_FALSE(ends_mailbox_command(status));
}

TEST(MailboxCommandTest, UrlOnAnEntryHost) {
  EXPECT_EQ(mailbox_command_url("wss://relay.example.invalid", "room", "box"),
            "https://relay.example.invalid/v1/mailboxes/room/box");
  EXPECT_EQ(mailbox_command_url("wss://127.0.0.1:4431", "r", "b"), "https://127.0.0.1:4431/v1/mailboxes/r/b");
}

// Acquires permits in coroutines and counts what has been granted; the io_context runs only when polled.
struct PermitProbe {
  asio::io_context io;
  // Three permits in all, of which listings may hold at most two at a time.
  MailboxPermits permits{3, 2};
  std::vector<MailboxPermits::Held> held;
  int granted = 0;

  // Parameters, not captures: a coroutine lambda's captures die with the closure.
  static asio::awaitable<void> take(PermitProbe* probe, bool listing) {
    MailboxPermits::Held permit = co_await probe->permits.acquire(listing);
    ++probe->granted;
    // The permit is kept beyond the coroutine's end; dropped here, it would be free again at once
    // and no later command would wait.
    probe->held.push_back(std::move(permit));
  }
  void ask(bool listing) {
    asio::co_spawn(io, take(this, listing), asio::detached);
    poll();
  }
  // A run time that ran out of work stops; it starts again for every look.
  void poll() {
    io.restart();
    io.poll();
  }
  void release_first() {
    // Destroying the Held gives its permit back; the poll after it lets a waiting coroutine
    // resume.
    held.erase(held.begin());
    poll();
  }
};

TEST(MailboxPermitsTest, AFourthCommandWaits) {
  PermitProbe p;
  for (int i = 0; i < 4; ++i) p.ask(false);
  EXPECT_EQ(p.granted, 3);
  EXPECT_EQ(p.permits.general_in_use(), 3u);
  p.release_first();
  EXPECT_EQ(p.granted, 4);
  // One permit came back and the waiter took it: 3 - 1 + 1 = 3 in use, while granted only counts
  // upwards and is now 4.
  EXPECT_EQ(p.permits.general_in_use(), 3u);
}

TEST(MailboxPermitsTest, AThirdListWaitsWhileAGeneralPermitIsFree) {
  PermitProbe p;
  p.ask(true);
  p.ask(true);
  p.ask(true);
  EXPECT_EQ(p.granted, 2);
  EXPECT_EQ(p.permits.general_in_use(), 2u);
  EXPECT_EQ(p.permits.listing_in_use(), 2u);
  p.ask(false);
  EXPECT_EQ(p.granted, 3) << "a put or ack takes the free general permit";
  // The first entry is a list, so both counts fall by one and the waiting third list can enter:
  // listings go from 2 to 1 and back to 2.
  p.release_first();  // a list ends
  EXPECT_EQ(p.granted, 4);
  EXPECT_EQ(p.permits.listing_in_use(), 2u);
  p.held.clear();
  p.poll();
  EXPECT_EQ(p.permits.general_in_use(), 0u);
  EXPECT_EQ(p.permits.listing_in_use(), 0u);
}

TEST(MailboxPermitsTest, AWaiterThatIsCancelledHoldsNothing) {
  PermitProbe p;
  for (int i = 0; i < 3; ++i) p.ask(false);
  asio::cancellation_signal cancel;
  bool aborted = false;
  // Spawned directly and not through ask(), since take() runs detached and has no slot to cancel
  // it by. The poll that follows lets the acquire reach its wait before the signal is sent.
  asio::co_spawn(
      p.io, p.permits.acquire(false),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, MailboxPermits::Held) {
        aborted = error != nullptr;
      }));
  p.poll();
  cancel.emit(asio::cancellation_type::terminal);
  p.poll();
  EXPECT_TRUE(aborted);
  p.held.clear();
  p.poll();
  EXPECT_EQ(p.permits.general_in_use(), 0u);
  // A permit must go to this new command and not to the cancelled waiter. The count is 3 + 1 = 4,
  // as the cancelled acquire never passed through take().
  p.ask(false);
  EXPECT_EQ(p.granted, 4);
}

}  // namespace
}  // namespace morvel
