/*
 * Checks the sticker commands in their two kinds: asynchronous ones that take pictures in with the
 * help of native services, and plain ones that work on a record store already locked. The scripted
 * services hand out their answers in the order queued: for an import the chooser first, then the
 * helper for a picture that needs it. An import collects the failures of single pictures beside
 * the count of those added, while save-image returns its one failure as the error. The current
 * room comes from a callback, so a test can change it while a command waits.
 */
#include "online/stickers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/random.h"
#include "records/model.h"
#include "records/stickers.h"
#include "records/tests/sticker_pictures.h"
#include "system/tests/fake_native_services.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using fakes::ScriptedNativeServices;

// The fake clock's fixed time, so createdAt and lastUsed can be compared exactly.
constexpr std::uint64_t kNow = 1'760'000'000'000;

// A picture as the page or the chooser hands it over.
Json image(Json name, Json data) {
  // Name and data are Json, so a case can pass null or a number where text belongs.
  return Json{{"name", std::move(name)}, {"type", "image/png"}, {"data", std::move(data)}};
}

// The helper's answer to "normalize-sticker": a small PNG of its own.
Json normalized(unsigned seed) {
  // 6 by 2 pixels, unlike the pictures the tests send in, so a saved sticker shows whether the
  // helper's result or the original was stored.
  return Json{{"data", fakes::png_base64(6, 2, seed)}, {"type", "image/png"}, {"width", 6}, {"height", 2}};
}

// Gives each test a store file, a slot and scripted services of its own. The process id in the
// file name keeps test processes that run side by side apart.
class StickerChannels : public ::testing::Test {
 protected:
  StickerChannels() : services_(io_) {
    path_ = fs::temp_directory_path() / ("morvel-sticker-channels-" + std::to_string(::getpid()) + ".sqlite");
    // Process ids come round again, so an aborted run may have left a file of this name, made with
    // another random secret.
    fs::remove(path_);
    records_ = share_local_records(
        LocalRecords(open_record_store(path_.string(), view(random_secret(32))).value(), random_secret(32)));
    **slot_.lock(kRecordsBusy) = records_;
  }
  ~StickerChannels() override {
    // Both holders of the store, the member and the slot, are reset by hand, because members are
    // destroyed only after this body and the files must not go while the database is open. SQLite
    // keeps its -wal and -shm files beside the main one.
    records_.reset();
    slot_.lock(kRecordsBusy).value()->reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  }

  // Builds a new bundle on each call. The callback captures the fixture and reads room_ and
  // session_error_ each time it is asked, so a change made during a wait is seen.
  StickerImportApp app() {
    return StickerImportApp{services_, slot_,
                            [this]() -> Result<std::string> {
                              if (!session_error_.empty()) return err_text(session_error_);
                              return room_;
                            },
                            clock_};
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    // An io_context that has run out of work stays stopped. Without the restart a second run() in
    // the same test would return at once, and get() would wait for a result that does not come.
    io_.restart();
    io_.run();
    return future.get();
  }
  Json library() {
    auto records = records_->lock(kRecordsBusy).value();
    return read_sticker_library(records->store).value();
  }
  // Holds the records lock until the arm has returned, so the arms are given the store and do not
  // lock it themselves.
  Result<Json> on_record_path(const std::function<Result<Json>(RecordStore&)>& arm) {
    auto records = records_->lock(kRecordsBusy).value();
    return arm(records->store);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& request : services_.requests()) out.push_back(request.command);
    return out;
  }

  boost::asio::io_context io_;
  ScriptedNativeServices services_;
  fs::path path_;
  SharedRecords records_;
  RecordsSlot slot_;
  FakeClock clock_{kNow};
  std::string room_ = "room-a";
  std::string session_error_;
};

TEST_F(StickerChannels, ImportSavesEachPictureAndReportsTheFailuresInOrder) {
  const std::string gif = fakes::gif_of(300, 100, 3);
  services_.answer(Json::array({image("一", fakes::png_base64(40, 40, 1)), image("二", "not base64!"),
                                image("三", encode_base64(as_bytes(gif)))}));
  // One helper answer serves three pictures: the second fails at its encoding before the helper is
  // asked, and the third is a GIF.
  services_.answer(normalized(1));
  Result<Json> answer = run(stickers_import(app()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(compact(*answer), R"({"added":2,"errors":["图片编码无效"]})");
  // The PNG went to the helper, the GIF did not.
  EXPECT_EQ(commands(), (std::vector<std::string>{"choose-images", "normalize-sticker"}));
  EXPECT_EQ(compact(services_.requests()[0].payload), R"({"multiple":true,"sticker":true})");
  EXPECT_EQ(services_.requests()[1].payload["data"], fakes::png_base64(40, 40, 1));
  const Json saved = library();
  ASSERT_EQ(saved.size(), 2u);
  // The helper's 6 by 2 picture was stored, not the 40 by 40 original, and its name was taken from
  // the chosen picture.
  EXPECT_EQ(compact(saved[0]["sticker"]),
            R"({"v":1,"name":"一","mime":"image/png","width":6,"height":2,"data":")" +
                normalized(1)["data"].get<std::string>() + R"("})");
  EXPECT_EQ(saved[0]["favorite"], false);
  EXPECT_EQ(saved[0]["createdAt"], kNow);
  EXPECT_EQ(saved[1]["sticker"]["mime"], "image/gif");
  EXPECT_EQ(saved[1]["sticker"]["data"], encode_base64(as_bytes(gif)));
  // The id is the SHA-256 of the base64 text, not of the decoded bytes. The same picture therefore
  // gets the same id, by which a second save can find it.
  EXPECT_EQ(saved[1]["id"], sha256_hex(as_bytes(encode_base64(as_bytes(gif)))));
}

TEST_F(StickerChannels, EachPictureFailsWithItsOwnText) {
  struct Case {
    const char* name;
    Json image;
    // Empty where the picture must fail before the helper is asked; the request count below checks
    // that.
    std::vector<ScriptedNativeServices::Answer> helper;  // after the chooser
    std::string error;
  };
  const std::string wide_gif = fakes::gif_of(600, 200, 4);
  // Keeps the case honest: at 48 × 1024 bytes or more the GIF could be refused for its weight, and
  // the case would say nothing about its width.
  ASSERT_LT(wide_gif.size(), 49'152u);
  // The truncated GIF is the six-byte signature and two more bytes. Its length, 8, is given
  // because the last byte is zero and would otherwise be cut off.
  const std::vector<Case> cases{
      {"data not a text", image("a", 5), {}, std::string(kImageDataInvalid)},
      {"no data", Json{{"name", "a"}}, {}, std::string(kImageDataInvalid)},
      {"not an object", Json("x"), {}, std::string(kImageDataInvalid)},
      {"unpadded base64", image("a", "iVBORw0KGgo"), {}, std::string(kImageEncodingInvalid)},
      {"URL-safe base64", image("a", "-_-_"), {}, std::string(kImageEncodingInvalid)},
      {"a GIF wider than 512, never sent to the helper",
       image("a", encode_base64(as_bytes(wide_gif))),
       {},
       std::string(kStickerSize)},
      {"a truncated GIF",
       image("a", encode_base64(as_bytes(std::string("GIF89a\x01\x00", 8)))),
       {},
       std::string(kImageTruncated)},
      {"the helper's failure",
       image("a", fakes::png_base64(2, 2, 1)),
       {{.outcome = err_text("表情超过48 KB")}},
       "表情超过48 KB"},
      {"a helper answer that is no sticker",
       image("a", fakes::png_base64(2, 2, 1)),
       {{.outcome = Json::object()}},
       std::string(kStickerInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.answer(Json::array({c.image}));
    for (const auto& answer : c.helper) services_.script(answer);
    // Requests pile up over the cases, so only the difference counts: one for the chooser plus one
    // for each scripted helper answer.
    const std::size_t before = services_.requests().size();
    Result<Json> answer = run(stickers_import(app()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(compact(*answer), R"({"added":0,"errors":[")" + c.error + R"("]})");
    EXPECT_EQ(services_.requests().size() - before, 1 + c.helper.size());
    // save-image answers the same text alone.
    for (const auto& answer : c.helper) services_.script(answer);
    EXPECT_EQ(error_of(run(stickers_save_image(app(), Json{{"image", c.image}}))), c.error);
  }
  EXPECT_TRUE(json_equal(library(), Json::array()));
}

TEST_F(StickerChannels, TheChooserAndTheSessionDecideTheWholeAnswer) {
  // An answer that is no list, or a failure of the chooser, fails the whole import. An empty list
  // is a success with nothing added.
  services_.answer(Json::object());
  EXPECT_EQ(error_of(run(stickers_import(app()))), kChosenImagesInvalid);
  services_.fail(kNativeTimeout);
  EXPECT_EQ(error_of(run(stickers_import(app()))), kNativeTimeout);
  services_.answer(Json::array());
  EXPECT_EQ(compact(run(stickers_import(app())).value()), R"({"added":0,"errors":[]})");
  // The user switched rooms while the dialog was open: nothing is saved.
  services_.script({.outcome = Json::array({image("a", fakes::png_base64(3, 3, 1)), image("b", "x")}),
                    .while_waiting = [this] { room_ = "room-b"; }});
  // This answer is used although the picture is refused: the room is compared after the helper's
  // work, before saving. Were it left in the queue, the next chooser would receive it. The second
  // picture still reports its own encoding error.
  services_.answer(normalized(1));
  EXPECT_EQ(compact(run(stickers_import(app())).value()),
            R"({"added":0,"errors":["会话已结束","图片编码无效"]})");
  // The session ended meanwhile: the router's own refusal.
  room_ = "room-a";
  services_.script({.outcome = Json::array({image("a", fakes::png_base64(3, 3, 1))}),
                    .while_waiting = [this] { session_error_ = "会话已结束，请重新进入房间"; }});
  services_.answer(normalized(1));
  EXPECT_EQ(compact(run(stickers_import(app())).value()),
            R"({"added":0,"errors":["会话已结束，请重新进入房间"]})");
  // The argument holds no image, yet the session's refusal is the answer, so the session is asked
  // before the picture is looked at.
  EXPECT_EQ(error_of(run(stickers_save_image(app(), Json::object()))), "会话已结束，请重新进入房间");
  EXPECT_TRUE(json_equal(library(), Json::array()));
}

TEST_F(StickerChannels, SaveImageSavesAFavouriteAndABrokenLockRefuses) {
  services_.answer(normalized(2));
  Result<Json> saved =
      run(stickers_save_image(app(), Json{{"image", image(Json(), fakes::png_base64(9, 9, 2))}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ((*saved)["favorite"], true);
  // The picture came with a null name, so the fallback name 表情 is stored.
  EXPECT_EQ((*saved)["sticker"]["name"], "表情");
  EXPECT_TRUE(json_equal(library(), Json::array({*saved})));
  // A picture saved again keeps its entry.
  services_.answer(normalized(2));
  // The helper gives the same data, so the id is the same and the stored entry comes back
  // unchanged; the new name "x" does not replace the old one.
  EXPECT_TRUE(json_equal(
      run(stickers_save_image(app(), Json{{"image", image("x", fakes::png_base64(9, 9, 2))}})).value(),
      *saved));
  services_.answer(normalized(3));
  // The guard is a temporary and is released at the end of this statement; the poison mark stays.
  // The save then fails because of that mark, not because someone holds the lock.
  records_->lock(kRecordsBusy).value().poison();
  EXPECT_EQ(
      error_of(run(stickers_save_image(app(), Json{{"image", image("y", fakes::png_base64(9, 9, 3))}}))),
      kRecordsBusy);
}

TEST_F(StickerChannels, RecordPathArmsReadTheirArguments) {
  const Json first = on_record_path([&](RecordStore& store) {
                       return stickers_save(store, Json{{"sticker", fakes::sticker_record(1, "猫")}}, clock_);
                     }).value();
  EXPECT_EQ(first["favorite"], true);
  // A missing sticker is reported as a version error, the same check that a record without a valid
  // "v" would meet.
  EXPECT_EQ(error_of(on_record_path(
                [&](RecordStore& store) { return stickers_save(store, Json::object(), clock_); })),
            kStickerVersion);
  const std::string id = first["id"].get<std::string>();
  struct Case {
    const char* name;
    std::function<Result<Json>(RecordStore&)> arm;
    std::string expected;  // the compact answer, or the error text
  };
  // The cases share one library and depend on their order. The update sets the tag 好的, which the
  // search for 收到 then finds as a synonym, and marks the sticker as used, which puts it under
  // "recent". A tab or query that is not text is ignored. Deleting an unknown id also answers
  // true, so the lists before the real delete show 1 and the one after it 0.
  const std::vector<Case> cases{
      {"update without a text id",
       [&](RecordStore& s) {
         return stickers_update(s, Json{{"id", 1}}, clock_);
       },
       std::string(kStickerIdInvalid)},
      {"delete without a text id", [&](RecordStore& s) { return stickers_delete(s, Json("x")); },
       std::string(kStickerIdInvalid)},
      {"update takes the whole argument as the change",
       [&](RecordStore& s) {
         return stickers_update(s, Json{{"sessionId", "s"}, {"id", id}, {"tags", "好的"}, {"used", true}},
                                clock_);
       },
       "ok"},
      {"list by a synonym",
       [&](RecordStore& s) {
         return stickers_list(s, Json{{"query", "收到"}, {"tab", 3}});
       },
       "1"},
      {"list recent",
       [&](RecordStore& s) {
         return stickers_list(s, Json{{"tab", "recent"}});
       },
       "1"},
      {"list favourites with a non-text query",
       [&](RecordStore& s) {
         return stickers_list(s, Json{{"query", 5}, {"tab", "favorites"}});
       },
       "1"},
      {"list a query that matches nothing",
       [&](RecordStore& s) {
         return stickers_list(s, Json{{"query", "狗"}});
       },
       "0"},
      {"delete an unknown id",
       [&](RecordStore& s) {
         return stickers_delete(s, Json{{"id", "nope"}});
       },
       "true"},
      {"delete",
       [&](RecordStore& s) {
         return stickers_delete(s, Json{{"id", id}});
       },
       "true"},
      {"list after the delete", [&](RecordStore& s) { return stickers_list(s, Json::object()); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> result = on_record_path(c.arm);
    // The kind of result decides how it is compared: an error by its text, a list by its length, a
    // boolean by its JSON text. What remains is the updated sticker.
    if (!result) {
      EXPECT_EQ(result.error(), c.expected);
    } else if (result->is_array()) {
      EXPECT_EQ(std::to_string(result->size()), c.expected);
    } else if (result->is_boolean()) {
      EXPECT_EQ(compact(*result), c.expected);
    } else {
      EXPECT_EQ((*result)["tags"], "好的");
      EXPECT_EQ((*result)["lastUsed"], kNow);
      // "ok" is not an answer but the mark of the update case. Comparing it makes a case fail that
      // returns an object where a list or boolean was expected.
      EXPECT_EQ("ok", c.expected);
    }
  }
}

}  // namespace
}  // namespace morvel
