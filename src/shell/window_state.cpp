#include "shell/window_state.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>

#include "morvel/json.h"
#include "morvel/random.h"

namespace morvel {
namespace {

bool usable(double value) { return std::isfinite(value) && value > 0; }

// The size as stored: whole logical points, halves away from zero.
double whole(double value) { return std::round(value); }

std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace

std::optional<LogicalSize> parse_window_geometry(std::string_view text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  std::optional<double> width, height;
  if (parsed->is_object()) {
    if (!parsed->contains("width") || !parsed->contains("height")) return std::nullopt;
    width = number((*parsed)["width"]);
    height = number((*parsed)["height"]);
  } else if (parsed->is_array() && parsed->size() == 2) {
    width = number((*parsed)[0]);
    height = number((*parsed)[1]);
  }
  if (!width || !height) return std::nullopt;
  return LogicalSize{*width, *height};
}

LogicalSize window_size_bounds(std::optional<LogicalSize> monitor_logical) {
  if (!monitor_logical) return {kFallbackBoundWidth, kFallbackBoundHeight};
  return {std::max(monitor_logical->width, kMinWindowWidth),
          std::max(monitor_logical->height, kMinWindowHeight)};
}

LogicalSize restore_window_size(std::optional<std::string_view> file_text,
                                std::optional<LogicalSize> monitor) {
  LogicalSize size{kDefaultWindowWidth, kDefaultWindowHeight};
  if (file_text) {
    if (std::optional<LogicalSize> stored = parse_window_geometry(*file_text)) size = *stored;
  }
  if (!usable(size.width) || !usable(size.height)) size = {kDefaultWindowWidth, kDefaultWindowHeight};
  const LogicalSize bounds = window_size_bounds(monitor);
  return {std::clamp(whole(size.width), kMinWindowWidth, bounds.width),
          std::clamp(whole(size.height), kMinWindowHeight, bounds.height)};
}

std::string window_state_file_text(double width, double height) {
  Json file = Json::object();
  file["width"] = width;
  file["height"] = height;
  return compact(file);
}

Result<void> write_window_state_file(const std::filesystem::path& path, double width, double height) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return err_text("cannot create " + path.parent_path().string() + ": " + error.message());
  // A name of its own for every write: two writers never rename each other's half-written file into place.
  const std::filesystem::path temporary = path.parent_path() / ("window-state." + random_token(10) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << window_state_file_text(width, height);
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return err_text("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return err_text("cannot replace " + path.string() + ": " + error.message());
  }
  return {};
}

void current_window_geometry(const WindowStateContext& context) {
  if (!context.state.tracking.load()) return;
  Shell& shell = context.shell;
  const std::string& label = context.label;
  // Every window read happens on the main thread; no lock of the state is held meanwhile.
  Result<std::optional<LogicalSize>> read = shell.run_on_main([&]() -> Result<std::optional<LogicalSize>> {
    Result<bool> fullscreen = shell.is_fullscreen(label);
    Result<bool> minimized = shell.is_minimized(label);
    Result<bool> maximized = shell.is_maximized(label);
    if (!fullscreen || !minimized || !maximized) return std::nullopt;
    if (*fullscreen || *minimized || *maximized) return std::nullopt;
    Result<PhysicalSize> inner = shell.inner_size(label);
    Result<double> scale = shell.scale_factor(label);
    if (!inner || !scale || !usable(*scale)) return std::nullopt;
    return LogicalSize{inner->width / *scale, inner->height / *scale};
  });
  if (!read || !*read) return;
  const LogicalSize size = **read;
  if (size.width < kMinWindowWidth || size.height < kMinWindowHeight) return;
  Result<Guarded<LogicalSize>::Guard> geometry = context.state.geometry.lock(kWindowStateBusy);
  if (!geometry) return;
  **geometry = {whole(size.width), whole(size.height)};
}

namespace {

// Writes the stored size under the file writer's lock; the geometry lock is held only to copy the size.
void write_stored_size(const WindowStateContext& context, std::optional<std::uint64_t> generation) {
  Result<std::filesystem::path> directory =
      context.data_directory ? context.data_directory() : err_text("no data directory");
  if (!directory) return;
  // The writer's lock first, so the size copied is the size written last.
  std::lock_guard<std::mutex> writer(context.state.file_writer);
  LogicalSize size;
  {
    Result<Guarded<LogicalSize>::Guard> geometry = context.state.geometry.lock(kWindowStateBusy);
    if (!geometry) return;
    if (generation && *generation != context.state.save_generation.load()) return;
    size = **geometry;
  }
  (void)context.write(*directory / kWindowStateFile, size.width, size.height);
}

void wait_for_quiet(WindowStateContext context, std::uint64_t remembered);

void after_quiet_wait(WindowStateContext context, std::uint64_t remembered) {
  WindowState& state = context.state;
  if (state.save_generation.load() != remembered) {
    wait_for_quiet(std::move(context), state.save_generation.load());
    return;
  }
  current_window_geometry(context);
  write_stored_size(context, remembered);
  state.save_pending.store(false);
  if (state.save_generation.load() == remembered) return;
  // A resize came in meanwhile: go on unless a task of its own was started already.
  if (state.save_pending.exchange(true)) return;
  wait_for_quiet(std::move(context), state.save_generation.load());
}

void wait_for_quiet(WindowStateContext context, std::uint64_t remembered) {
  Delays& delays = context.delays;
  delays.after(kWindowStateSaveDelay, [context = std::move(context), remembered]() mutable {
    after_quiet_wait(std::move(context), remembered);
  });
}

}  // namespace

void window_state_save_task(const WindowStateContext& context) {
  wait_for_quiet(context, context.state.save_generation.load());
}

void schedule_window_state_save(const WindowStateContext& context) {
  WindowState& state = context.state;
  if (!state.tracking.load()) return;
  state.save_generation.fetch_add(1);
  if (!state.save_pending.exchange(true)) window_state_save_task(context);
}

void save_window_state_now(const WindowStateContext& context) {
  if (context.shell.has_window(context.label)) current_window_geometry(context);
  if (!context.state.tracking.load()) return;
  write_stored_size(context, std::nullopt);
}

}  // namespace morvel
