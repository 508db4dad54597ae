"use strict";
// MorvelPanelMotion: the one easing curve and frame loop every panel animation of the page uses. Each frame
// waits for its write (a native window step may take several frames) before it computes the next value, so
// two writes never overlap and the last value written is exactly the end.

var MorvelPanelMotion = (function () {
  var DURATION_MS = 320;
  // The control points of the curve; its ends are (0, 0) and (1, 1).
  var X1 = 0.2;
  var Y1 = 0.8;
  var X2 = 0.2;
  var Y2 = 1;
  var BISECTION_STEPS = 24;

  function clamp01(value) {
    return value < 0 ? 0 : value > 1 ? 1 : value;
  }

  // One coordinate of the cubic Bézier from 0 to 1 with inner control values a and b, at parameter t.
  function bezier(t, a, b) {
    var u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  }

  // The curve's progress at time x (clamped to 0..1): the parameter whose x coordinate is x, by bisection
  // (x grows with the parameter on this curve), then its y coordinate.
  function ease(x) {
    var at = clamp01(Number(x));
    if (!(at > 0)) return 0;
    if (at >= 1) return 1;
    var low = 0;
    var high = 1;
    for (var step = 0; step < BISECTION_STEPS; step++) {
      var middle = (low + high) / 2;
      if (bezier(middle, X1, X2) < at) low = middle;
      else high = middle;
    }
    return bezier((low + high) / 2, Y1, Y2);
  }

  function nextFrame(frame) {
    return new Promise(function (resolve) {
      frame(resolve);
    });
  }

  // Runs one motion from `from` to `to`: onFrame(from) at once, then one awaited write and onFrame per display
  // frame until the frame whose elapsed time reaches the duration. With `reduced` the end value is written
  // once. A write that fails rejects the motion.
  async function animate(options) {
    var given = options || {};
    var write = given.write;
    var onFrame = typeof given.onFrame === "function" ? given.onFrame : function () {};
    var from = given.from === undefined ? 0 : Number(given.from);
    var to = given.to === undefined ? 1 : Number(given.to);
    var frame = given.frame || function (callback) {
      return window.requestAnimationFrame(callback);
    };
    var now = given.now || function () {
      return performance.now();
    };
    onFrame(from);
    if (given.reduced) {
      await write(to);
      onFrame(to);
      return;
    }
    var start = now();
    for (;;) {
      await nextFrame(frame);
      var elapsed = clamp01((now() - start) / DURATION_MS);
      var value = from + (to - from) * ease(elapsed);
      await write(value);
      onFrame(value);
      if (elapsed >= 1) return;
    }
  }

  return Object.freeze({ DURATION_MS: DURATION_MS, ease: ease, animate: animate });
})();
