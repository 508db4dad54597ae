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

var ROOM_MODES = ["auto", "offline", "lan", "internet"];
var ROOM_MODE_LABELS = { auto: "自动连接", offline: "附近离线", lan: "同网私聊", internet: "远程私聊" };
var ROOM_CODE_MAX_LENGTH = 1200;
var RELAY_ADDRESS_MAX_LENGTH = 300;
var BURN_MAX_AHEAD_MS = 93600000; // 26 hours: a burn code's expiry beyond this means a wrong device clock
var ROOM_SECRET_BYTES = 32;

var kInvitationLinkInvalid = "邀请链接无效";
var kRelayAddressUnreadable = "请填写有效的公网转发服务地址";
var kRelayAddressUnsafe = "公网服务地址必须是安全的 HTTPS / WSS 主机地址，不含路径、账号或参数";
var kCodeTooLong = "Room Code 过长";
var kCodeExpiredDay = "这个 Room Code 已过期；请创建新的 Room";
var kCodeSecretInvalid = "Room Code 密钥无效";
var kCodeFormatInvalid = "Room Code 格式不正确";
var kCodeModeInvalid = "Room Code 模式或版本无效";
var kCodeExpiryInvalid = "Room Code 到期时间无效或已过期";
var kCodeRelayInvalid = "Room Code 服务地址无效";
var kCodeOwnerInvalid = "房主身份无效";
var kAutoInviteInvalid = "自动连接邀请无效或已过期";
var kInviteParametersInvalid = "邀请参数无效";
var kSecretInvalid = "密钥无效";
var kRetentionRuleInvalid = "Room Code 清除规则无效";
var kCodeExpired = "这个 Room Code 已过期";
var kCodeClockInvalid = "Room Code 到期时间无效，请检查设备时间";
var kOfflineWithRelay = "离线房间不能包含公网服务地址";
var kCodeUnsupported = "Room Code 格式不正确或协议不受支持";

var URL_SAFE_TEXT = /^[A-Za-z0-9_-]*$/;
var BASE64URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The bytes of unpadded URL-safe base64 `text`, or null unless `text` is exactly the canonical encoding of them
// (no padding, no stray bits in the last character).
function decodeBase64UrlCanonical(text) {
  if (typeof text !== "string" || !URL_SAFE_TEXT.test(text) || text.length % 4 === 1) return null;
  var bytes = new Uint8Array(Math.floor((text.length * 3) / 4));
  var bits = 0;
  var count = 0;
  var at = 0;
  for (var i = 0; i < text.length; i++) {
    bits = (bits << 6) | BASE64URL_ALPHABET.indexOf(text[i]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes[at++] = (bits >> count) & 0xff;
    }
    bits &= (1 << count) - 1;
  }
  if (bits !== 0) return null;
  return bytes;
}

// Unpadded URL-safe base64 of `bytes`.
function encodeBase64Url(bytes) {
  var text = "";
  for (var i = 0; i < bytes.length; i += 3) {
    var chunk = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
    var chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (var j = 0; j < chars; j++) text += BASE64URL_ALPHABET[(chunk >> (18 - 6 * j)) & 63];
  }
  return text;
}

// The room code an invitation text carries: the text itself, or the percent-decoded fragment of a
// "morvel://join/#…" link. Throws Error(kInvitationLinkInvalid) for any other link.
function readInvitationText(text) {
  var trimmed = String(text === undefined || text === null ? "" : text).trim();
  if (trimmed.slice(0, 7) !== "morvel:") return trimmed;
  var link;
  try {
    link = new URL(trimmed);
  } catch (error) {
    throw new Error(kInvitationLinkInvalid);
  }
  var path = link.pathname;
  if (link.hostname !== "join" || (path !== "" && path !== "/") || link.search !== "" ||
      trimmed.indexOf("?") !== -1 || link.username !== "" || link.password !== "" || link.port !== "") {
    throw new Error(kInvitationLinkInvalid);
  }
  try {
    return decodeURIComponent(link.hash.replace(/^#/, ""));
  } catch (error) {
    throw new Error(kInvitationLinkInvalid);
  }
}

// The normal form ("wss://host[:port]") of a relay address typed by a user or carried by a code; https
// becomes wss. Throws Error(kRelayAddressUnreadable) or Error(kRelayAddressUnsafe).
function normalizeRelayAddress(text) {
  var address;
  try {
    address = new URL(String(text === undefined || text === null ? "" : text).trim());
  } catch (error) {
    throw new Error(kRelayAddressUnreadable);
  }
  if (address.protocol === "https:") {
    address = new URL("wss:" + address.href.slice("https:".length));
  }
  var href = address.href;
  if (address.protocol !== "wss:" || address.hostname === "" || address.username !== "" || address.password !== "" ||
      href.indexOf("?") !== -1 || href.indexOf("#") !== -1 || address.pathname !== "/" ||
      href.length > RELAY_ADDRESS_MAX_LENGTH) {
    throw new Error(kRelayAddressUnsafe);
  }
  return "wss://" + address.host;
}

// The eight-digit local date (YYYYMMDD) of `ms`.
function localDay(ms) {
  var date = new Date(ms);
  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }
  return String(date.getFullYear()) + two(date.getMonth() + 1) + two(date.getDate());
}

function nextLocalMidnight(ms) {
  var date = new Date(ms);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime();
}

function sameKeys(object, keys) {
  var own = Object.keys(object).sort();
  var want = keys.slice().sort();
  return own.length === want.length && own.every(function (key, i) {
    return key === want[i];
  });
}

// The 32 secret bytes of `text` (43 URL-safe characters, canonical), or null.
function readSecretBytes(text) {
  if (typeof text !== "string" || text.length !== 43) return null;
  var bytes = decodeBase64UrlCanonical(text);
  return bytes !== null && bytes.length === ROOM_SECRET_BYTES ? bytes : null;
}

function isSecretText(text) {
  return typeof text === "string" && text.length === 43 && URL_SAFE_TEXT.test(text);
}

// Whether a burn code's `expiresAt` lies after `now` and no more than BURN_MAX_AHEAD_MS ahead.
function burnExpiryValid(expiresAt, now) {
  return Number.isSafeInteger(expiresAt) && expiresAt > now && expiresAt - now <= BURN_MAX_AHEAD_MS;
}

// The relay address rule inside a code: `auto` and `internet` carry the normal form of a valid address (an
// invalid one fails with the address rule's text, a differing form with `message`); other modes carry "".
function checkCodeRelay(mode, relayUrl, message, localMessage) {
  if (typeof relayUrl !== "string") throw new Error(message);
  if (mode === "auto" || mode === "internet") {
    if (normalizeRelayAddress(relayUrl) !== relayUrl) throw new Error(message);
  } else if (relayUrl !== "") {
    throw new Error(localMessage || message);
  }
}

var JSON_CODE_KEYS = {
  5: ["expiresAt", "mode", "ownerPublicKey", "relayUrl", "retention", "secret", "v"],
  4: ["expiresAt", "mode", "relayUrl", "retention", "secret", "v"],
  3: ["expiresAt", "mode", "relayUrl", "retention", "secret", "v"],
  2: ["expiresAt", "mode", "relayUrl", "secret", "v"]
};

// The JSON object after a code's prefix, or null when the rest is not canonical base64url of UTF-8 JSON of
// an object.
function readCodeObject(rest) {
  var bytes = decodeBase64UrlCanonical(rest);
  if (bytes === null || bytes.length === 0) return null;
  var value;
  try {
    value = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch (error) {
    return null;
  } finally {
    bytes.fill(0);
  }
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
}

// The checks of one JSON code version, in order; returns {mode, retention, expiresAt, relayUrl,
// ownerPublicKey, secret}.
function checkJsonCode(version, object, now) {
  var keysOk = sameKeys(object, JSON_CODE_KEYS[version]) && object.v === version;
  var mode = object.mode;
  var retention = version === 2 ? "burn" : object.retention;
  var secret = null;
  if (version === 5) {
    if (!keysOk || ROOM_MODES.indexOf(mode) === -1 || (retention !== "room" && retention !== "burn")) {
      throw new Error(kCodeModeInvalid);
    }
    if (retention === "room" ? object.expiresAt !== 0 : !burnExpiryValid(object.expiresAt, now)) {
      throw new Error(kCodeExpiryInvalid);
    }
    checkCodeRelay(mode, object.relayUrl, kCodeRelayInvalid);
    var owner = object.ownerPublicKey;
    var ownerBytes = typeof owner === "string" && owner.length === 43 ? decodeBase64UrlCanonical(owner) : null;
    if (ownerBytes === null) throw new Error(kCodeOwnerInvalid);
    secret = readSecretBytes(object.secret);
    if (secret === null) throw new Error(kCodeSecretInvalid);
  } else if (version === 4) {
    if (!keysOk || mode !== "auto" || (retention !== "room" && retention !== "burn") ||
        (retention === "room" ? object.expiresAt !== 0 : !burnExpiryValid(object.expiresAt, now))) {
      throw new Error(kAutoInviteInvalid);
    }
    checkCodeRelay(mode, object.relayUrl, kInviteParametersInvalid);
    if (!isSecretText(object.secret)) throw new Error(kInviteParametersInvalid);
    secret = readSecretBytes(object.secret);
    if (secret === null) throw new Error(kSecretInvalid);
  } else if (version === 3) {
    if (!keysOk || ["lan", "offline", "internet"].indexOf(mode) === -1 || retention !== "room" ||
        object.expiresAt !== 0 || !isSecretText(object.secret)) {
      throw new Error(kRetentionRuleInvalid);
    }
    checkCodeRelay(mode, object.relayUrl, kCodeRelayInvalid);
    secret = readSecretBytes(object.secret);
    if (secret === null) throw new Error(kCodeSecretInvalid);
  } else {
    if (!keysOk || (mode !== "offline" && mode !== "internet")) throw new Error(kCodeModeInvalid);
    if (!Number.isSafeInteger(object.expiresAt) || object.expiresAt <= now) throw new Error(kCodeExpired);
    if (object.expiresAt - now > BURN_MAX_AHEAD_MS) throw new Error(kCodeClockInvalid);
    checkCodeRelay(mode, object.relayUrl, kCodeRelayInvalid, kOfflineWithRelay);
    secret = readSecretBytes(object.secret);
    if (secret === null) throw new Error(kCodeSecretInvalid);
  }
  return {
    mode: mode, retention: retention, expiresAt: object.expiresAt, relayUrl: object.relayUrl,
    ownerPublicKey: version === 5 ? object.ownerPublicKey : "", secret: secret
  };
}

// Reads a room code or invitation link as the page checks it before and after the native side: {version,
// mode, retention, day, expiresAt, relayUrl, ownerPublicKey, secret (32 bytes the caller zeroes once used),
// normalized}. Throws Error with the first failing check's text.
function readRoomCode(text, now) {
  var at = now === undefined ? Date.now() : now;
  var code = readInvitationText(text);
  if (code.length > ROOM_CODE_MAX_LENGTH) throw new Error(kCodeTooLong);
  var prefix = code.slice(0, 4);
  var rest = code.slice(4);
  var day = "";
  var read = null;
  var version = 0;
  var v1 = /^HM1-(\d{8})-([A-Za-z0-9_-]{43})$/.exec(code);
  if (v1 !== null) {
    if (v1[1] !== localDay(at)) throw new Error(kCodeExpiredDay);
    var secret = readSecretBytes(v1[2]);
    if (secret === null) throw new Error(kCodeSecretInvalid);
    version = 1;
    day = v1[1];
    read = { mode: "lan", retention: "burn", expiresAt: nextLocalMidnight(at), relayUrl: "", ownerPublicKey: "",
             secret: secret };
  } else if (prefix === "HM5-" || prefix === "HM4-" || prefix === "HM3-" ||
             (prefix === "HM2-" && /^[A-Za-z0-9_-]+$/.test(rest))) {
    version = Number(prefix[2]);
    var object = readCodeObject(rest);
    if (object === null) throw new Error(kCodeFormatInvalid);
    read = checkJsonCode(version, object, at);
  } else {
    throw new Error(kCodeUnsupported);
  }
  return {
    version: version, mode: read.mode, retention: read.retention, day: day, expiresAt: read.expiresAt,
    relayUrl: read.relayUrl, ownerPublicKey: read.ownerPublicKey, secret: read.secret, normalized: code
  };
}

// Fills a read code's secret with zeros; every path that read a code calls it once the code was used.
function zeroRoomSecret(read) {
  if (read && read.secret instanceof Uint8Array) read.secret.fill(0);
}

// The label of `mode` as shown everywhere a mode is named.
function roomModeLabel(mode) {
  return Object.prototype.hasOwnProperty.call(ROOM_MODE_LABELS, mode) ? ROOM_MODE_LABELS[mode] : "";
}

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

// Only the main page starts it: the table page loads this script for its pure readers alone.
if (typeof document !== "undefined" && document.getElementById("codeGate") !== null) startInterface();
