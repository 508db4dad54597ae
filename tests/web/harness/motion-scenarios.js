"use strict";
// Scenarios of the panel motion's frame loop, shared by the node tables and the engine: each takes the page's
// MorvelPanelMotion, drives it with an injected frame callback and clock (16-ms frames), and answers
// {got, expected}. Never shipped.
(function (target) {
  var FRAME = 16;

  function settle() {
    return new Promise(function (resolve) {
      setTimeout(resolve, 0);
    });
  }

  // Frames run one at a time when the test pumps them; each moves the clock by 16 ms.
  function driver() {
    var d = { clock: 0, ticks: 0, queue: [], due: [] };
    d.frame = function (callback) {
      d.queue.push(callback);
    };
    d.now = function () {
      return d.clock;
    };
    // One display frame: the clock moves, writes due by now finish, then waiting frame callbacks run.
    d.tick = async function () {
      d.clock += FRAME;
      d.ticks += 1;
      d.due.filter(function (w) { return w.at <= d.ticks; }).forEach(function (w) { w.finish(); });
      d.due = d.due.filter(function (w) { return w.at > d.ticks; });
      await settle();
      var callbacks = d.queue;
      d.queue = [];
      callbacks.forEach(function (callback) { callback(d.clock); });
      await settle();
    };
    // Pumps frames until `promise` settles (at most 200 frames); its outcome.
    d.run = async function (promise) {
      var outcome = null;
      promise.then(function () { outcome = { ok: true }; }, function (e) { outcome = { error: e.message }; });
      for (var i = 0; i < 200 && outcome === null; i++) await d.tick();
      await settle();
      return outcome;
    };
    return d;
  }

  function rising(values) {
    return values.every(function (value, i) { return i === 0 || value > values[i - 1]; });
  }

  target.motionScenarios = {
    "reduced motion writes the end value once": async function (Motion) {
      var d = driver();
      var writes = [];
      var frames = [];
      var outcome = await d.run(Motion.animate({
        write: function (v) { writes.push(v); }, onFrame: function (v) { frames.push(v); },
        from: 0, to: 1, reduced: true, frame: d.frame, now: d.now }));
      return { got: [outcome, writes, frames, d.queue.length],
        expected: [{ ok: true }, [1], [0, 1], 0] };
    },
    "the writes rise one per frame to exactly 1 over 320 ms": async function (Motion) {
      var d = driver();
      var writes = [];
      var frames = [];
      var outcome = await d.run(Motion.animate({
        write: function (v) { writes.push(v); }, onFrame: function (v) { frames.push(v); },
        frame: d.frame, now: d.now }));
      return { got: [outcome, writes.length, rising(writes), writes[writes.length - 1], frames[0],
        frames.slice(1).join() === writes.join(), writes[0] === Motion.ease(FRAME / 320)],
      expected: [{ ok: true }, 20, true, 1, 0, true, true] };
    },
    "closing falls from 1 to exactly 0": async function (Motion) {
      var d = driver();
      var writes = [];
      var outcome = await d.run(Motion.animate({
        write: function (v) { writes.push(v); }, from: 1, to: 0, frame: d.frame, now: d.now }));
      return { got: [outcome, rising(writes.slice().reverse()), writes[writes.length - 1]],
        expected: [{ ok: true }, true, 0] };
    },
    "a write that takes three frames delays the next write": async function (Motion) {
      var d = driver();
      var writes = [];
      var outstanding = 0;
      var most = 0;
      var outcome = await d.run(Motion.animate({
        write: function (v) {
          writes.push([d.ticks, v]);
          outstanding += 1;
          most = Math.max(most, outstanding);
          return new Promise(function (resolve) {
            d.due.push({ at: d.ticks + 3, finish: function () { outstanding -= 1; resolve(); } });
          });
        },
        frame: d.frame, now: d.now }));
      var at = writes.map(function (w) { return w[0]; });
      return { got: [outcome, most, at, writes[writes.length - 1][1]],
        expected: [{ ok: true }, 1, [1, 4, 7, 10, 13, 16, 19, 22], 1] };
    },
    "a failing write rejects the motion and writes nothing more": async function (Motion) {
      var d = driver();
      var writes = 0;
      var outcome = await d.run(Motion.animate({
        write: function () {
          writes += 1;
          if (writes === 3) return Promise.reject(new Error("Invalid animation progress"));
          return undefined;
        },
        frame: d.frame, now: d.now }));
      for (var i = 0; i < 5; i++) await d.tick();
      return { got: [outcome, writes], expected: [{ error: "Invalid animation progress" }, 3] };
    }
  };
})(typeof module === "object" && module !== null ? module.exports : window);
