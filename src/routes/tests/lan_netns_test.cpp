// Local discovery end to end on a real network: two devices, each in a network namespace of its own that this
// test makes (one thread per namespace), joined by a veth pair (mva, mvb). Each runs its discovery task with
// the running program's settings (port 47673, the system's interface list, the 1.4 s tick); they must hear
// each other's announcements, dial, and bring up links that carry frames both ways and end with LinkDown.
// Nothing of the machine's own network is touched. Where the namespaces cannot be made the test is skipped
// with why.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "local_device.h"
#include "loopback.h"
#include "routes/lan_route.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_routes::LocalDevice;
using testing_routes::run_until;
namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* kIp = "/usr/sbin/ip";

// A thread that lives in a network namespace of its own and runs the work it is handed, in order.
class NamespaceThread {
 public:
  NamespaceThread() {
    thread_ = std::thread([this] {
      const bool made = ::unshare(CLONE_NEWNET) == 0;
      const long tid = ::syscall(SYS_gettid);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        made_ = made;
        tid_ = tid;
        ready_ = true;
      }
      changed_.notify_all();
      serve();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~NamespaceThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool made() const { return made_; }
  long tid() const { return tid_; }

  // Runs `work` on the thread; the future completes when it is done.
  std::future<void> start(std::function<void()> work) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    std::future<void> done = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back([task] { (*task)(); });
    }
    changed_.notify_all();
    return done;
  }
  // A shell command run from the thread, so inside its namespace; answers its exit status.
  int shell(const std::string& line) {
    int status = -1;
    start([&] {
      const int raw = std::system((line + " >/dev/null 2>&1").c_str());
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }).get();
    return status;
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;
        next = std::move(work_.front());
        work_.pop_front();
      }
      next();
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool ready_ = false;
  bool stopping_ = false;
  bool made_ = false;
  long tid_ = 0;
};

// A socket of its own on `address`:47673 (sharing the port with the device's discovery socket), joined to the
// group on `interface` when given; non-blocking.
udp::socket open_ear(asio::io_context& io, const std::string& address, std::optional<std::string> interface) {
  udp::socket socket(io);
  socket.open(udp::v4());
  socket.set_option(udp::socket::reuse_address(true));
  socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  socket.bind(udp::endpoint(asio::ip::make_address_v4(address), kLanDiscoveryPort));
  if (interface) {
    socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(address),
                                                      asio::ip::make_address_v4(*interface)));
  }
  socket.non_blocking(true);
  return socket;
}

struct Shared {
  std::atomic<int> frames_done{0};
};

// One device's whole life inside its namespace: discovery runs, links come up, one frame goes each way, then
// `drops` lets go of its links (the other side keeps them) and every link seen ends with LinkDown.
void run_device(const std::string& code, const std::string& own, const std::string& other, bool drops,
                Shared& shared) {
  asio::io_context io;
  LocalDevice device(code, own, system_clock());
  LanDiscoverySettings settings;
  settings.environment = device.environment;  // the device's gate, permit and generation; the system clock
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io,
                 run_lan_discovery(device.room_id, device.records, RouteEventSender(device.routes), settings),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));

  // The listening side also listens as an onlooker would, on the subnet's broadcast address and on the group
  // alone, to see that the other device announces both ways.
  std::optional<udp::socket> broadcast_ear;
  std::optional<udp::socket> group_ear;
  if (!drops) {
    broadcast_ear = open_ear(io, "10.213.9.255", std::nullopt);
    group_ear = open_ear(io, std::string(kLanMulticastGroup), "10.213.9.2");
  }
  const RoomInvite invite = decode_room_code(code, std::nullopt).value();
  int heard_by_broadcast = 0;
  int heard_by_group = 0;
  auto listen = [&](std::optional<udp::socket>& ear, int& count) {
    if (!ear) return;
    std::array<char, kLanReceiveBuffer> buffer{};
    for (;;) {
      boost::system::error_code ec;
      udp::endpoint from;
      const std::size_t n = ear->receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      auto peer = check_lan_announcement(invite, own, std::string_view(buffer.data(), n));
      if (peer && peer->peer == other) ++count;
    }
  };

  std::vector<LinkUpEvent> ups;
  std::set<std::string> downs;
  std::optional<Json> last_status;
  std::vector<Json> statuses;
  bool heard = false;
  auto take = [&] {
    listen(broadcast_ear, heard_by_broadcast);
    listen(group_ear, heard_by_group);
    for (auto& event : device.events()) {
      if (auto* up = std::get_if<LinkUpEvent>(&event)) {
        EXPECT_EQ(up->member_id, other);
        EXPECT_EQ(up->route, "lan");
        ups.push_back(*up);
      } else if (auto* frame = std::get_if<FrameEvent>(&event)) {
        EXPECT_EQ(frame->member_id, other);
        heard = heard || frame->frame.value("from", "") == other;
      } else if (auto* down = std::get_if<LinkDownEvent>(&event)) {
        downs.insert(down->connection_id);
      } else {
        last_status = std::get<StatusEvent>(event).status;
        statuses.push_back(*last_status);
      }
    }
  };

  const bool linked = run_until(
      io,
      [&] {
        take();
        return !ups.empty();
      },
      seconds(30));
  EXPECT_TRUE(linked) << own << " brought up no link";
  if (linked) {
    const LinkUpEvent& first = ups.front();
    EXPECT_EQ(first.link.offer(LinkMessage{other, first.connection_id, Json::object({{"from", own}})}),
              QueueOffer::accepted);
    EXPECT_TRUE(run_until(
        io,
        [&] {
          take();
          return heard;
        },
        seconds(15)))
        << own << " heard no frame";
    ++shared.frames_done;
    // Statuses come with the scans (every 1.4 s in the first minute): wait for one after the announcement, and
    // for the onlookers to hear one (an announcement sent before an ear joined is not heard: the next scan is).
    EXPECT_TRUE(run_until(
        io,
        [&] {
          take();
          return shared.frames_done.load() == 2 && last_status &&
                 (*last_status)["authenticatedAnnouncementsReceived"].get<int>() >= 1 &&
                 (drops || (heard_by_broadcast >= 1 && heard_by_group >= 1));
        },
        seconds(15)));
    ASSERT_TRUE(last_status.has_value());
    EXPECT_EQ((*last_status)["status"], "discovering");
    EXPECT_EQ((*last_status)["interfaceCount"], 1);
    EXPECT_EQ((*last_status)["sendReadyInterfaceCount"], 1);
    EXPECT_GE((*last_status)["announcementsSent"].get<int>(), 1);
    EXPECT_GE((*last_status)["authenticatedAnnouncementsReceived"].get<int>(), 1);
    // One interface: every scan announces once to the group (the broadcast copy is not counted).
    for (std::size_t i = 1; i < statuses.size(); ++i) {
      EXPECT_EQ(statuses[i]["announcementsSent"].get<int>(),
                statuses[i - 1]["announcementsSent"].get<int>() + 1);
    }
    if (!drops) {
      EXPECT_GE(heard_by_broadcast, 1) << "no announcement reached 10.213.9.255:47673";
      EXPECT_GE(heard_by_group, 1) << "no announcement reached the group";
    }

    std::vector<std::string> seen;
    for (const LinkUpEvent& up : ups) seen.push_back(up.connection_id);
    if (drops) ups.clear();  // the transport lets go of every link: each one ends
    EXPECT_TRUE(run_until(
        io,
        [&] {
          take();
          return std::all_of(seen.begin(), seen.end(),
                             [&](const std::string& id) { return downs.contains(id); });
        },
        seconds(15)))
        << own << " did not see every link go down";
  }
  stop.emit(asio::cancellation_type::all);
  run_until(
      io, [&] { return ended; }, seconds(5));
  ups.clear();
  run_until(
      io, [] { return false; }, milliseconds(50));
}

TEST(LanNetworkNamespaces, TwoDevicesFindEachOtherAndCarryFramesOverALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  if (::access(kIp, X_OK) != 0) GTEST_SKIP() << "missing " << kIp << " (iproute2)";
  NamespaceThread a;
  NamespaceThread b;
  if (!a.made() || !b.made()) GTEST_SKIP() << "network namespaces cannot be made here (unshare refused)";
  const std::string ip = kIp;
  ASSERT_EQ(a.shell(ip + " link set lo up"), 0);
  ASSERT_EQ(b.shell(ip + " link set lo up"), 0);
  if (a.shell(ip + " link add mva type veth peer name mvb") != 0)
    GTEST_SKIP() << "a veth pair cannot be made here";
  ASSERT_EQ(a.shell(ip + " link set mvb netns " + std::to_string(b.tid())), 0);
  ASSERT_EQ(a.shell(ip + " addr add 10.213.9.1/24 dev mva"), 0);
  ASSERT_EQ(b.shell(ip + " addr add 10.213.9.2/24 dev mvb"), 0);
  ASSERT_EQ(a.shell(ip + " link set mva up"), 0);
  ASSERT_EQ(b.shell(ip + " link set mvb up"), 0);

  const std::string code = fakes::lasting_room_code(11);
  Shared shared;
  auto alice = a.start([&] { run_device(code, "alice-member-01", "bob-member-0002", true, shared); });
  auto bob = b.start([&] { run_device(code, "bob-member-0002", "alice-member-01", false, shared); });
  alice.get();
  bob.get();
}

}  // namespace
}  // namespace morvel
