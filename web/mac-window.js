"use strict";
// MorvelMacWindow: the thirteen size tokens of the page derived from the window's size, so the interface
// reflows before it loses legibility and never zooms. Written as --mac-… on the root at load and at most once
// per display frame after resizes; left alone while the side panel moves the native window or holds the
// density still.

var MorvelMacWindow = (function () {
  // The smallest window the tokens are made for, and how far past it they reach their largest values.
  var BASE_WIDTH = 460;
  var WIDTH_SPAN = 980;
  var BASE_HEIGHT = 480;
  var HEIGHT_SPAN = 480;
  var TOKENS = ["text", "input", "title", "sidebarText", "brand", "control", "glyph", "avatar", "gap", "inset",
    "sidebar", "composer", "send"];
  var FROZEN_MARKS = ["data-side-panel-native-motion", "data-side-panel-density-locked"];

  // The tokens (px numbers) of a window of width x height.
  function metrics(width, height) {
    var ratio = Math.max(0, Math.min(1, (Number(width) - BASE_WIDTH) / WIDTH_SPAN,
      (Number(height) - BASE_HEIGHT) / HEIGHT_SPAN));
    if (!(ratio >= 0)) ratio = 0;
    var r1 = Math.round(ratio);
    var r2 = Math.round(2 * ratio);
    var r5 = Math.round(5 * ratio);
    var r6 = Math.round(6 * ratio);
    return {
      text: 14 + r2,
      input: 14 + r1,
      title: 16 + 2 * r2,
      sidebarText: 13 + r1,
      brand: 20 + 2 * r2,
      control: 32 + 4 * r1,
      glyph: 16 + 2 * r2,
      avatar: 32 + 4 * r2,
      gap: 16 + 4 * r2,
      inset: 16 + 4 * r6,
      sidebar: 232 + 4 * r6,
      composer: 88 + 4 * r5,
      send: 32 + 4 * r1
    };
  }

  // Whether the side panel holds the tokens as they are.
  function frozen() {
    var app = document.getElementById("app");
    return app !== null && FROZEN_MARKS.some(function (mark) {
      return app.hasAttribute(mark);
    });
  }

  // Writes the tokens of the current window on the root; false when they are held still.
  function refresh() {
    if (frozen()) return false;
    var values = metrics(window.innerWidth, window.innerHeight);
    var root = document.documentElement;
    TOKENS.forEach(function (token) {
      root.style.setProperty("--mac-" + token, values[token] + "px");
    });
    return true;
  }

  var framePending = false;

  function scheduleRefresh() {
    if (framePending) return;
    framePending = true;
    window.requestAnimationFrame(function () {
      framePending = false;
      refresh();
    });
  }

  if (typeof document !== "undefined" && typeof window.addEventListener === "function" &&
      document.documentElement) {
    refresh();
    window.addEventListener("resize", scheduleRefresh);
  }

  return Object.freeze({ TOKENS: TOKENS, metrics: metrics, refresh: refresh });
})();
