// The helper's sticker commands: "normalize-sticker" turns a picture into a sticker PNG on a worker thread of
// its own (the desktop loop never waits for a large photo), and the files that "choose-images" answers are
// read here, within what one reply line may carry. The dialog itself is the desktop thread's
// (desktop_display.h).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line_protocol.h"
#include "morvel/json.h"

namespace morvel::services {

// The import dialog's title, and the variable by which a development build names a folder whose files are
// answered without a dialog.
inline constexpr std::string_view kChooseImagesTitle = "导入表情";
inline constexpr std::string_view kChooseImagesDirVariable = "MORVEL_CHOOSE_IMAGES_DIR";
inline constexpr std::string_view kChooseDialogUnavailable = "无法显示选择窗口";

// One chosen file larger than this is answered without its data; so is one whose base64 would take the
// reply's `data` total past kChosenDataLimit. Together they keep the reply line under the program's limit.
inline constexpr std::size_t kChosenFileLimit = 12'582'912;
inline constexpr std::size_t kChosenDataLimit = 20'971'520;

// The reply to "choose-images" for these files, in the order given: [{name: the file name as text, data:
// standard base64 or null}]. A file that is not a regular file is left out; one that cannot be read, is
// above kChosenFileLimit or would pass kChosenDataLimit has `data` null, and later files are still read.
Json chosen_images(const std::vector<std::string>& paths);

// The regular files directly inside `folder`, in byte order of their names; empty when it cannot be listed.
std::vector<std::string> folder_images(const std::string& folder);

class PictureCommands {
 public:
  explicit PictureCommands(Output& output);
  // Finishes the request being worked on, drops the queued ones and joins the worker.
  ~PictureCommands();
  PictureCommands(const PictureCommands&) = delete;
  PictureCommands& operator=(const PictureCommands&) = delete;

  // Any thread: queues the request for the worker.
  void normalize_sticker(Request request);

 private:
  void run();
  Output& output_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace morvel::services
