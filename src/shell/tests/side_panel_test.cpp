// The side panel: the arithmetic of each step as a table, and the commands over the headless shell (the
// frame that reaches the window, a stopped main loop).
#include "shell/side_panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/tests/headless_fixture.h"

namespace morvel {
namespace {

// NaN is false in every ordered comparison, so a range check written as "below or above the
// limits" would let it through. The width and progress tests both feed it in to show that it is
// refused.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

PanelWindow window(double width, double x, bool fullscreen = false, bool maximized = false) {
  PanelWindow out;
  out.width = width;
  out.x = x;
  out.fullscreen = fullscreen;
  out.maximized = maximized;
  return out;
}

SidePanel panel(bool active, double sw, double sx, double tw, double tx) {
  return SidePanel{.active = active, .start_width = sw, .start_x = sx, .target_width = tw, .target_x = tx};
}

// The step answers `answer` (a value or the error text) and leaves `after` as the record.
void expect_step(const Result<PanelStep>& step, const Result<Json>& answer, const SidePanel& after) {
  // Comparing has_value first keeps the reads below on the side that exists. A failed ASSERT
  // returns from this helper and not from the calling test, so the caller's loop goes on with its
  // next case.
  ASSERT_EQ(step.has_value(), answer.has_value());
  if (!step) {
    // An error carries no record, so `after` is not looked at and the error rows of the tables
    // leave it as {}.
    EXPECT_EQ(step.error(), answer.error());
    return;
  }
  EXPECT_EQ(step->answer, *answer);
  EXPECT_EQ(step->panel.active, after.active);
  EXPECT_EQ(step->panel.start_width, after.start_width);
  EXPECT_EQ(step->panel.start_x, after.start_x);
  EXPECT_EQ(step->panel.target_width, after.target_width);
  EXPECT_EQ(step->panel.target_x, after.target_x);
}

TEST(SidePanelPrepare, WidthsAndPositions) {
  struct Case {
    const char* name;
    double extra;
    PanelWindow window;
    std::optional<PanelMonitor> monitor;
    Result<Json> answer;
    SidePanel after;
  };
  const PanelMonitor thousand{0, 1000};
  // The accepted extra width runs from 1 to 470, both ends included. "Limited by the monitor": 800
  // + 300 is 1100, more than the 1000 there is, so the target is 1000, the answer 200 and x goes
  // to 0. "Moved left to fit": the monitor spans 1000 to 2500 and 1500 + 1100 ends at 2600, so x
  // drops by 100 to 1400 and the full 300 is granted. A full screen or maximised window answers 0
  // and leaves the panel inactive.
  const std::vector<Case> cases = {
      {"half a point", 0.5, window(800, 100), thousand, err_text(kInvalidPanelWidth), {}},
      {"too wide", 471, window(800, 100), thousand, err_text(kInvalidPanelWidth), {}},
      {"NaN", kNaN, window(800, 100), thousand, err_text(kInvalidPanelWidth), {}},
      {"one", 1, window(600, 100), thousand, Json(1.0), panel(true, 600, 100, 601, 100)},
      {"470", 470, window(400, 100), thousand, Json(470.0), panel(true, 400, 100, 870, 100)},
      {"full screen", 300, window(800, 100, true), thousand, Json(0), {}},
      {"maximised", 300, window(800, 100, false, true), thousand, Json(0), {}},
      {"limited by the monitor", 300, window(800, 100), thousand, Json(200.0),
       panel(true, 800, 100, 1000, 0)},
      {"fits and keeps x", 100, window(800, 300), PanelMonitor{0, 2000}, Json(100.0),
       panel(true, 800, 300, 900, 300)},
      {"moved left to fit", 300, window(800, 1500), PanelMonitor{1000, 1500}, Json(300.0),
       panel(true, 800, 1500, 1100, 1400)},
      {"no monitor", 100, window(800, 100), std::nullopt, err_text(kNoMonitor), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_step(side_panel_prepare(c.extra, SidePanel{}, c.window, c.monitor), c.answer, c.after);
  }
}

TEST(SidePanelRestore, TheWayBack) {
  const SidePanel opened = panel(true, 800, 100, 1000, 0);
  const PanelMonitor thousand{0, 1000};
  struct Case {
    const char* name;
    SidePanel before;
    PanelWindow window;
    std::optional<PanelMonitor> monitor;
    Result<Json> answer;
    SidePanel after;
  };
  // Start stays the closed frame and target the open one, so closing runs the same record from 1
  // back to 0. A difference of one point, as in 1001 and 1, still counts as untouched. In the
  // moved case the target x becomes 350, where the window now is; a width of 800 from there would
  // end at 1150, so the start x is 1000 - 800 = 200. A width of 900 is not the target 1000: the
  // answer is 0 and the record turns inactive but keeps its numbers.
  const std::vector<Case> cases = {
      {"inactive", SidePanel{}, window(1000, 0), thousand, Json(0), SidePanel{}},
      {"resized by hand", opened, window(900, 0), thousand, Json(0), panel(false, 800, 100, 1000, 0)},
      {"maximised", opened, window(1000, 0, false, true), thousand, Json(0), panel(false, 800, 100, 1000, 0)},
      {"unmoved: back to the start x", opened, window(1001, 1), thousand, Json(200.0),
       panel(true, 800, 100, 1000, 0)},
      {"moved: stays at the new x, kept on the monitor", opened, window(1000, 350), thousand, Json(200.0),
       panel(true, 800, 200, 1000, 350)},
      {"no monitor", opened, window(1000, 0), std::nullopt, err_text(kNoMonitor), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_step(side_panel_restore(c.before, c.window, c.monitor), c.answer, c.after);
  }
}

TEST(SidePanelProgress, StepsAndRefusals) {
  const SidePanel opened = panel(true, 800, 100, 1000, 0);
  for (double bad : {1.5, -0.1, kNaN}) {
    Result<PanelStep> step = side_panel_progress(bad, false, opened);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), kInvalidAnimationProgress);
  }
  // Without an active panel a valid progress is no error: the answer is null and there is no frame
  // to apply.
  Result<PanelStep> idle = side_panel_progress(0.5, false, SidePanel{});
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->answer.is_null());
  EXPECT_FALSE(idle->frame);

  // Halfway between start and target: 800 + (1000 - 800) * 0.5 = 900 for the width and 100 + (0 -
  // 100) * 0.5 = 50 for x.
  Result<PanelStep> half = side_panel_progress(0.5, false, opened);
  ASSERT_TRUE(half && half->frame);
  EXPECT_EQ(half->frame->width, 900);
  EXPECT_EQ(half->frame->x, 50);
  EXPECT_TRUE(half->panel.active);

  // Progress 0 occurs at the end of closing and at the beginning of opening. The second argument
  // tells them apart: true ends the panel here, while false in the last call must keep it active
  // or the opening animation would stop at its first step.
  Result<PanelStep> closed = side_panel_progress(0, true, opened);
  ASSERT_TRUE(closed && closed->frame);
  EXPECT_EQ(closed->frame->width, 800);
  EXPECT_FALSE(closed->panel.active);
  Result<PanelStep> opening_start = side_panel_progress(0, false, opened);
  EXPECT_TRUE(opening_start->panel.active);
}

// Puts the window at width 800 and x 100 on a monitor 1000 wide, the same numbers as the "limited
// by the monitor" row, so the command tests can expect the results of the tables.
class SidePanelCommandTest : public testing_shell::HeadlessShellFixture {
 protected:
  void SetUp() override {
    HeadlessShellFixture::SetUp();
    ASSERT_TRUE(shell.run_on_main([&] {
      return shell.set_monitors({MonitorInfo{{0, 0}, {1000, 800}, 1.0}});
    }));
    act("resize", 800, 600);
    act("move", std::nullopt, std::nullopt, 100, 50);
  }
  void act(std::string name, std::optional<double> width = {}, std::optional<double> height = {},
           std::optional<double> x = {}, std::optional<double> y = {}) {
    WindowAction action;
    action.action = std::move(name);
    action.width = width;
    action.height = height;
    action.x = x;
    action.y = y;
    ASSERT_TRUE(shell.run_on_main([&] { return shell.window_action("main", action); }));
  }
  std::pair<double, double> frame() {
    // The return type is written out because the two returns have different types, the error and
    // the pair. Size and position are read in one call on the main loop, so no other task there
    // can run between them.
    auto read = shell.run_on_main([&]() -> Result<std::pair<double, double>> {
      auto size = shell.inner_size("main");
      auto position = shell.outer_position("main");
      if (!size || !position) return err_text("unreadable");
      return std::pair<double, double>{size->width, position->x};
    });
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a failed read the pair of -1 matches no frame the tests expect.
    EXPECT_TRUE(read);
    return read.value_or(std::pair<double, double>{-1, -1});
  }
  WindowState state;
};

TEST_F(SidePanelCommandTest, OpensAnimatesAndClosesTheWindow) {
  Result<Json> opened = prepare_side_panel(shell, state, "main", 300);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json(200.0));
  ASSERT_TRUE(set_side_panel_progress(shell, state, "main", 1, false));
  EXPECT_EQ(frame(), (std::pair<double, double>{1000, 0}));
  // The window now stands exactly at the target, 1000 wide at x 0, so the restore counts it as
  // unmoved and the way back ends at the old x of 100.
  Result<Json> closing = prepare_side_panel_restore(shell, state, "main");
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing, Json(200.0));
  ASSERT_TRUE(set_side_panel_progress(shell, state, "main", 0, true));
  EXPECT_EQ(frame(), (std::pair<double, double>{800, 100}));
  EXPECT_FALSE((*state.side_panel.lock(kWindowStateBusy))->active);
  // Inactive now: null and the window stays.
  Result<Json> idle = set_side_panel_progress(shell, state, "main", 0.5, false);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->is_null());
  EXPECT_EQ(frame(), (std::pair<double, double>{800, 100}));
}

TEST_F(SidePanelCommandTest, ARestoreAfterAManualResizeAnswersZeroAndDropsThePanel) {
  ASSERT_TRUE(prepare_side_panel(shell, state, "main", 300));
  ASSERT_TRUE(set_side_panel_progress(shell, state, "main", 1, false));
  // 900 differs from the target width of 1000 by more than the tolerated point, so the restore
  // takes it for the user's own size and gives up the panel.
  act("resize", 900, 600);
  Result<Json> closing = prepare_side_panel_restore(shell, state, "main");
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing, Json(0));
  EXPECT_FALSE((*state.side_panel.lock(kWindowStateBusy))->active);
}

TEST_F(SidePanelCommandTest, WithoutAMonitorTheAnswerIsNoMonitor) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_monitors({}); }));
  Result<Json> opened = prepare_side_panel(shell, state, "main", 100);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNoMonitor);
}

TEST_F(SidePanelCommandTest, AStoppedMainLoopAnswersTheClosedChannel) {
  // The panel has to be active first: an inactive one yields no frame, and then there would be
  // nothing to send to the main loop.
  ASSERT_TRUE(prepare_side_panel(shell, state, "main", 100));
  shell.exit(0);
  shell.join();
  Result<Json> step = set_side_panel_progress(shell, state, "main", 0.5, false);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), kClosedChannel);
  shell.start();  // for the fixture's teardown
}

}  // namespace
}  // namespace morvel
