"use strict";
// The chat interface: wires every region of index.html once the page is parsed. One section per area of the
// interface, in the order the page is wired; calls between sections go to named functions of the owning
// section. Shared services first, then the stubs of functions whose sections are not written yet, then the
// sections, then startInterface() at the end. Reaches the program only through haldmereNative.

// ---------------------------------------------------------------------------------------------------------
// Shared services
// ---------------------------------------------------------------------------------------------------------

var TOAST_MS = 1500;
var TICK_MS = 250;
var REMOTE_METHOD_PREFIX = /^Error invoking remote method '[^']*': (?:Error: )?/;

// The element of the page with this id (every caller names a literal id).
function byId(id) {
  return document.getElementById(id);
}

// The message of a failure for the user: without the shell's invocation prefix (and an "Error: " right after
// it); `fallback` when the failure carries no text.
function cleanError(error, fallback) {
  var message = "";
  if (typeof error === "string") message = error;
  else if (error && error.message !== undefined && error.message !== null) message = String(error.message);
  message = message.replace(REMOTE_METHOD_PREFIX, "");
  return message === "" ? fallback : message;
}

var toastTimer = null;

// Shows `text` in the toast for TOAST_MS; a newer toast replaces the one on screen.
function showToast(text) {
  var toast = byId("toast");
  toast.textContent = String(text);
  toast.hidden = false;
  toast.classList.add("show");
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    toastTimer = null;
    toast.classList.remove("show");
    toast.hidden = true;
  }, TOAST_MS);
}

// Adds a line of the system's own (not a message) to the end of the chat; `text` is shown as text.
function appendSystemLine(text) {
  var line = document.createElement("div");
  line.className = "systemLine";
  line.textContent = String(text);
  byId("chat").appendChild(line);
  return line;
}

var pendingConfirmation = null; // the resolver of the open confirmation

function settleConfirmation(answer) {
  if (pendingConfirmation === null) return;
  var resolve = pendingConfirmation;
  pendingConfirmation = null;
  byId("actionConfirm").classList.remove("show");
  resolve(answer);
}

// Asks the user to confirm a destructive action: a promise of true (accepted) or false (cancelled, or replaced
// by a newer question).
function askActionConfirmation(options) {
  var question = options || {};
  settleConfirmation(false);
  byId("actionTitle").textContent = question.title === undefined ? "" : String(question.title);
  byId("actionDescription").textContent = question.description === undefined ? "" : String(question.description);
  byId("actionAccept").textContent = question.accept === undefined ? "确认" : String(question.accept);
  byId("actionConfirm").classList.add("show");
  return new Promise(function (resolve) {
    pendingConfirmation = resolve;
    byId("actionAccept").focus();
  });
}

function wireActionConfirmation() {
  byId("actionAccept").addEventListener("click", function () {
    settleConfirmation(true);
  });
  byId("actionCancel").addEventListener("click", function () {
    settleConfirmation(false);
  });
  byId("actionConfirm").addEventListener("keydown", function (event) {
    if (event.key === "Escape") settleConfirmation(false);
  });
}

var tickHandlers = [];

// Registers `fn` to run on every tick (every TICK_MS, also while the window is in the background), after
// the functions registered before it.
function onTick(fn) {
  tickHandlers.push(fn);
}

function runTick() {
  tickHandlers.forEach(function (fn) {
    try {
      fn();
    } catch (error) {
      // One failing handler must not stop the others; the failure still reaches the page's error report.
      setTimeout(function () {
        throw error;
      }, 0);
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Stubs: functions of sections not written yet. Each owning section replaces its stub by the real function
// and deletes the stub here.
// ---------------------------------------------------------------------------------------------------------

function enterRoom(options) {
  void options;
  return Promise.reject(new Error("入房已中断，请重试"));
}
function clearSession() {
  return Promise.resolve();
}
function applyRoomState(state) {
  void state;
}
function startNetworkSearch() {
  return Promise.resolve();
}
function applyMembersFromStart(answer) {
  void answer;
}
function applyProfiles(view) {
  void view;
}
function memberName(peerId) {
  void peerId;
}
function refreshComposer() {}
function clearComposer() {}
function restoreHistoryPage(page, options) {
  void page;
  void options;
  return Promise.resolve();
}
function revealLatest() {}
function renderEmptyRoom() {}
function applyTextDisplay(value) {
  void value;
}
function acknowledgeRoomRead(force) {
  void force;
  return Promise.resolve();
}
function removeMessageRow(id) {
  void id;
}
function canReadMessages() {
  return document.hasFocus() && !document.hidden;
}
function isConcealed() {}
function paintLock() {}
function applyNotificationStatus(status) {
  void status;
}
function refreshProtectionStatus() {
  return Promise.resolve();
}
function refreshSafetyState() {
  return Promise.resolve();
}
function openProtectionPicker(preselect) {
  void preselect;
  return Promise.resolve();
}

// ---------------------------------------------------------------------------------------------------------
// Entry gate, room codes and room cards
// ---------------------------------------------------------------------------------------------------------

function wireEntryGate() {}

// ---------------------------------------------------------------------------------------------------------
// Room session and room list
// ---------------------------------------------------------------------------------------------------------

function wireRoomSession() {}

// ---------------------------------------------------------------------------------------------------------
// Message records: in-memory vault, receipts and destruction
// ---------------------------------------------------------------------------------------------------------

function wireMessageRecords() {}

// ---------------------------------------------------------------------------------------------------------
// Connection status and help
// ---------------------------------------------------------------------------------------------------------

function wireConnectionStatus() {}

// ---------------------------------------------------------------------------------------------------------
// Members, profiles and avatars
// ---------------------------------------------------------------------------------------------------------

function wireMembers() {}

// ---------------------------------------------------------------------------------------------------------
// Composer, mentions and draft privacy
// ---------------------------------------------------------------------------------------------------------

function wireComposer() {}

// ---------------------------------------------------------------------------------------------------------
// Emoji, online meme and sticker panels
// ---------------------------------------------------------------------------------------------------------

function wireEmojiPanels() {}

// ---------------------------------------------------------------------------------------------------------
// Message list and private reading
// ---------------------------------------------------------------------------------------------------------

function wireMessageList() {}

// ---------------------------------------------------------------------------------------------------------
// Privacy lock, idle concealment and overlay control
// ---------------------------------------------------------------------------------------------------------

function wirePrivacyLock() {
  wireActionConfirmation();
}

// ---------------------------------------------------------------------------------------------------------
// Settings, updates and service notices
// ---------------------------------------------------------------------------------------------------------

function wireSettings() {}

// ---------------------------------------------------------------------------------------------------------
// Maker letter and feedback sheet
// ---------------------------------------------------------------------------------------------------------

function wireMakerLetter() {}

// ---------------------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------------------

var interfaceStarted = false;

// Wires every section once, in order, and starts the tick.
function startInterface() {
  if (interfaceStarted) return;
  interfaceStarted = true;
  wireEntryGate();
  wireRoomSession();
  wireMessageRecords();
  wireConnectionStatus();
  wireMembers();
  wireComposer();
  wireEmojiPanels();
  wireMessageList();
  wirePrivacyLock();
  wireSettings();
  wireMakerLetter();
  setInterval(runTick, TICK_MS);
}

if (typeof document !== "undefined") startInterface();
