"use strict";
// The page tests' clock: with ?clock=<epoch ms> in the page's address it replaces Date (its no-argument form
// and Date.now), performance.now, the timer functions and requestAnimationFrame (16-ms frames), so time moves
// only when the test calls __fakeClock.tick(ms). Without the parameter the page keeps the real clock.
(function () {
  var start = Number(new URLSearchParams(window.location.search).get("clock"));
  if (!window.location.search || !new URLSearchParams(window.location.search).has("clock") || !isFinite(start)) {
    return;
  }
  var FRAME = 16;
  var RealDate = Date;
  var realSetTimeout = window.setTimeout.bind(window);
  var monotonic = 0; // ms since the clock started
  var wallOffset = start; // Date.now() = wallOffset + monotonic
  var nextId = 1;
  var timers = new Map(); // id -> {at, order, fn, args, every}
  var order = 0;
  var frames = new Map(); // id -> callback
  var nextFrameAt = FRAME;

  function FakeDate() {
    var args = Array.prototype.slice.call(arguments);
    if (!(this instanceof FakeDate)) return new RealDate(wallOffset + monotonic).toString();
    if (args.length === 0) return new RealDate(wallOffset + monotonic);
    return new (Function.prototype.bind.apply(RealDate, [null].concat(args)))();
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = function () {
    return wallOffset + monotonic;
  };
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  Object.setPrototypeOf(FakeDate, RealDate);
  window.Date = FakeDate;

  performance.now = function () {
    return monotonic;
  };

  function addTimer(fn, delay, args, every) {
    var id = nextId++;
    var wait = Math.max(0, Number(delay) || 0);
    timers.set(id, { at: monotonic + wait, order: order++, fn: fn, args: args, every: every ? Math.max(1, wait) : 0 });
    return id;
  }
  window.setTimeout = function (fn, delay) {
    return addTimer(fn, delay, Array.prototype.slice.call(arguments, 2), false);
  };
  window.setInterval = function (fn, delay) {
    return addTimer(fn, delay, Array.prototype.slice.call(arguments, 2), true);
  };
  window.clearTimeout = window.clearInterval = function (id) {
    timers.delete(id);
  };
  window.requestAnimationFrame = function (fn) {
    var id = nextId++;
    frames.set(id, fn);
    return id;
  };
  window.cancelAnimationFrame = function (id) {
    frames.delete(id);
  };

  // The next thing due at or before `until`: a timer or a frame (a frame first at the same instant).
  function nextDue(until) {
    var best = null;
    timers.forEach(function (timer, id) {
      if (timer.at > until) return;
      if (!best || timer.at < best.at || (timer.at === best.at && timer.order < best.order)) {
        best = { kind: "timer", id: id, at: timer.at, order: timer.order };
      }
    });
    if (frames.size > 0 && nextFrameAt <= until && (!best || nextFrameAt <= best.at)) {
      best = { kind: "frame", at: nextFrameAt };
    }
    if (frames.size === 0) {
      // Frames only tick while someone waits for one; the next starts on the 16-ms grid.
      while (nextFrameAt <= monotonic) nextFrameAt += FRAME;
    }
    return best;
  }

  function run(fn, args) {
    try {
      if (typeof fn === "function") fn.apply(window, args);
      else (0, eval)(String(fn));
    } catch (e) {
      realSetTimeout(function () {
        throw e;
      }, 0);
    }
  }

  // The page settles on real tasks between callbacks: answers of the fake shell and promise chains run.
  function settle() {
    return new Promise(function (resolve) {
      realSetTimeout(resolve, 0);
    });
  }

  async function tick(ms) {
    var until = monotonic + Math.max(0, Number(ms) || 0);
    for (var guard = 0; guard < 100000; guard++) {
      var due = nextDue(until);
      if (!due) break;
      monotonic = Math.max(monotonic, due.at);
      if (due.kind === "timer") {
        var timer = timers.get(due.id);
        if (timer.every) {
          timer.at += timer.every;
          timer.order = order++;
        } else {
          timers.delete(due.id);
        }
        run(timer.fn, timer.args);
      } else {
        var callbacks = Array.from(frames.values());
        frames.clear();
        nextFrameAt += FRAME;
        callbacks.forEach(function (fn) {
          run(fn, [monotonic]);
        });
      }
      await settle();
    }
    monotonic = until;
    await settle();
    return monotonic;
  }

  window.__fakeClock = Object.freeze({
    tick: tick,
    setWall: function (ms) {
      wallOffset = Number(ms) - monotonic;
    },
    now: function () {
      return wallOffset + monotonic;
    }
  });
})();
