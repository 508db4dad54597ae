"use strict";
// morvelSidePanel: one non-modal drawer on the right of the main window that hosts the room details, settings,
// update, invitation and transparency panels of the page. In a window too narrow for the chat beside it,
// opening widens the native window by the missing width and closing gives that width back, both frame by frame
// with the page; the drawer's column follows the window so the chat does not jump. The style sheet reads the
// state written here on the application grid (data-side-panel-…) and the root (--side-panel-…).

var morvelSidePanel = (function () {
  var KINDS = ["room", "settings", "updates", "invite", "trust"];
  var TITLES = { room: "房间详情", settings: "偏好设置", updates: "版本更新", invite: "邀请朋友", trust: "服务端收到的信息" };
  var DEFAULT_TITLE = "房间详情";
  var DEFAULT_LABEL = "侧栏";
  var BACK_TO_ROOM = "返回房间详情";
  var BACK = "返回";

  var DEFAULT_WIDTH = 336;
  var MIN_WIDTH = 290;
  var MAX_WIDTH = 460;
  var GAP = 10; // between the chat and the drawer card
  var CHAT_ROOM = 460; // the chat's width the window is widened to keep beside the drawer
  var FLOATING_MAX = 660; // windows up to this width float the drawer over the chat
  var NARROW_MAX = 760; // windows up to this width keep a smaller chat beside the drawer
  var SIDEBAR_MIN_WINDOW = 960; // the sidebar takes room of its own only in wider windows
  var NARROW_CHAT_MIN = 280;
  var CHAT_MIN = 320;
  var KEY_STEP = 16;
  var MOTION_MS = 360;
  var RESIZE_FIRST_CHECK_MS = 120;
  var RESIZE_POLL_MS = 60;
  var RESIZE_RETRY_MS = 120;

  var MARK = {
    moving: "data-side-panel-moving",
    expanding: "data-side-panel-expanding",
    nativeMotion: "data-side-panel-native-motion",
    densityLocked: "data-side-panel-density-locked",
    resizing: "data-side-panel-resizing",
    userResizing: "data-side-panel-user-resizing",
    expansionReady: "data-side-panel-expansion-ready"
  };

  // The chat's responsive values frozen while the native window moves: [property, element, computed style].
  var FROZEN = [
    ["--panel-base-title-size", "#roomNameBtn", "font-size"],
    ["--panel-base-title-padding", "#roomNameBtn", "padding"],
    ["--panel-base-count-size", "#roomMemberSuffix", "font-size"],
    ["--panel-base-message-width", ".messageColumn", "max-width"],
    ["--panel-base-composer-padding", "#roomComposer", "padding"],
    ["--panel-base-input-gap", "#sendForm", "gap"],
    ["--panel-base-note-size", ".composerNote", "font-size"],
    ["--panel-base-send-scale", "#sendBtn", "scale"]
  ];

  var state = {
    active: "",
    width: DEFAULT_WIDTH,
    pendingKind: "",
    pendingOpen: 0,
    closingKind: "",
    expansion: null,
    restoration: null,
    autoExpanded: false,
    roomReturnScroll: 0
  };
  var options = null;
  var parts = null; // the host's own elements
  var panels = null; // kind -> hosted element
  var motionTimer = null;
  var resizeTimer = null;
  var resizeRevision = 0;
  var lastSize = { width: 0, height: 0 };
  var drag = null;

  function clamp01(value) {
    return value < 0 ? 0 : value > 1 ? 1 : value;
  }

  function bridge() {
    return typeof window.haldmereNative === "object" && window.haldmereNative !== null ? window.haldmereNative : null;
  }

  function offers(name) {
    var native = bridge();
    return native !== null && typeof native[name] === "function";
  }

  function grid() {
    return options.grid;
  }

  function mark(name, on) {
    if (on) grid().setAttribute(name, "");
    else grid().removeAttribute(name);
  }

  function marked(name) {
    return grid().hasAttribute(name);
  }

  function callback(name) {
    var fn = options[name];
    if (typeof fn !== "function") return;
    try {
      fn.apply(null, Array.prototype.slice.call(arguments, 1));
    } catch (error) {
      // One failing listener must not leave the drawer half changed; the failure still reaches the page.
      setTimeout(function () {
        throw error;
      }, 0);
    }
  }

  // The sidebar's width where it takes room of its own: in windows wider than 960 px while it is open.
  function sidebarLeft(windowWidth) {
    if (windowWidth <= SIDEBAR_MIN_WINDOW || grid().getAttribute("data-sidebar") !== "open") return 0;
    var sidebar = document.getElementById("roomSidebar");
    var measured = sidebar ? sidebar.getBoundingClientRect().width : 0;
    if (measured > 0) return measured;
    return parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--mac-sidebar")) || 0;
  }

  function writeWidth() {
    var value = state.width + "px";
    grid().style.setProperty("--side-panel-width", value);
    document.documentElement.style.setProperty("--side-panel-width", value);
    parts.strip.setAttribute("aria-valuenow", String(state.width));
  }

  // The drawer column during native motion, and how far the tool buttons move left with it.
  function writeTrack(column) {
    var value = Math.max(0, column) + "px";
    grid().style.setProperty("--side-panel-live-track", value);
    document.documentElement.style.setProperty("--side-panel-offset", value);
  }

  function openColumn() {
    return state.width + GAP;
  }

  // The width the drawer can have in this window: `value` clamped to 290 .. the room the chat leaves.
  function fitWidth(value) {
    if (!options) return state.width;
    var windowWidth = window.innerWidth;
    if (windowWidth <= FLOATING_MAX) return state.width;
    var requested = Number(value);
    if (!isFinite(requested)) requested = state.width;
    var left = sidebarLeft(windowWidth);
    var chatMin = windowWidth <= NARROW_MAX ? NARROW_CHAT_MIN : CHAT_MIN;
    var gridWidth = grid().getBoundingClientRect().width;
    var maximum = Math.max(MIN_WIDTH, Math.min(MAX_WIDTH, gridWidth - left - GAP - chatMin));
    state.width = Math.round(Math.min(maximum, Math.max(MIN_WIDTH, requested)));
    parts.strip.setAttribute("aria-valuemin", String(MIN_WIDTH));
    parts.strip.setAttribute("aria-valuemax", String(Math.round(maximum)));
    writeWidth();
    if (state.active !== "" && !marked(MARK.nativeMotion)) writeTrack(openColumn());
    return state.width;
  }

  // Copies the chat's responsive values so the style sheet can hold them while the window moves.
  function freezeChat() {
    var root = document.documentElement;
    FROZEN.forEach(function (entry) {
      var element = document.querySelector(entry[1]);
      if (element === null) return;
      var value = getComputedStyle(element).getPropertyValue(entry[2]);
      if (entry[2] === "scale" && (value === "" || value === "none")) value = "1";
      if (value !== "") grid().style.setProperty(entry[0], value);
      root.style.setProperty(entry[0], value);
    });
  }

  function unlockDensity() {
    if (!marked(MARK.densityLocked)) return;
    mark(MARK.densityLocked, false);
    if (typeof window.MorvelMacWindow === "object" && window.MorvelMacWindow !== null) window.MorvelMacWindow.refresh();
  }

  function setExpanded(value) {
    state.autoExpanded = value;
    mark(MARK.expansionReady, value);
  }

  // The motion marks stay while something moves: 360 ms after the last start, or after the native motion.
  function startMotionTimer() {
    mark(MARK.moving, true);
    if (motionTimer !== null) clearTimeout(motionTimer);
    motionTimer = setTimeout(function () {
      motionTimer = null;
      if (state.expansion !== null || state.restoration !== null) return;
      mark(MARK.moving, false);
      mark(MARK.expanding, false);
      if (state.active === "") {
        state.closingKind = "";
        unlockDensity();
      }
      paint();
      callback("onChange", state.active);
    }, MOTION_MS);
  }

  // The callback of the native motion: the drawer column follows the window as it really is.
  function trackProgress(progress, windowWidth, delta, base) {
    var measured = window.innerWidth > 0 ? window.innerWidth : Number(windowWidth);
    var correction = typeof delta === "number" && delta > 0 ? measured - base - delta * progress : 0;
    writeTrack(openColumn() * clamp01(progress) + correction);
  }

  function paint() {
    if (!options) return;
    var painted = state.active !== "" ? state.active : state.closingKind;
    var host = parts.host;
    grid().setAttribute("data-side-panel", state.active);
    host.hidden = painted === "";
    host.inert = state.active === "";
    if (state.active === "") host.setAttribute("aria-hidden", "true");
    else host.removeAttribute("aria-hidden");
    host.setAttribute("data-panel", painted);
    host.setAttribute("data-content-visible", painted !== "" ? "true" : "false");
    parts.title.textContent = TITLES[painted] || DEFAULT_TITLE;
    host.setAttribute("aria-label", TITLES[painted] || DEFAULT_LABEL);
    var withBack = painted === "invite" || painted === "trust";
    parts.back.hidden = !withBack;
    if (withBack) parts.back.setAttribute("aria-label", painted === "trust" ? BACK_TO_ROOM : BACK);
    KINDS.forEach(function (kind) {
      panels[kind].hidden = kind !== painted;
      panels[kind].inert = kind !== state.active;
    });
    var openers = [
      [options.roomSummary, "room"],
      [options.settingsSummary, "settings"],
      [options.updateButton, "updates"],
      [options.trustButton, "trust"]
    ];
    openers.forEach(function (entry) {
      entry[0].setAttribute("aria-expanded", String(state.active === entry[1]));
    });
  }

  function setDisclosures(kind) {
    if (options.roomDisclosure.open !== (kind === "room")) options.roomDisclosure.open = kind === "room";
    if (options.settingsDisclosure.open !== (kind === "settings")) {
      options.settingsDisclosure.open = kind === "settings";
    }
  }

  // The interface hears when the invitation or update panel is left.
  function tellLeft(previous, next) {
    if (previous === "invite" && next !== "invite") callback("onCloseInvite");
    if (previous === "updates" && next !== "updates") callback("onCloseUpdates");
  }

  // Widens the native window by `extra` with the drawer column following; never rejects.
  function widen(extra) {
    var run = (async function () {
      try {
        await window.haldmereNative.expandForSidePanel(extra, trackProgress);
      } catch (error) {
        // A refused widening leaves the window as it was; the drawer opens over the width there is.
      }
      setExpanded(true);
      state.expansion = null;
      if (state.restoration === null) mark(MARK.nativeMotion, false);
      if (state.active !== "") {
        writeTrack(openColumn());
        fitWidth(state.width);
      }
      startMotionTimer();
    })();
    return run;
  }

  // Gives the width back once any running widening ended; never rejects.
  function restore() {
    var run = (async function () {
      if (state.expansion !== null) await state.expansion;
      try {
        await window.haldmereNative.restoreAfterSidePanel(trackProgress);
      } catch (error) {
        // A refused restoring leaves the window as it is; the drawer is closed all the same.
      }
      setExpanded(false);
      writeTrack(0);
      state.restoration = null;
      if (state.active === "") paint();
      mark(MARK.nativeMotion, false);
      startMotionTimer();
    })();
    return run;
  }

  function open(kind) {
    if (!options || KINDS.indexOf(kind) < 0) return;
    if (state.restoration !== null) {
      var ticket = ++state.pendingOpen;
      state.pendingKind = kind;
      state.restoration.then(function () {
        if (ticket !== state.pendingOpen) return;
        state.pendingKind = "";
        open(kind);
      });
      return;
    }
    state.pendingKind = "";
    if (kind === "updates" && options.updateOverlay.hidden) {
      callback("onOpenUpdates");
      return;
    }
    var previous = state.active;
    var windowWidth = window.innerWidth;
    var missing = Math.max(0, CHAT_ROOM + state.width + GAP + sidebarLeft(windowWidth) - windowWidth);
    var widening = previous === "" && missing > 0 && offers("expandForSidePanel") && !state.autoExpanded &&
      state.expansion === null;
    if (widening) {
      freezeChat();
      mark(MARK.densityLocked, true);
      mark(MARK.expanding, true);
      mark(MARK.nativeMotion, true);
      writeTrack(0);
    }
    if (previous === "room" && kind === "trust") state.roomReturnScroll = parts.body.scrollTop;
    if (kind !== previous) startMotionTimer();
    state.active = kind;
    state.closingKind = "";
    fitWidth(state.width);
    setDisclosures(kind);
    options.updateOverlay.hidden = kind !== "updates";
    tellLeft(previous, kind);
    if (!marked(MARK.nativeMotion)) writeTrack(openColumn());
    paint();
    if (kind !== previous) {
      parts.body.scrollTop = 0;
      callback("onChange", kind);
    }
    if (widening) state.expansion = widen(Math.ceil(missing));
  }

  function cancelResizeCheck() {
    resizeRevision += 1;
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = null;
    if (options) mark(MARK.userResizing, false);
  }

  function focusOpener(kind) {
    var opener = { room: options.roomSummary, settings: options.settingsSummary, updates: options.updateButton,
      trust: options.roomSummary }[kind];
    if (opener && typeof opener.focus === "function") opener.focus({ preventScroll: true });
  }

  function close(settings) {
    if (!options) return;
    var moveFocus = !settings || settings.focus !== false;
    cancelResizeCheck();
    state.pendingOpen += 1;
    state.pendingKind = "";
    var kind = state.active;
    if (kind === "") {
      setDisclosures("");
      return;
    }
    state.closingKind = kind;
    var restoring = (state.autoExpanded || state.expansion !== null) && offers("restoreAfterSidePanel");
    if (restoring) mark(MARK.nativeMotion, true);
    startMotionTimer();
    state.active = "";
    setDisclosures("");
    options.updateOverlay.hidden = true;
    tellLeft(kind, "");
    if (!marked(MARK.nativeMotion)) writeTrack(0);
    paint();
    if (restoring) state.restoration = restore();
    callback("onChange", "");
    if (moveFocus) focusOpener(kind);
  }

  function sync() {
    if (!options) return;
    if (!options.updateOverlay.hidden) open("updates");
    else if (options.settingsDisclosure.open) open("settings");
    else if (options.roomDisclosure.open) open("room");
    else close({ focus: false });
  }

  function blocksChat() {
    return state.active !== "" && window.innerWidth <= FLOATING_MAX;
  }

  // --- the window resized by the user while the drawer is open ---

  function askPointer(revision, delay) {
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      resizeTimer = null;
      if (revision !== resizeRevision) return;
      var asked;
      try {
        asked = Promise.resolve(window.haldmereNative.isWindowPointerPressed());
      } catch (error) {
        asked = Promise.reject(error);
      }
      asked.then(function (pressed) {
        if (revision !== resizeRevision) return;
        if (pressed === true) askPointer(revision, RESIZE_POLL_MS);
        else resizeReleased();
      }, function () {
        if (revision === resizeRevision) askPointer(revision, RESIZE_RETRY_MS);
      });
    }, delay);
  }

  function resizeReleased() {
    mark(MARK.userResizing, false);
    if (state.active === "") {
      paint();
      return;
    }
    unlockDensity();
    if (typeof window.MorvelMacWindow === "object" && window.MorvelMacWindow !== null) window.MorvelMacWindow.refresh();
    if (window.innerWidth < CHAT_ROOM + state.width + GAP) {
      // The window is too narrow again: open the kind afresh, which widens it.
      var kind = state.active;
      state.active = "";
      setExpanded(false);
      open(kind);
      return;
    }
    fitWidth(state.width);
    writeTrack(openColumn());
    paint();
  }

  function windowResized() {
    var width = window.innerWidth;
    var height = window.innerHeight;
    if (width === lastSize.width && height === lastSize.height) return;
    lastSize = { width: width, height: height };
    if (!offers("expandForSidePanel")) {
      if (width > FLOATING_MAX) fitWidth(state.width);
      else setExpanded(false);
      if (state.active === "") writeTrack(0);
      return;
    }
    // The drawer's own widening and restoring resize the window too.
    if (state.active === "" || state.expansion !== null || state.restoration !== null) return;
    mark(MARK.userResizing, true);
    writeTrack(0);
    resizeRevision += 1;
    askPointer(resizeRevision, RESIZE_FIRST_CHECK_MS);
  }

  // --- mounting ---

  var REQUIRED = ["grid", "roomDisclosure", "roomPanel", "settingsDisclosure", "settingsPanel", "updateOverlay",
    "updateCard", "updateButton", "inviteOverlay", "trustPanel", "trustButton"];

  function dock(element, label) {
    element.setAttribute("data-docked", "true");
    element.setAttribute("role", "region");
    element.removeAttribute("aria-modal");
    if (label !== undefined) {
      element.removeAttribute("aria-labelledby");
      element.setAttribute("aria-label", label);
    }
  }

  function wireDisclosure(disclosure, summary, kind) {
    summary.addEventListener("click", function (event) {
      event.preventDefault();
      if (state.active === kind || state.pendingKind === kind) close({ focus: false });
      else open(kind);
    });
    disclosure.addEventListener("toggle", function () {
      if (disclosure.open && state.active !== kind && state.pendingKind !== kind) open(kind);
      else if (!disclosure.open && state.active === kind) close({ focus: false });
    });
  }

  function wireStrip() {
    var strip = parts.strip;
    strip.addEventListener("keydown", function (event) {
      if (state.active === "" || window.innerWidth <= FLOATING_MAX) return;
      if (event.key === "ArrowLeft") fitWidth(state.width + KEY_STEP);
      else if (event.key === "ArrowRight") fitWidth(state.width - KEY_STEP);
      else return;
      event.preventDefault();
    });
    strip.addEventListener("pointerdown", function (event) {
      if (event.button !== 0 || state.active === "" || window.innerWidth <= FLOATING_MAX) return;
      event.preventDefault();
      drag = { x: event.clientX, width: state.width, pointer: event.pointerId };
      try {
        strip.setPointerCapture(event.pointerId);
      } catch (error) {
        // A pointer the system no longer tracks cannot be captured; the strip still follows its moves.
      }
      mark(MARK.resizing, true);
    });
    strip.addEventListener("pointermove", function (event) {
      if (drag === null || event.pointerId !== drag.pointer) return;
      fitWidth(drag.width + drag.x - event.clientX);
    });
    var end = function (event) {
      if (drag === null || event.pointerId !== drag.pointer) return;
      drag = null;
      mark(MARK.resizing, false);
    };
    strip.addEventListener("pointerup", end);
    strip.addEventListener("pointercancel", end);
  }

  function mount(given) {
    if (options !== null || !given || typeof given !== "object") return false;
    var host = document.getElementById("sidePanelHost");
    var found = {
      host: host,
      strip: document.getElementById("sidePanelResize"),
      back: document.getElementById("sidePanelBack"),
      title: document.getElementById("sidePanelTitle"),
      close: document.getElementById("closeSidePanel"),
      body: document.getElementById("sidePanelBody")
    };
    var missing = Object.keys(found).some(function (name) {
      return !found[name];
    }) || REQUIRED.some(function (name) {
      return !given[name];
    });
    var roomSummary = given.roomDisclosure ? given.roomDisclosure.querySelector("summary") : null;
    var settingsSummary = given.settingsDisclosure ? given.settingsDisclosure.querySelector("summary") : null;
    if (missing || roomSummary === null || settingsSummary === null) return false;
    options = Object.assign({}, given, { roomSummary: roomSummary, settingsSummary: settingsSummary });
    parts = found;
    panels = { room: given.roomPanel, settings: given.settingsPanel, updates: given.updateCard,
      invite: given.inviteOverlay, trust: given.trustPanel };
    KINDS.forEach(function (kind) {
      panels[kind].hidden = true;
      panels[kind].setAttribute("data-side-panel-kind", kind);
      found.body.appendChild(panels[kind]);
    });
    dock(given.inviteOverlay);
    dock(given.trustPanel, TITLES.trust);
    dock(given.updateOverlay);

    wireDisclosure(given.roomDisclosure, roomSummary, "room");
    wireDisclosure(given.settingsDisclosure, settingsSummary, "settings");
    found.back.addEventListener("click", function () {
      var fromTrust = state.active === "trust";
      open("room");
      if (fromTrust) {
        found.body.scrollTop = state.roomReturnScroll;
        given.trustButton.focus({ preventScroll: true });
      }
    });
    found.close.addEventListener("click", function (event) {
      close({ focus: event.detail === 0 });
    });
    document.addEventListener("keydown", function (event) {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (state.active === "" && state.pendingKind === "") return;
      event.preventDefault();
      close();
    });
    wireStrip();
    lastSize = { width: window.innerWidth, height: window.innerHeight };
    window.addEventListener("resize", windowResized);
    if (offers("onWindowInteraction")) {
      try {
        window.haldmereNative.onWindowInteraction(windowResized);
      } catch (error) {
        // Without the window's interaction events, resizes still arrive as the page's own.
      }
    }
    writeWidth();
    writeTrack(0);
    fitWidth(state.width);
    paint();
    sync();
    return true;
  }

  var api = {
    mount: mount,
    open: open,
    close: close,
    sync: sync,
    fitWidth: fitWidth,
    blocksChat: blocksChat
  };
  Object.defineProperty(api, "active", {
    enumerable: true,
    get: function () {
      return state.active;
    }
  });
  Object.defineProperty(api, "isMounted", {
    enumerable: true,
    get: function () {
      return options !== null;
    }
  });
  return Object.freeze(api);
})();
