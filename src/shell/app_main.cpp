#include "shell/app_main.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/room_state_task.h"
#include "bridge/router.h"
#include "channel/mailbox_task.h"
#include "channel/transport.h"
#include "control/policy.h"
#include "control/updates.h"
#include "records/records_open.h"
#include "records/session_lock.h"
#include "routes/relay_route.h"
#include "secret_service_store.h"
#include "shell/bridge_shell.h"
#include "shell/bundle_migration.h"
#include "shell/diagnostics.h"
#include "shell/dispatcher.h"
#include "shell/message_sound.h"
#include "shell/notifications.h"
#include "shell/setup.h"
#include "shell/side_panel.h"
#include "shell/single_instance.h"
#include "shell/system_opener.h"
#include "system/native_services.h"

namespace morvel {
namespace {

namespace asio = boost::asio;

// The threads of the async run time and of the blocking pool.
constexpr int kRunTimeThreads = 2;
constexpr int kBlockingThreads = 2;
constexpr std::size_t kConfigStack = 8u << 20;

#if MORVEL_SHELL_DEV
// A development build's test seam: a configuration that does not build (its version text does not parse).
constexpr const char* kBrokenConfigVariable = "MORVEL_TEST_BROKEN_CONFIG";
#endif

// The side panel's window commands on the main window. Preparing runs where the request arrives; a progress
// step and the pointer question run as tasks, whose wait for the main thread holds no toolkit work up.
CommandBodies side_panel_command_bodies(Shell& shell, WindowState& state) {
  CommandBodies bodies;
  bodies["prepare_side_panel"].at_once = [&shell, &state](const Json& args) {
    return prepare_side_panel(shell, state, kMainWindowLabel, args["extra"].get<double>());
  };
  bodies["prepare_side_panel_restore"].at_once = [&shell, &state](const Json&) {
    return prepare_side_panel_restore(shell, state, kMainWindowLabel);
  };
  bodies["set_side_panel_progress"].task = [&shell, &state](Json args) -> asio::awaitable<Result<Json>> {
    co_return set_side_panel_progress(shell, state, kMainWindowLabel, args["progress"].get<double>(),
                                      args["restoring"].get<bool>());
  };
  bodies["window_pointer_pressed"].task = [&shell](Json) -> asio::awaitable<Result<Json>> {
    co_return window_pointer_pressed(shell);
  };
  return bodies;
}

void write_line(std::string_view first, std::string_view second = {}) {
  std::string line(first);
  line += second;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The application object: the run time first, so that it outlives the states its tasks refer to; then the
// application-wide states, each created once, in the order the program registers them. Room-task pairs,
// window and activation states live in DesktopShell, which is made over these.
struct Application {
  asio::io_context io;
  asio::thread_pool blocking{kBlockingThreads};
  Updates updates;
  std::shared_ptr<Services> services = Services::create();
  SessionLock session_lock;
  Guarded<Bridge> bridge;
  Notifications notifications;
  AppState state;
  SecretServiceStore credentials;
};

RoomTaskFactories program_room_tasks() {
  RoomTaskFactories factories;
  // The window's active flag, as the page reports it, makes the open room the foreground room: its mailbox
  // is watched more often and its relay connection is made before the other rooms'.
  factories.mailbox = [](std::string room, RoomChangedCallback changed, SharedRecords records) {
    MailboxTaskHooks hooks;
    hooks.window_active = [] { return window_active(); };
    return run_mailbox_watch(std::move(room), std::move(changed), std::move(records), std::move(hooks));
  };
  factories.transport = [](std::string room, RoomChangedCallback changed, SharedRecords records) {
    TransportOptions options;
    RelayEnvironment relay;
    relay.window_active = [] { return window_active(); };
    options.routes.relay = relay_route_factory(std::move(relay));
    options.gates.usage_confirmed_recently = [] { return usage_confirmed_recently(); };
    options.gates.local_transport_permitted = [] { return local_transport_permitted(); };
    return run_room_transport(std::move(records), std::move(room), std::move(changed), std::move(options));
  };
  return factories;
}

Result<AppConfig> build_configuration() {
#if MORVEL_SHELL_DEV
  if (const char* broken = std::getenv(kBrokenConfigVariable); broken != nullptr && *broken != '\0') {
    return build_app_config("not a version");
  }
#endif
  return build_app_config();
}

}  // namespace

void run_on_large_stack(const std::function<void()>& fn) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kConfigStack) != 0) {
    write_line("无法创建启动线程");
    std::abort();
  }
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    write_line("无法创建启动线程");
    std::abort();
  }
  pthread_join(thread, nullptr);
}

int app_main(int argc, char** argv, const OpenShellBackend& open_backend) {
  // 0. A bundle under an earlier name moves to its new name and reopens from there.
  {
    std::error_code no_link;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", no_link);
    if (!no_link) {
      const std::vector<std::string> arguments(argv, argv + argc);
      if (migrate_bundle_name(executable, arguments, ::getpid(), program_migration_hooks()) ==
          MigrationOutcome::exit_now) {
        return 0;
      }
    }
  }

  // 1. The configuration, built on a thread with a large stack.
  std::optional<Result<AppConfig>> built;
  run_on_large_stack([&] { built.emplace(build_configuration()); });
  if (!*built) {
    write_line(built->error());
    return kConfigExitStatus;
  }
  const AppConfig& config = app_config();

  // 2. One process per data directory: a later launch hands its arguments to the first and ends.
  Result<std::filesystem::path> data_directory = application_data_directory();
  if (!data_directory) {
    write_line(kStartFailed, "：" + data_directory.error());
    return 1;
  }
  SecondLaunch this_launch;
  for (int i = 0; i < argc; ++i) this_launch.argv.emplace_back(argv[i]);
  std::error_code no_cwd;
  this_launch.cwd = std::filesystem::current_path(no_cwd).string();
  Result<std::unique_ptr<SingleInstance>> instance = SingleInstance::claim(*data_directory, this_launch);
  if (!instance) {
    write_line(instance.error());
    return 1;
  }
  if ((*instance)->role() == SingleInstance::Role::handed_over) return 0;

  // 3. The shell backend.
  Result<ShellBackendHandle> opened = open_backend(config);
  if (!opened) {
    write_line(kStartFailed, "：" + opened.error());
    return 1;
  }
  ShellBackendHandle backend = std::move(*opened);
  Shell& shell = *backend.shell;

  // 4. The application-wide states and the run time. They are kept for the life of the process: process-wide
  // states (the policy's wake signal, the native hooks) may hold completions bound to the run time until the
  // static destructors, which must find its io_context still there (stopped, so nothing runs any more).
  static Application* const kept = new Application;
  Application& application = *kept;
  auto work = asio::make_work_guard(application.io);
  std::vector<std::thread> run_time;
  for (int i = 0; i < kRunTimeThreads; ++i) run_time.emplace_back([&] { application.io.run(); });

  RecordsOpening opening{.records = application.state.records, .credentials = application.credentials};
  ShellApp app{
      .state = application.state,
      .notifications = application.notifications,
      .bridge = application.bridge,
      .session_lock = application.session_lock,
      .events = shell,
      .services = *application.services,
      .executor = application.io.get_executor(),
      .blocking = application.blocking.get_executor(),
      .open_records = [opening] { return open_local_records(opening); },
      .room_tasks = program_room_tasks(),
      .sound = SoundSetup{.player = [] { return message_sound_player(); },
                          .file = [] { return message_sound_file(); }},
      .clock = &system_clock(),
      .report_line = {},
  };

  SetupOptions options = program_setup_options(application.services);
  // The room state task needs the bridge's handle, made below; the set-up hook starts it once the loop runs.
  const BridgeApp* room_task_app = nullptr;
  options.publish_room_changes = [&room_task_app](const ShellApp& shell_app) {
    if (room_task_app == nullptr) return;
    asio::co_spawn(shell_app.executor, publish_room_changes(*room_task_app), asio::detached);
  };
  options.open_diagnostics_window = [&shell] { return open_diagnostics_window(shell, is_app_url); };
  for (int i = 1; i < argc; ++i) options.launch_urls.emplace_back(argv[i]);
  DesktopShell desktop(shell, app, std::move(options), std::make_unique<AsioDelays>(app.executor));

  UpdateHost update_host{
      .updates = application.updates,
      .events = shell,
      .clock = system_clock(),
      .blocking = app.blocking,
      .data_directory = application_data_directory,
      .public_key = config.updates.pubkey,
      .manifest_url = config.updates.endpoints.empty() ? std::string() : config.updates.endpoints.front(),
      .extra_ca_file = std::nullopt,
      .executable_path = []() -> Result<std::filesystem::path> {
        std::error_code error;
        std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::unexpected(error.message());
        return path;
      },
      .request_exit = [&shell] { (void)shell.post([&shell] { shell.exit(0); }); },
      .pid = ::getpid(),
      .install = {},
  };
  PrivacyLockApp privacy = desktop.privacy_lock_app();

  ProgramBridgeShell bridge_shell(
      app,
      WindowOperations{
          .update_tray = [&desktop](std::uint64_t unread) { desktop.update_tray(unread); },
          .show_main_window =
              [&shell, &desktop] { (void)shell.post([&desktop] { desktop.show_main_window(false); }); },
          .open_diagnostics_window =
              [&shell] {
                return shell.run_on_main([&shell] { return open_diagnostics_window(shell, is_app_url); });
              },
          .copy_diagnostics = {},
          .start_window_drag =
              [&shell] { return shell.run_on_main([&shell] { return shell.start_drag(kMainWindowLabel); }); },
          .open_address = [](std::string_view url) { return open_address(url, system_opener_programs()); },
          .reveal_file =
              [](const std::filesystem::path& path) { return reveal_file(path, system_opener_programs()); },
      });
  BridgeApp bridge_app{.bridge = application.bridge,
                       .records = application.state.records,
                       .session_lock = application.session_lock,
                       .privacy = privacy,
                       .updates = update_host,
                       .services = *application.services,
                       .events = shell,
                       .credentials = application.credentials,
                       .data_directory = application_data_directory,
                       .clock = system_clock(),
                       .executor = app.executor,
                       .blocking = app.blocking,
                       .shell = bridge_shell};
  room_task_app = &bridge_app;

  CommandDispatcher dispatcher(
      app.executor, program_command_bodies(CommandHost{
                        .app = app,
                        .updates = update_host,
                        .privacy = privacy,
                        .legacy =
                            [&bridge_app](ShellApp, std::string channel, Json args) {
                              return dispatch_legacy_channel(bridge_app, std::move(channel), std::move(args));
                            },
                        .more = side_panel_command_bodies(shell, desktop.window_state()),
                    }));

  // 5. The builder's part: handlers before the loop runs; later launches reach the running program.
  desktop.register_handlers();
  shell.set_invoke_handler(dispatcher.handler());
  application.services->set_event_handler(desktop.native_event_handler());
  (*instance)->listen([&shell, &desktop](const SecondLaunch& launch) {
    (void)shell.post([&desktop, arguments = launch.argv] {
      // Every argument, the program's path included: what is not an invitation link is ignored there.
      for (const std::string& argument : arguments) desktop.open_invitation_link(argument);
      desktop.show_main_window(false);
    });
  });

#if MORVEL_SHELL_DEV
  std::unique_ptr<ControlChannel> control;
  if (std::optional<std::string> path = control_channel_path_from_environment(); path && backend.driver) {
    ControlChannelOptions control_options;
    control_options.path = *path;
    control_options.policy = config.content_security_policy;
    control_options.extra_ops["update-tray"] = [&desktop](const Json& request) -> Result<Json> {
      if (!request.contains("unread") || !request["unread"].is_number_unsigned()) {
        return std::unexpected(std::string(kControlBadField) + "unread");
      }
      desktop.update_tray(request["unread"].get<std::uint64_t>());
      return Json(true);
    };
    Result<std::unique_ptr<ControlChannel>> channel =
        ControlChannel::open(shell, *backend.driver, std::move(control_options));
    if (!channel) {
      write_line(kStartFailed, "：" + channel.error());
      work.reset();
      application.io.stop();
      for (std::thread& thread : run_time) thread.join();
      return 1;
    }
    control = std::move(*channel);
  }
#endif

  // 6. The loop, with the set-up hook first.
  const int status = backend.run([&desktop]() -> Result<void> {
    Result<void> ready = desktop.setup_app();
    if (!ready) write_line(kStartFailed, "：" + ready.error());
    return ready;
  });

  // 7. Tear-down: later launches and the channel first (they drive the shell), then the room tasks and the
  // run time. The lock is held until the end.
  (*instance)->stop_listening();
#if MORVEL_SHELL_DEV
  control.reset();
#endif
  if (auto tasks = application.state.tasks.lock(kTasksBusy); tasks) {
    for (auto& [room, pair] : **tasks) {
      pair.mailbox.cancel();
      pair.transport.cancel();
    }
  }
  work.reset();
  application.io.stop();
  for (std::thread& thread : run_time) thread.join();
  application.blocking.stop();
  application.blocking.join();
  return status;
}

}  // namespace morvel
