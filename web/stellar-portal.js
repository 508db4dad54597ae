"use strict";
// The room-entry animation (MorvelStellarPortal): covers a join while the native side admits the user. The
// card moves onto the light orb, waits for admission, and a door opens through a ring of star dust. Every
// run looks the same (a fixed-seed generator); it never runs for a hidden page or reduced motion.

var PORTAL_PREPARE_MS = 1850;
var PORTAL_MAGNET_MS = 1810;
var PORTAL_CONTACT_MS = 680;
var PORTAL_DOOR_MS = 4400;
var PORTAL_DUST = 1700;
var PORTAL_DUST_NARROW = 1200;
var PORTAL_NARROW_PX = 570;
var PORTAL_STARS = 90;
var PORTAL_PIXEL_RATIO_CAP = 1.7;
var PORTAL_SEED = 946257;

var MorvelStellarPortal = (function () {
  var REST = ["感知正在发生。", "光瞳正在等待你的房卡。", "●　OPTICAL FIELD · LISTENING"];
  var MAGNET = ["正在建立连接。", "光瞳已经感知到房卡"];
  var CONTACT = ["连接已建立。", "星尘正在回应你的到来", "●　ACCESS GRANTED · ENTERING"];
  var portal = { active: false, stage: "idle" };
  var granted = false;
  var waiting = null; // {promise, resolve} of accept() while the scene shows
  var timers = [];
  var inerted = [];
  var focusBefore = null;

  function scene() {
    return document.getElementById("stellarPortal");
  }

  // The fixed-seed linear congruential generator: values in [0, 1).
  function generator() {
    var state = PORTAL_SEED;
    return function () {
      state = (Math.imul(1664525, state) + 1013904223) >>> 0;
      return state / 4294967296;
    };
  }

  function later(ms, fn) {
    timers.push(setTimeout(fn, ms));
  }

  function setStage(stage) {
    portal.stage = stage;
    scene().setAttribute("data-stage", stage);
  }

  function setTexts(texts) {
    document.getElementById("svp-scan-title").textContent = texts[0];
    document.getElementById("svp-scan-subtitle").textContent = texts[1];
    if (texts.length > 2) document.getElementById("svp-scan-status").textContent = texts[2];
  }

  function setStatus(text) {
    scene().querySelector(".svp-status").textContent = text;
  }

  function reducedMotion() {
    return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  // Draws the star field: background stars, then the dust ring, all from the fixed-seed generator.
  function drawStars(canvas, context) {
    var ratio = Math.min(window.devicePixelRatio || 1, PORTAL_PIXEL_RATIO_CAP);
    var width = Math.max(1, canvas.clientWidth || window.innerWidth);
    var height = Math.max(1, canvas.clientHeight || window.innerHeight);
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    var next = generator();
    for (var i = 0; i < PORTAL_STARS; i++) {
      context.globalAlpha = 0.3 + next() * 0.7;
      context.fillStyle = "#fff8e8";
      context.beginPath();
      context.arc(next() * width, next() * height, 0.4 + next() * 1.2, 0, Math.PI * 2);
      context.fill();
    }
    var dust = width < PORTAL_NARROW_PX ? PORTAL_DUST_NARROW : PORTAL_DUST;
    var radius = Math.min(width, height) * 0.32;
    for (var d = 0; d < dust; d++) {
      var angle = next() * Math.PI * 2;
      var spread = radius * (0.85 + next() * 0.3);
      context.globalAlpha = 0.15 + next() * 0.55;
      context.fillStyle = next() < 0.5 ? "#ffd9a0" : "#b9c8ff";
      context.fillRect(width / 2 + Math.cos(angle) * spread, height / 2 + Math.sin(angle) * spread, 1.2, 1.2);
    }
    context.globalAlpha = 1;
  }

  function application() {
    return document.getElementById("app");
  }

  function restoreApplication() {
    var app = application();
    if (!app) return;
    app.style.transform = "";
    app.style.filter = "";
    app.style.transition = "";
  }

  function contact() {
    setStage("contact");
    setTexts(CONTACT);
    setStatus("");
    later(PORTAL_CONTACT_MS, function () {
      setStage("portal");
      var app = application();
      if (app) {
        app.style.transition = "none";
        app.style.transform = "scale(0.965)";
        app.style.filter = "blur(4px) brightness(0.75)";
        void app.offsetWidth;
        app.style.transition = "transform " + PORTAL_DOOR_MS + "ms ease, filter " + PORTAL_DOOR_MS + "ms ease";
        app.style.transform = "scale(1)";
        app.style.filter = "blur(0px) brightness(1)";
      }
      later(PORTAL_DOOR_MS, function () {
        setStage("inside");
        finish(true);
      });
    });
  }

  // Hides the scene and gives the page back: inertness, styles, focus; a waiting accept() learns `opened`.
  function finish(opened) {
    timers.forEach(clearTimeout);
    timers = [];
    var el = scene();
    if (el) el.hidden = true;
    inerted.forEach(function (element) {
      element.inert = false;
      element.removeAttribute("inert");
    });
    inerted = [];
    restoreApplication();
    portal.active = false;
    granted = false;
    if (waiting !== null) {
      var resolve = waiting.resolve;
      waiting = null;
      resolve(opened);
    }
    if (focusBefore && typeof focusBefore.focus === "function" && document.contains(focusBefore)) focusBefore.focus();
    focusBefore = null;
  }

  // Shows the scene; false when it cannot or must not run (already showing, no 2D canvas, reduced motion,
  // hidden page).
  portal.start = function () {
    var el = scene();
    if (portal.active || !el || reducedMotion() || document.hidden) return false;
    var canvas = el.querySelector("canvas.svp-stars");
    var context = canvas ? canvas.getContext("2d") : null;
    if (!context) return false;
    focusBefore = document.activeElement;
    Array.prototype.forEach.call(document.body.children, function (child) {
      if (child === el || child.localName === "script" || child.inert || child.hasAttribute("inert")) return;
      child.inert = true;
      child.setAttribute("inert", "");
      inerted.push(child);
    });
    granted = false;
    portal.active = true;
    el.hidden = false;
    setTexts(REST);
    setStage("preparing");
    setStatus("正在验证房卡…");
    drawStars(canvas, context);
    later(PORTAL_PREPARE_MS, function () {
      setStage("magnet");
      setTexts(MAGNET);
      later(PORTAL_MAGNET_MS, function () {
        if (granted) {
          contact();
          return;
        }
        setStage("awaiting");
        setStatus("房卡已贴合，正在等待权限验证…");
      });
    });
    return true;
  };

  // Admission granted: a promise of true once the door has opened (at once when the scene is not showing).
  portal.accept = function () {
    granted = true;
    if (!portal.active) return Promise.resolve(true);
    if (waiting === null) {
      var entry = {};
      entry.promise = new Promise(function (resolve) {
        entry.resolve = resolve;
      });
      waiting = entry;
      if (portal.stage === "awaiting") contact();
    }
    return waiting.promise;
  };

  portal.cancel = function () {
    if (!portal.active) return;
    finish(false);
    setStage("idle");
    setTexts(REST);
    setStatus("");
  };

  return portal;
})();

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", function () {
    if (document.hidden) MorvelStellarPortal.cancel();
  });
  window.addEventListener("pagehide", function () {
    MorvelStellarPortal.cancel();
  });
  if (typeof matchMedia === "function") {
    var portalMotionQuery = matchMedia("(prefers-reduced-motion: reduce)");
    portalMotionQuery.addEventListener("change", function () {
      if (portalMotionQuery.matches) MorvelStellarPortal.cancel();
    });
  }
}
