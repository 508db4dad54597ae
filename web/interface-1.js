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
// The gate's avatar of "create" or "join": whether it is still being prepared, and what to enter with.
function gateAvatarState(kind) {
  void kind;
  return { preparing: false, avatarIndex: 0, avatarImage: "" };
}
function openNearbyJoining() {
  return Promise.resolve();
}
// Creates and installs the open room's fresh session key.
function installSessionKey() {
  return Promise.resolve();
}
// Wipes every message record the page holds.
function wipeAllRecords() {}
// Scrolls the message's row to the centre; whether the row exists.
function scrollToMessage(id) {
  void id;
  return false;
}
// Whether the message's record is held by the page.
function messageHeld(id) {
  void id;
  return false;
}
// The side panel changed its view (`kind`, "" when closed).
function sidePanelChanged(kind) {
  void kind;
}
// Shows the update dialog; showing it opens the side panel's update view.
function openUpdateDialog() {}
// The side panel left the update view.
function updatesLeft() {}

// ---------------------------------------------------------------------------------------------------------
// Side panel and window metrics
// ---------------------------------------------------------------------------------------------------------

// Mounts the drawer once with the panels it hosts; its callbacks go to the sections that own those panels.
function wireSidePanel() {
  var roomMore = byId("roomMore");
  var appSettings = byId("appSettings");
  var updateOverlay = byId("updateOverlay");
  morvelSidePanel.mount({
    grid: byId("app"),
    roomDisclosure: roomMore,
    roomPanel: roomMore.querySelector(".roomMoreMenu"),
    settingsDisclosure: appSettings,
    settingsPanel: appSettings.querySelector(".settingsMenu"),
    updateOverlay: updateOverlay,
    updateCard: updateOverlay.querySelector(".updateCard"),
    updateButton: byId("updateEntry"),
    inviteOverlay: byId("inviteOverlay"),
    trustPanel: byId("trustPanel"),
    trustButton: byId("serverInfoBtn"),
    onChange: function (kind) {
      sidePanelChanged(kind);
    },
    onOpenUpdates: function () {
      openUpdateDialog();
    },
    onCloseInvite: function () {
      inviteLeft();
    },
    onCloseUpdates: function () {
      updatesLeft();
    }
  });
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

var kModesUnconfirmed = "无法确认本机连接能力，请重新打开应用。";
var kModeUnavailableSuffix = "暂不可用，请重新打开当前 Mac App。";
var kRoomMismatch = "房间信息不匹配，请重新创建";
var kGenerateFailed = "生成失败，请重试";
var kRoomNameInvalid = "房间名称最多 40 个字符，不能包含换行";
var kAvatarPreparing = "请等待头像处理完成";
var kEnteringRoom = "正在进入房间…";
var kCreateFailed = "创建失败，请重试";
var kDiagnosticsHint = " · 可打开连接诊断查看原因";
var kJoinBusy = "正在加入房间，请稍候";
var kEntryInterrupted = "入房已中断，请重试";
var kJoinFailed = "房卡验证或连接未完成，请检查房卡是否有效、未过期，并重试。";
var kInvitationWhileInRoom = "已收到邀请；请先离开当前房间，再重新打开邀请链接";
var kCardScanIdle = "复制朋友发来的房卡，贴近这里";
var kCardScanning = "房卡正在靠近读卡器…";
var kCardScanDone = "门已打开，欢迎进入";
var kCardScanFailed = "房卡验证未完成，请检查是否有效、未过期，并重试";
var kCardFileType = "请选择 PNG、JPEG、WebP、HEIC、HEIF 或 TIFF 房卡图片";
var kCardFileSize = "房卡图片不能超过 8 MB";
var ROOM_NAME_MAX = 40;
var CARD_FILE_MAX = 8 * 1024 * 1024;
var CARD_TYPES = ["image/png", "image/jpeg", "image/webp", "image/heic", "image/heif", "image/tiff"];
var CARD_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "heic", "heif", "tif", "tiff"];
var GATE_TABS = {
  create: { title: "开始一段属于你们的对话", intro: "你和对方在哪里？选一个适合的方式。" },
  join: { title: "贴一下，开启私密对话", intro: "选择一种加入方式。房卡和邀请链接都可以打开房间。" }
};

var gate = {
  capabilities: null, // null until room-modes answers
  capabilityError: false,
  mode: "auto",
  retention: "burn",
  relayTyped: false,
  createdCode: "",
  generation: 0,
  generating: false,
  creating: false,
  joinMethod: "card",
  scanRevision: 0,
  scanning: false,
  admitting: false,
  pasteSubmit: null
};

// Whether an initial room name is acceptable: at most ROOM_NAME_MAX code points, no C0 control or DEL.
function roomNameAcceptable(name) {
  return Array.from(name).length <= ROOM_NAME_MAX && !/[\u0000-\u001f\u007f]/.test(name);
}

// Whether a mode can be used now, and why not.
function modeCapability(mode) {
  if (gate.capabilityError) return { available: false, reason: kModesUnconfirmed };
  var entry = gate.capabilities && gate.capabilities[mode];
  var available = !!(entry && entry.available === true);
  var reason = entry && typeof entry.reason === "string" && entry.reason !== "" ? entry.reason : "";
  if (!available && reason === "") reason = roomModeLabel(mode) + kModeUnavailableSuffix;
  return { available: available, reason: available ? "" : reason };
}

// The mode card of `mode` in the connection choices.
function modeButton(mode) {
  if (mode === "auto") return byId("modeAutoBtn");
  if (mode === "offline") return byId("modeOfflineBtn");
  if (mode === "lan") return byId("modeLanBtn");
  return byId("modeInternetBtn");
}

function modeUsesRelay(mode) {
  return mode === "auto" || mode === "internet";
}

// The relay rule's message for the address field, or "" when the address is good or not needed.
function relayFieldProblem() {
  if (!modeUsesRelay(gate.mode)) return "";
  try {
    normalizeRelayAddress(byId("relayInput").value);
    return "";
  } catch (error) {
    return error.message;
  }
}

function paintCreatePanel() {
  var capability = modeCapability(gate.mode);
  var problem = relayFieldProblem();
  var busy = gate.generating || gate.creating || gate.admitting;
  byId("selectedConnectionLabel").textContent = roomModeLabel(gate.mode) + (gate.mode === "auto" ? " · 推荐" : "");
  ROOM_MODES.forEach(function (mode) {
    var button = modeButton(mode);
    button.classList.toggle("active", mode === gate.mode);
    button.setAttribute("aria-pressed", mode === gate.mode ? "true" : "false");
    button.disabled = gate.creating || gate.admitting;
  });
  byId("modeAutoStatus").textContent = modeCapability("auto").available ? "" : "暂不可用";
  byId("modeOfflineStatus").textContent = modeCapability("offline").available ? "" : "暂不可用";
  byId("modeLanStatus").textContent = modeCapability("lan").available ? "" : "暂不可用";
  byId("modeInternetStatus").textContent = modeCapability("internet").available ? "" : "暂不可用";
  byId("relayField").hidden = !modeUsesRelay(gate.mode);
  byId("retentionHint").textContent = gate.retention === "room" ? "消息加密保存在本机，不自动失效；删除只影响当前设备。"
                                                               : "全部接收者已读后 30 秒清除，开始后不暂停。";
  byId("createModeHint").textContent = capability.reason !== "" ? capability.reason
                                       : problem !== "" ? problem
                                       : gate.mode === "offline" ? "附近模式受设备距离和系统发现能力影响。" : "";
  var button = byId("generateBtn");
  button.disabled = !capability.available || problem !== "" || busy;
  button.textContent = gate.creating ? "正在创建…"
                       : capability.available ? "开始对话" : roomModeLabel(gate.mode) + "暂不可用";
}

// The answer of room-modes: an object with one entry per mode. The default relay address is the `internet`
// entry's, else the `auto` entry's (the program lists it there).
function applyRoomModes(answer) {
  gate.capabilityError = false;
  gate.capabilities = {};
  ROOM_MODES.forEach(function (mode) {
    var entry = answer && typeof answer === "object" ? answer[mode] : null;
    if (entry && typeof entry === "object") gate.capabilities[mode] = entry;
  });
  var relay = [gate.capabilities.internet, gate.capabilities.auto].filter(function (entry) {
    return entry && typeof entry.relayUrl === "string" && entry.relayUrl !== "";
  })[0];
  if (!gate.relayTyped && relay) byId("relayInput").value = relay.relayUrl;
  paintCreatePanel();
  recognizeJoinCode();
}

// Forgets the created code, and discards it natively unless it is the open room's code.
function dropCreatedCode() {
  var code = gate.createdCode;
  gate.createdCode = "";
  gate.generation += 1;
  byId("createdCodeCard").hidden = true;
  if (code !== "" && code !== activeRoomCode()) {
    Promise.resolve(haldmereNative.discardCreatedRoom(code)).catch(function () {});
  }
}

// Generates a code for the selected mode; resolves to its text or rejects with the message to show.
function generateCreatedCode() {
  dropCreatedCode();
  var request = gate.generation;
  var mode = gate.mode;
  var options = { retention: gate.retention };
  if (modeUsesRelay(mode)) options.relayUrl = normalizeRelayAddress(byId("relayInput").value);
  gate.generating = true;
  paintCreatePanel();
  return Promise.resolve()
    .then(function () {
      return haldmereNative.generateRoomCode(mode, options);
    })
    .then(function (answer) {
      var code = typeof answer === "string" ? answer : answer && typeof answer.code === "string" ? answer.code : "";
      if (request !== gate.generation || mode !== gate.mode) {
        if (code !== "") Promise.resolve(haldmereNative.discardCreatedRoom(code)).catch(function () {});
        throw new Error(kGenerateFailed);
      }
      var read;
      try {
        read = readRoomCode(code);
      } catch (error) {
        throw new Error(kRoomMismatch);
      }
      zeroRoomSecret(read);
      if (read.mode !== mode || (modeUsesRelay(mode) && read.relayUrl !== options.relayUrl)) {
        Promise.resolve(haldmereNative.discardCreatedRoom(code)).catch(function () {});
        throw new Error(kRoomMismatch);
      }
      gate.createdCode = read.normalized;
      byId("createdCodeValue").textContent = read.normalized;
      byId("createdModeLabel").textContent = roomModeLabel(read.mode);
      return read.normalized;
    })
    .catch(function (error) {
      throw new Error(cleanError(error, kGenerateFailed));
    })
    .finally(function () {
      gate.generating = false;
      paintCreatePanel();
    });
}

function createAndEnter() {
  var error = byId("createError");
  var name = byId("createRoomNameInput").value;
  if (!roomNameAcceptable(name)) {
    error.textContent = kRoomNameInvalid;
    return Promise.resolve(false);
  }
  var avatar = gateAvatarState("create");
  if (avatar.preparing) {
    error.textContent = kAvatarPreparing;
    return Promise.resolve(false);
  }
  error.textContent = "";
  gate.creating = true;
  paintCreatePanel();
  return generateCreatedCode()
    .then(function (code) {
      error.textContent = kEnteringRoom;
      error.classList.add("pending");
      return Promise.resolve(enterRoom({
        code: code, alias: byId("createAliasInput").value, avatarIndex: avatar.avatarIndex,
        avatarImage: avatar.avatarImage, roomName: name
      })).then(function () {
        error.textContent = "";
        showInvite(code);
        return true;
      });
    })
    .catch(function (failure) {
      error.textContent = cleanError(failure, kCreateFailed) + kDiagnosticsHint;
      return false;
    })
    .finally(function () {
      error.classList.remove("pending");
      gate.creating = false;
      paintCreatePanel();
    });
}

// Shows what the code field's text is: its mode and retention, or why it cannot be used.
function recognizeJoinCode() {
  var text = byId("codeInput").value;
  var value = byId("joinModeValue");
  var hint = byId("joinModeHint");
  var button = byId("joinBtn");
  if (text.trim() === "") {
    value.textContent = "输入 Code 后自动识别";
    hint.textContent = "模式由创建者决定，加入者不可更改。";
    button.disabled = true;
    return;
  }
  var read;
  try {
    read = readRoomCode(text);
  } catch (error) {
    value.textContent = error.message.indexOf("过期") !== -1 ? "邀请已过期" : "无法识别房间模式";
    var code = "";
    try {
      code = readInvitationText(text);
    } catch (ignored) {
      code = "";
    }
    hint.textContent = /^HM[3-9]-/.test(code) ? "此邀请使用当前版本不支持的协议，请更新应用。" : error.message;
    button.disabled = true;
    return;
  }
  zeroRoomSecret(read);
  var capability = modeCapability(read.mode);
  value.textContent = roomModeLabel(read.mode);
  hint.textContent = (capability.available ? (read.retention === "room" ? "消息保留至本机删除" : "全员读完 30 秒后清除")
                                           : capability.reason) + " · 沿用创建者的房间设置";
  button.disabled = !capability.available || gate.admitting;
}

// Lets a code into its room: the one path for cards, pasted and typed codes. Rejects with the failure.
function admitCode(text) {
  if (gate.admitting || gate.creating) return Promise.reject(new Error(kJoinBusy));
  var read;
  try {
    read = readRoomCode(text);
  } catch (error) {
    return Promise.reject(error);
  }
  zeroRoomSecret(read);
  gate.admitting = true;
  takeEntryNavigation("chat");
  var portal = typeof MorvelStellarPortal === "undefined" ? null : MorvelStellarPortal;
  if (portal !== null) portal.start();
  var avatar = gateAvatarState("join");
  return Promise.resolve()
    .then(function () {
      return enterRoom({
        code: read.normalized, alias: byId("joinAliasInput").value, avatarIndex: avatar.avatarIndex,
        avatarImage: avatar.avatarImage
      });
    })
    .then(function () {
      if (!enteredRoomUsable()) throw new Error(kEntryInterrupted);
      byId("codeInput").value = "";
      recognizeJoinCode();
      return portal === null ? true : portal.accept();
    })
    .then(function () {
      revealLatest();
      byId("messageInput").focus();
      return acknowledgeRoomRead(true);
    })
    .catch(function (error) {
      if (portal !== null) portal.cancel();
      if (activeRoomCode() === "") byId("codeGate").hidden = false;
      throw error;
    })
    .finally(function () {
      gate.admitting = false;
      paintCreatePanel();
    });
}

function submitJoinCode() {
  var button = byId("joinBtn");
  if (gate.joinMethod !== "code" || button.disabled || gate.admitting) return Promise.resolve(false);
  if (gateAvatarState("join").preparing) {
    byId("joinError").textContent = kAvatarPreparing;
    return Promise.resolve(false);
  }
  button.textContent = "正在加入…";
  byId("joinError").textContent = "正在验证邀请并连接房间…";
  return admitCode(byId("codeInput").value)
    .then(function () {
      byId("joinError").textContent = "";
      return true;
    })
    .catch(function (error) {
      byId("joinError").textContent = error && error.message === kJoinBusy ? kJoinBusy : kJoinFailed;
      return false;
    })
    .finally(function () {
      button.textContent = "加入房间";
      recognizeJoinCode();
    });
}

// Reads a card (a data URL, or null for the clipboard) and admits its code.
function scanRoomCard(data) {
  var status = byId("cardScanStatus");
  if (gate.joinMethod !== "card" || gate.scanning || gate.admitting || activeRoomCode() !== "") {
    return Promise.resolve(false);
  }
  var revision = ++gate.scanRevision;
  gate.scanning = true;
  status.textContent = kCardScanning;
  byId("pasteRoomCardBtn").disabled = true;
  byId("chooseRoomCardBtn").disabled = true;
  return Promise.resolve()
    .then(function () {
      return haldmereNative.decodeRoomCard(data);
    })
    .then(function (answer) {
      var code = typeof answer === "string" ? answer : answer && typeof answer.code === "string" ? answer.code : "";
      var read = readRoomCode(code);
      zeroRoomSecret(read);
      byId("codeInput").value = read.normalized;
      recognizeJoinCode();
      if (gateAvatarState("join").preparing) throw new Error(kAvatarPreparing);
      return admitCode(read.normalized);
    })
    .then(function () {
      if (revision === gate.scanRevision) status.textContent = kCardScanDone;
      return true;
    })
    .catch(function (error) {
      if (revision === gate.scanRevision) {
        status.textContent = error && error.message === kAvatarPreparing ? kAvatarPreparing : kCardScanFailed;
      }
      return false;
    })
    .finally(function () {
      gate.scanning = false;
      byId("pasteRoomCardBtn").disabled = false;
      byId("chooseRoomCardBtn").disabled = false;
    });
}

// The card file's problem text, or "" when it may be read.
function cardFileProblem(file) {
  var type = String(file.type || "").toLowerCase();
  var extension = String(file.name || "").toLowerCase().split(".").pop();
  var generic = type === "" || type === "application/octet-stream";
  if (CARD_TYPES.indexOf(type) === -1 && !(generic && CARD_EXTENSIONS.indexOf(extension) !== -1)) return kCardFileType;
  if (file.size > CARD_FILE_MAX) return kCardFileSize;
  return "";
}

function readCardFile(file) {
  var problem = cardFileProblem(file);
  if (problem !== "") {
    byId("cardScanStatus").textContent = problem;
    return Promise.resolve(false);
  }
  return new Promise(function (resolve, reject) {
    var reader = new FileReader();
    reader.onload = function () {
      resolve(String(reader.result));
    };
    reader.onerror = function () {
      reject(reader.error);
    };
    reader.readAsDataURL(file);
  }).then(scanRoomCard, function () {
    byId("cardScanStatus").textContent = kCardScanFailed;
    return false;
  });
}

function setJoinMethod(method) {
  gate.joinMethod = method;
  gate.scanRevision += 1;
  gate.scanning = false;
  byId("cardScanStatus").textContent = kCardScanIdle;
  byId("pasteRoomCardBtn").disabled = false;
  byId("chooseRoomCardBtn").disabled = false;
  byId("joinByCard").classList.toggle("active", method === "card");
  byId("joinByCard").setAttribute("aria-selected", method === "card" ? "true" : "false");
  byId("joinByCode").classList.toggle("active", method === "code");
  byId("joinByCode").setAttribute("aria-selected", method === "code" ? "true" : "false");
  byId("cardScanner").hidden = method !== "card";
  byId("codeJoinPanel").hidden = method !== "code";
}

function openGateTab(tab) {
  if (gate.pasteSubmit !== null) clearTimeout(gate.pasteSubmit);
  gate.pasteSubmit = null;
  if (typeof MorvelStellarPortal !== "undefined") MorvelStellarPortal.cancel();
  if (tab === "join") dropCreatedCode();
  cancelEnteringResume();
  takeEntryNavigation(tab);
  byId("createTab").classList.toggle("active", tab === "create");
  byId("createTab").setAttribute("aria-selected", tab === "create" ? "true" : "false");
  byId("joinTab").classList.toggle("active", tab === "join");
  byId("joinTab").setAttribute("aria-selected", tab === "join" ? "true" : "false");
  byId("createPanel").hidden = tab !== "create";
  byId("createPanel").classList.toggle("active", tab === "create");
  byId("joinPanel").hidden = tab !== "join";
  byId("joinPanel").classList.toggle("active", tab === "join");
  byId("gateTitle").textContent = GATE_TABS[tab].title;
  byId("gateIntro").textContent = GATE_TABS[tab].intro;
  byId("connectionChoices").hidden = tab !== "create" || !byId("connectionSelector").classList.contains("open");
  setJoinMethod("card");
}

// A received invitation: into the code field of the join tab, unless a room is open.
function receiveInvitation(invitation) {
  var text = typeof invitation === "string" ? invitation
             : invitation && typeof invitation.code === "string" ? invitation.code
             : invitation && typeof invitation.link === "string" ? invitation.link : "";
  if (text === "") return;
  if (activeRoomCode() !== "") {
    showToast(kInvitationWhileInRoom);
    return;
  }
  openGateTab("join");
  setJoinMethod("code");
  byId("codeInput").value = text;
  recognizeJoinCode();
}

function wireEntryGate() {
  byId("createTab").addEventListener("click", function () {
    openGateTab("create");
  });
  byId("joinTab").addEventListener("click", function () {
    openGateTab("join");
  });
  byId("connectionSelector").addEventListener("click", function () {
    var open = !byId("connectionSelector").classList.contains("open");
    byId("connectionSelector").classList.toggle("open", open);
    byId("connectionSelector").setAttribute("aria-expanded", open ? "true" : "false");
    byId("connectionChoices").hidden = !open;
  });
  ROOM_MODES.forEach(function (mode) {
    modeButton(mode).addEventListener("click", function () {
      if (gate.mode === mode) return;
      gate.mode = mode;
      dropCreatedCode();
      paintCreatePanel();
    });
  });
  byId("retentionSelect").addEventListener("change", function () {
    gate.retention = byId("retentionSelect").value === "room" ? "room" : "burn";
    dropCreatedCode();
    paintCreatePanel();
  });
  byId("relayInput").addEventListener("input", function () {
    gate.relayTyped = true;
    dropCreatedCode();
    paintCreatePanel();
  });
  byId("generateBtn").addEventListener("click", function () {
    createAndEnter();
  });
  byId("codeInput").addEventListener("input", recognizeJoinCode);
  byId("codeInput").addEventListener("paste", function () {
    if (gate.pasteSubmit !== null) clearTimeout(gate.pasteSubmit);
    gate.pasteSubmit = setTimeout(function () {
      gate.pasteSubmit = null;
      recognizeJoinCode();
      if (gate.joinMethod === "code" && activeRoomCode() === "" && !gate.admitting && !gate.creating) submitJoinCode();
    }, 0);
  });
  byId("joinForm").addEventListener("submit", function (event) {
    event.preventDefault();
    submitJoinCode();
  });
  byId("joinByCard").addEventListener("click", function () {
    setJoinMethod("card");
  });
  byId("joinByCode").addEventListener("click", function () {
    setJoinMethod("code");
  });
  [byId("joinByCard"), byId("joinByCode")].forEach(function (tab) {
    tab.addEventListener("keydown", function (event) {
      var next = event.key === "Home" ? "card" : event.key === "End" ? "code"
                 : event.key === "ArrowLeft" || event.key === "ArrowRight" || event.key === "ArrowUp" ||
                   event.key === "ArrowDown" ? (gate.joinMethod === "card" ? "code" : "card") : "";
      if (next === "") return;
      event.preventDefault();
      setJoinMethod(next);
      (next === "card" ? byId("joinByCard") : byId("joinByCode")).focus();
    });
  });
  byId("pasteRoomCardBtn").addEventListener("click", function () {
    scanRoomCard(null);
  });
  byId("chooseRoomCardBtn").addEventListener("click", function () {
    byId("roomCardFile").click();
  });
  byId("roomCardFile").addEventListener("change", function () {
    var file = byId("roomCardFile").files[0];
    byId("roomCardFile").value = "";
    if (file) readCardFile(file);
  });
  byId("joinPanel").addEventListener("paste", function (event) {
    if (gate.joinMethod !== "card") return;
    var data = event.clipboardData;
    var types = data ? Array.prototype.slice.call(data.types || []) : [];
    var carriesCard = types.some(function (type) {
      return type === "Files" || type === "text/uri-list" || type.indexOf("image/") === 0;
    });
    if (!carriesCard) return;
    event.preventDefault();
    scanRoomCard(null);
  });
  var native = haldmereNative;
  Promise.resolve()
    .then(function () {
      return native.getRoomModes();
    })
    .then(applyRoomModes, function () {
      gate.capabilityError = true;
      paintCreatePanel();
      recognizeJoinCode();
    });
  native.onInvitation(receiveInvitation);
  Promise.resolve()
    .then(function () {
      return native.getPendingInvitation();
    })
    .then(function (pending) {
      if (pending && activeRoomCode() === "") receiveInvitation(pending);
    })
    .catch(function () {});
  if (typeof morvelRoomCards !== "undefined") morvelRoomCards.warmup();
  paintCreatePanel();
  recognizeJoinCode();
  openGateTab("create");
}

var kCardMaking = "正在制作房卡…";
var kCardNotMade = "房卡尚未生成";
var kCardMadeLabel = "复制房卡图片";
var kCardNoImage = "房卡生成失败，请使用邀请链接";
var kCardFailedPrefix = "房卡制作未完成：";
var kCardNotReady = "房卡尚未准备好，请重新打开邀请";
var kCardNotCopied = "房卡未能写入剪贴板，请重试或保存 PNG 房卡";
var kOperationFailed = "操作未完成，请重试";
var invite = { code: "", templateId: "", link: "", image: "", revision: 0 };

// Opens the invitation dialog for `code`: the link, then a room card in a style drawn once per code.
function showInvite(code) {
  var revision = ++invite.revision;
  if (code !== invite.code) invite.templateId = "";
  invite.code = code;
  invite.link = "";
  invite.image = "";
  byId("copyRoomCardBtn").textContent = kCardMaking;
  byId("copyRoomCardBtn").disabled = true;
  byId("saveRoomCardBtn").disabled = true;
  byId("retryRoomCardBtn").hidden = true;
  byId("inviteCardName").textContent = currentRoomName();
  if (code === activeRoomCode()) openNearbyJoining();
  byId("inviteOverlay").classList.add("show");
  if (morvelSidePanel.isMounted) {
    morvelSidePanel.open("invite");
    byId("sidePanelBack").focus();
  } else {
    byId("closeInviteBtn").focus();
  }
  byId("inviteError").textContent = "正在制作无二维码房卡…";
  return Promise.resolve()
    .then(function () {
      return haldmereNative.createInvitation(code);
    })
    .then(function (answer) {
      if (revision !== invite.revision) return null;
      invite.link = typeof answer === "string" ? answer : answer && typeof answer.link === "string" ? answer.link : "";
      byId("inviteLink").textContent = invite.link;
      byId("inviteLink").hidden = false;
      return morvelRoomCards.warmup().then(function () {
        if (invite.templateId === "") invite.templateId = morvelRoomCards.pickTemplate();
        return morvelRoomCards.create(invite.link, invite.templateId);
      });
    })
    .then(function (card) {
      if (card === null || revision !== invite.revision) return;
      if (!card || typeof card.dataURL !== "string" || card.dataURL === "") throw new Error(kCardNoImage);
      invite.image = card.dataURL;
      byId("inviteRoomCard").src = card.dataURL;
      byId("copyRoomCardBtn").disabled = false;
      byId("saveRoomCardBtn").disabled = false;
      byId("copyRoomCardBtn").textContent = kCardMadeLabel;
      byId("inviteError").textContent = "";
    })
    .catch(function (error) {
      if (revision !== invite.revision) return;
      byId("copyRoomCardBtn").textContent = kCardNotMade;
      byId("inviteError").textContent = kCardFailedPrefix + cleanError(error, kOperationFailed);
      byId("retryRoomCardBtn").hidden = false;
    });
}

// Drops the dialog's pending work and what it showed.
function resetInvite() {
  invite.revision += 1;
  invite.link = "";
  invite.image = "";
  byId("inviteOverlay").classList.remove("show");
  byId("inviteRoomCard").src = ROOM_CARD_ASSET;
  byId("inviteQR").hidden = true;
  byId("inviteLink").textContent = "";
}

// Closes the dialog; docked in the side panel, the panel goes back to the room's details (or closes without
// a room).
function closeInvite() {
  resetInvite();
  if (!morvelSidePanel.isMounted || morvelSidePanel.active !== "invite") return;
  if (activeRoomCode() !== "") morvelSidePanel.open("room");
  else morvelSidePanel.close();
}

// The side panel left the invitation for another view or closed: nothing of it may stay pending.
function inviteLeft() {
  if (byId("inviteOverlay").classList.contains("show")) resetInvite();
}

// Writes `text` to the clipboard, falling back to a hidden text area and the copy command; resolves to
// whether it worked.
function copyText(text) {
  return Promise.resolve()
    .then(function () {
      return navigator.clipboard.writeText(text);
    })
    .then(
      function () {
        return true;
      },
      function () {
        var area = document.createElement("textarea");
        area.value = text;
        area.setAttribute("readonly", "");
        area.className = "clipboardFallback";
        document.body.appendChild(area);
        area.select();
        var done = false;
        try {
          done = document.execCommand("copy");
        } catch (error) {
          done = false;
        }
        area.remove();
        return done;
      });
}

function wireInvitationDialog() {
  byId("closeInviteBtn").addEventListener("click", closeInvite);
  byId("inviteOverlay").addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    // The key is the dialog's: a docked dialog goes back to the room view instead of closing the panel.
    event.preventDefault();
    closeInvite();
  });
  byId("retryRoomCardBtn").addEventListener("click", function () {
    var code = invite.link.replace("morvel://join/#", "");
    var template = invite.templateId;
    showInvite(code);
    invite.templateId = template;
  });
  byId("copyInviteBtn").addEventListener("click", function () {
    copyText(invite.link).then(function (done) {
      showToast(done && invite.link !== "" ? "已复制私密邀请" : "复制失败，请手动选择邀请链接");
    });
  });
  byId("copyRoomCardBtn").addEventListener("click", function () {
    if (invite.link === "" || invite.image === "") {
      showToast(kCardNotReady);
      return;
    }
    Promise.resolve(haldmereNative.copyRoomCard({ data: invite.image, invitation: invite.link })).then(
      function (answer) {
        showToast(answer === true ? "房卡图片已复制，可以分享给朋友" : kCardNotCopied);
      },
      function (error) {
        showToast(cleanError(error, kOperationFailed));
      });
  });
  byId("saveRoomCardBtn").addEventListener("click", function () {
    if (invite.link === "" || invite.image === "") return;
    Promise.resolve(haldmereNative.saveRoomCard({ data: invite.image, invitation: invite.link })).then(
      function (answer) {
        if (answer) showToast("房卡图片已保存");
      },
      function (error) {
        byId("inviteError").textContent = cleanError(error, kOperationFailed);
      });
  });
  byId("inviteBtn").addEventListener("click", function () {
    if (activeRoomCode() !== "") showInvite(activeRoomCode());
  });
  byId("createdInviteBtn").addEventListener("click", function () {
    if (gate.createdCode !== "") showInvite(gate.createdCode);
  });
  byId("copyCreatedCodeBtn").addEventListener("click", function () {
    if (gate.createdCode === "") return;
    copyText(gate.createdCode).then(function (done) {
      showToast(done ? "Code 已复制" : "复制失败，请选中 Room Code 手动复制");
    });
  });
  byId("copyRoomBtn").addEventListener("click", function () {
    var code = activeRoomCode();
    if (code === "") return;
    copyText(code).then(function (done) {
      showToast(done ? "Code 已复制" : "复制失败，请选中 Room Code 手动复制");
      if (activeRoomCode() === code) openNearbyJoining();
    });
  });
}

// ---------------------------------------------------------------------------------------------------------
// Room session and room list
// ---------------------------------------------------------------------------------------------------------

var NARROW_WINDOW = 960;
var DEPARTED_ROOMS_KEY = "morvel.departedRooms";
var SIDEBAR_KEY = "morvel-sidebar";
var LIST_EXPIRY_REFRESH_MS = 1000;
var HOUR_MS = 3600000;
var MINUTE_MS = 60000;

var kLockedEntry = "Ro Kalmet已锁定，请点击“芝麻开门”";
var kModeMismatch = "房间模式不匹配";
var kNoIdentity = "无法建立匿名身份";
var kRoomCodeExpired = "Room Code 已过期";
var kDefaultRoomName = "私密房间";
var kNotConnected = "未连接";
var kNoRoomPill = "未加入房间";
var kNoExpiryPill = "不自动失效";
var kNoExpiryTip = "本机加密保存，删除只影响当前设备";
var kExpiresSuffix = " 后失效";
var kExpiryTipPrefix = "到期：";
var kRetentionRoomPill = "删除本机房间时清除";
var kRetentionBurnPill = "阅后即焚";
var kLeaveTitle = "离开这个房间？";
var kLeaveAccept = "离开房间";
var kLeaveKeepsStored = "房间将从列表移除并停止后台接收，已有本机保存消息保留。草稿将清除，可通过原邀请重新加入。";
var kLeaveKeepsUnexpired = "房间将从列表移除并停止后台接收，草稿将清除。未过期消息按原规则保留，可通过原邀请重新加入。";
var kLeaveFailed = "离开失败，请重试";
var kLeftLine = "你已离开房间，其他成员不受影响";
var kLeftToast = "已离开房间；可通过邀请重新加入";
var kSuspendedLine = "选择左侧房间继续聊天 · 其他房间在后台接收";
var kSwitchTitle = "切换房间？";
var kSwitchDescription = "房间和未过期消息保留，后台继续接收。未发送草稿将清除。";
var kSwitchAccept = "切换房间";
var kExpiredLine = "Room 已到期 · 房间、密钥和内容已失效";
var kExpiredToast = "会话已到期清空";
var kListUnreadable = "暂时无法读取本机房间，原记录已保留";
var kUnavailableNotice = " 个旧房间无法读取，原记录已保留并移出常用列表，不影响创建、加入和聊天。";
var kListHeading = "房间列表 · ";
var kListEmpty = "创建或加入的房间会显示在这里。";
var kCaptionLocked = "待解锁 · 点击查看";
var kCaptionOpen = "正在聊天";
var kCaptionEnter = "点击进入";
var kDeleteTip = "删除本机房间";
var kDeleteLabel = "删除本机房间 ";
var kDeleteTitle = "删除本机房间？";
var kDeleteDescription = "将清除这台设备保存的房间和消息，无法恢复。其他成员不受影响。";
var kDeleteAccept = "删除本机记录";
var kDeleted = "已删除本机房间和消息";
var kUnreadSuffix = " 条未读消息";
var kSidebarClose = "收起侧边栏";
var kSidebarOpen = "展开侧边栏";
var kSidebarShortcut = " ⌘B";
var kRoomOpenFailedLine = "房间暂时无法打开，请重试。";
var kRoomUnavailable = "房间暂不可用";
var kRecordLockText = "这个房间的本机记录尚未解锁。请完成系统钥匙串授权，再点击重试。";
var kRecordLockChecking = "正在验证本机记录…";
var kRecordLockRetryAgain = "本机记录尚未解锁，请重试。";
var kRecordLockFailed = "解锁未完成，原记录已保留。";
var kLocateFailed = "消息暂时无法定位，请重试";
var kMessageGone = "这条消息已过期或不在本机记录中";
var kResumeFailedLine = "房间暂时无法打开，请从左侧重试。";
var kResumeLockedLine = "请先解锁本机记录，再继续聊天。";
var kResumeChooseLine = "请选择左侧的房间继续聊天。";
var kLandingUnreadable = "本机记录暂时无法读取，原记录已保留。请在设置中重试解锁。";
var kLandingHeading = "选择一个房间";
var kLandingText = "从房间列表继续聊天，或添加一个新房间。";
var kLandingButton = "查看房间列表";

// --- pure rules (also run as tables under node) ---

// Whether `room` (retention, version, day, expiresAt, monotonicExpiresAt) has expired at the wall-clock time
// `wallNow` and the monotonic time `monoNow`. A `room` room never expires; a daily code ends at the local date
// change even when its deadlines lie later; moving the wall clock back cannot extend a room.
function roomHasExpired(room, wallNow, monoNow) {
  if (!room || room.retention === "room" || !room.version) return false;
  if (room.version === 1 && room.day !== localDay(wallNow)) return true;
  return wallNow >= room.expiresAt || monoNow >= room.monotonicExpiresAt;
}

// The time left to `room`: the earlier of its two deadlines, never below 0.
function roomRemainingMs(room, wallNow, monoNow) {
  return Math.max(0, Math.min(room.expiresAt - wallNow, room.monotonicExpiresAt - monoNow));
}

function twoDigits(n) {
  return (n < 10 ? "0" : "") + n;
}

// The expiry pill's text for `room` (null: no room open).
function expiryPillText(room, wallNow, monoNow) {
  if (!room) return kNoRoomPill;
  if (room.retention === "room") return kNoExpiryPill;
  var remaining = roomRemainingMs(room, wallNow, monoNow);
  var hours = Math.floor(remaining / HOUR_MS);
  var minutes = Math.floor((remaining % HOUR_MS) / MINUTE_MS);
  return twoDigits(hours) + ":" + twoDigits(minutes) + kExpiresSuffix;
}

function positiveCount(value) {
  return Number.isSafeInteger(value) && value > 0;
}

// An unread state to take after the one of revision `lastRevision`: {revision, counts (id -> count), total},
// or null when `value` is older or malformed.
function acceptUnreadState(lastRevision, value) {
  if (!value || typeof value !== "object" || !Number.isSafeInteger(value.revision) ||
      value.revision < lastRevision || !Array.isArray(value.rooms)) {
    return null;
  }
  var counts = {};
  var total = 0;
  value.rooms.forEach(function (room) {
    if (!room || typeof room.id !== "string" || !positiveCount(room.unread)) return;
    counts[room.id] = (counts[room.id] || 0) + room.unread;
    total += room.unread;
  });
  return { revision: value.revision, counts: counts, total: total };
}

// A room row's unread badge: "" (hidden) at 0, at most "99+".
function unreadBadgeText(n) {
  if (!positiveCount(n)) return "";
  return n > 99 ? "99+" : String(n);
}

// The ids of the rooms the user left, from the stored text: the text entries of a JSON array, else none.
function readDismissedRooms(text) {
  var value;
  try {
    value = JSON.parse(String(text));
  } catch (error) {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter(function (entry) {
    return typeof entry === "string";
  });
}

// --- the session state ---

var sessionEpoch = 0; // every asynchronous step of the open room compares it
var displayEpoch = 0; // media loads compare it
var roomSession = {
  ready: false,
  entering: false,
  roomEntryPreparing: false,
  landingRoute: "auto",
  resumeRevision: 0,
  room: null, // the open room
  stopping: Promise.resolve(), // the previous room's stop request
  historyBefore: null,
  historyHasMore: false,
  windowActive: false,
  messageWhileEntering: false,
  profilesWhileEntering: null,
  sessionRooms: new Map(), // room code -> list item of rooms opened in this page run
  nextSessionRoom: 1,
  dismissed: new Set(),
  rows: [], // the rows last painted
  savedItems: [], // the items of the last list read
  rowElements: new Map(), // id -> row element
  paintedActive: null,
  listRevision: 0,
  listExpiryTimer: null,
  unread: { revision: -1, counts: {}, total: 0, arrived: false },
  pending: { roomId: "", messageId: "", messageRoom: "" },
  opening: false,
  openingNewRoom: false,
  resuming: false,
  entryFromResume: false,
  fromList: false,
  recordLockItem: null,
  recordLockBusy: false,
  sidebarOpen: false,
  listHeading: null,
  listNotice: null
};
// The same object under the name it was first published with: sections written against either name share it.
var session = roomSession;

function wallNow() {
  return Date.now();
}

function monoNow() {
  return performance.now();
}

function narrowWindow() {
  return window.innerWidth <= NARROW_WINDOW;
}

function roomDisplayName(name) {
  return typeof name === "string" && name !== "" ? name : kDefaultRoomName;
}

// The open room's code, "" when no room is open.
function activeRoomCode() {
  return roomSession.room === null ? "" : roomSession.room.code;
}

function currentRoomName() {
  return roomSession.room === null ? "" : roomDisplayName(roomSession.room.name);
}

// The id the open room has in the list: its saved id, else its session id.
function activeRoomId() {
  if (roomSession.room === null) return "";
  if (roomSession.room.savedRoomId !== "") return roomSession.room.savedRoomId;
  var item = roomSession.sessionRooms.get(roomSession.room.code);
  return item ? item.id : "";
}

// Whether the room just entered is open, unconcealed and unexpired.
function enteredRoomUsable() {
  return roomSession.ready && roomSession.room !== null && !isConcealed() &&
    !roomHasExpired(roomSession.room, wallNow(), monoNow());
}

// Takes the screen for an entry (`landing` "chat") or a gate tab, so start-up work cannot replace it.
function takeEntryNavigation(landing) {
  roomSession.landingRoute = landing;
  roomSession.resumeRevision += 1;
}

// The gate opened while a resume ran: the resume stops, and its entry with it.
function cancelEnteringResume() {
  if (!roomSession.resuming) return;
  roomSession.resuming = false;
  roomSession.resumeRevision += 1;
  if (roomSession.entering && roomSession.entryFromResume) clearSession();
}

function showGate(tab) {
  byId("codeGate").hidden = false;
  if (tab) openGateTab(tab);
}

function hideGate() {
  byId("codeGate").hidden = true;
}

function persistDismissed() {
  try {
    localStorage.setItem(DEPARTED_ROOMS_KEY, JSON.stringify(Array.from(roomSession.dismissed)));
  } catch (error) {
    // Storage full or refused: the set still holds for this run.
  }
}

function paintRoomPills() {
  var room = roomSession.room;
  byId("retentionPill").textContent = room !== null && room.retention === "room" ? kRetentionRoomPill
                                                                               : kRetentionBurnPill;
  var pill = byId("midnightPill");
  pill.textContent = expiryPillText(room, wallNow(), monoNow());
  if (room === null) pill.removeAttribute("title");
  else if (room.retention === "room") pill.title = kNoExpiryTip;
  else pill.title = kExpiryTipPrefix + new Date(room.expiresAt).toLocaleString();
  byId("roomModeLabel").textContent = room === null ? "未加入" : roomModeLabel(room.mode);
}

function setRestoring(on) {
  roomSession.roomEntryPreparing = on;
  var chat = byId("chat");
  chat.inert = on;
  chat.classList.toggle("room-restoring", on);
  if (on) chat.setAttribute("aria-busy", "true");
  else chat.removeAttribute("aria-busy");
}

function emptyMessageList() {
  byId("chat").replaceChildren();
}

function showRoomChrome(shown) {
  byId("roomTopbar").hidden = !shown;
  byId("roomComposer").hidden = !shown;
  byId("copyRoomBtn").disabled = true;
  byId("leaveBtn").disabled = true;
}

// Ends an entry whose epoch changed: nothing of it may show.
function StaleEntry() {}

function checkEpoch(epoch) {
  if (epoch !== sessionEpoch) throw new StaleEntry();
}

// Clears the open room's session: every effect in its order; the room keeps running natively until its stop
// request settles. Answers the stop request's promise (never failing).
function clearSession() {
  if (typeof MorvelStellarPortal !== "undefined") MorvelStellarPortal.cancel();
  roomSession.historyBefore = null;
  roomSession.historyHasMore = false;
  setRestoring(false);
  applyTextDisplay("hover");
  roomSession.resumeRevision += 1;
  byId("sendFeedback").hidden = true;
  byId("stickerPanel").hidden = true;
  if (roomSession.room !== null) roomSession.room.retention = "burn";
  [byId("renameOverlay"), byId("profileOverlay"), byId("receiptOverlay"), byId("connectionOverlay")].forEach(
    function (dialog) {
      dialog.classList.remove("show");
    });
  byId("roomNameText").textContent = kDefaultRoomName;
  sessionEpoch += 1;
  if (gate.generating) gate.generation += 1;
  displayEpoch += 1;
  roomSession.ready = false;
  roomSession.entering = false;
  roomSession.messageWhileEntering = false;
  roomSession.profilesWhileEntering = null;
  roomSession.stopping = Promise.resolve()
    .then(function () {
      return haldmereNative.stopRoom();
    })
    .catch(function () {});
  wipeAllRecords();
  emptyMessageList();
  byId("memberStack").replaceChildren();
  byId("networkText").textContent = kNotConnected;
  roomSession.room = null;
  clearComposer();
  byId("attachmentTray").replaceChildren();
  byId("processBox").hidden = true;
  byId("emojiPanel").hidden = true;
  showRoomChrome(false);
  paintRoomPills();
  paintLock();
  paintCreatePanel();
  recognizeJoinCode();
  return roomSession.stopping;
}

// Puts the open room into the session rooms (with its saved id, else a running session id).
function rememberSessionRoom() {
  var room = roomSession.room;
  if (room === null) return null;
  var known = roomSession.sessionRooms.get(room.code);
  var id = room.savedRoomId !== "" ? room.savedRoomId
           : known ? known.id : "session-" + roomSession.nextSessionRoom++;
  var item = {
    id: id, name: room.name, roomCode: room.code, alias: room.alias, avatarIndex: room.avatarIndex,
    avatarImage: room.avatarImage, retention: room.retention, expiresAt: room.retention === "room" ? 0 : room.expiresAt
  };
  roomSession.sessionRooms.set(room.code, item);
  return item;
}

function forgetSessionRoom(code) {
  roomSession.sessionRooms.delete(code);
}

// Takes the room with `ids` off the dismissed set: it was entered again.
function undismiss(ids) {
  var changed = false;
  ids.forEach(function (id) {
    if (id !== "" && roomSession.dismissed.delete(id)) changed = true;
  });
  if (changed) persistDismissed();
}

// Whether the privacy lock is on; a question that fails counts as locked (the page never shows content
// because it could not ask).
async function privacyLocked() {
  var lock;
  try {
    lock = await haldmereNative.getPrivacyLockState();
  } catch (error) {
    return true;
  }
  return !lock || lock.locked === true;
}

function answerText(value) {
  return typeof value === "string" ? value : "";
}

// Enters the room of `options.roomCode` (or `options.code`) with the alias and avatar given; rejects with the
// failure's text. An entry overtaken by a newer one or by clearing ends without any effect.
async function enterRoom(options) {
  var given = options || {};
  if (await privacyLocked()) {
    paintLock();
    throw new Error(kLockedEntry);
  }
  if (roomSession.entering) throw new Error(kJoinBusy);
  roomSession.resumeRevision += 1;
  roomSession.landingRoute = "chat";
  var read = readRoomCode(given.roomCode !== undefined ? given.roomCode : given.code);
  var capability = modeCapability(read.mode);
  if (!capability.available) {
    zeroRoomSecret(read);
    throw new Error(capability.reason);
  }
  var epoch = ++sessionEpoch;
  roomSession.entering = true;
  roomSession.entryFromResume = given.fromResume === true;
  roomSession.fromList = given.fromList === true;
  setRestoring(true);
  if (gate.generating) gate.generation += 1;
  roomSession.ready = false;
  applyTextDisplay("hover");
  roomSession.profilesWhileEntering = null;
  roomSession.messageWhileEntering = false;
  var expiredAtEntry = false;
  try {
    await roomSession.stopping;
    checkEpoch(epoch);
    var now = wallNow();
    roomSession.room = {
      code: read.normalized, savedRoomId: "", mode: read.mode, retention: read.retention === "room" ? "room" : "burn",
      version: read.version, day: read.day, expiresAt: read.expiresAt,
      monotonicExpiresAt: monoNow() + Math.max(0, read.expiresAt - now), relayUrl: read.relayUrl, roomTag: "",
      knownPeerIds: new Set(), name: typeof given.roomName === "string" ? given.roomName : "",
      alias: String(given.alias === undefined || given.alias === null ? "" : given.alias).trim(),
      avatarIndex: given.avatarIndex, avatarImage: given.avatarImage
    };
    zeroRoomSecret(read);
    paintRoomPills();
    await installSessionKey();
    checkEpoch(epoch);
    var request = {
      roomCode: roomSession.room.code, alias: roomSession.room.alias, avatarIndex: given.avatarIndex, mode: roomSession.room.mode
    };
    if (given.roomName !== undefined) request.roomName = given.roomName;
    if (given.avatarImage !== undefined) request.avatarImage = given.avatarImage;
    var answer = await haldmereNative.startRoom(request);
    checkEpoch(epoch);
    var started = answer && typeof answer === "object" ? answer : {};
    if (started.mode !== undefined && started.mode !== null && started.mode !== roomSession.room.mode) {
      throw new Error(kModeMismatch);
    }
    if (answerText(started.peerId) === "") throw new Error(kNoIdentity);
    roomSession.room.savedRoomId = answerText(started.savedRoomId);
    roomSession.room.roomTag = answerText(started.roomTag);
    (Array.isArray(started.knownPeerIds) ? started.knownPeerIds : []).forEach(function (id) {
      if (typeof id === "string") roomSession.room.knownPeerIds.add(id);
    });
    if (answerText(started.roomName) !== "") roomSession.room.name = started.roomName;
    var known = roomSession.sessionRooms.get(roomSession.room.code);
    undismiss([roomSession.room.savedRoomId, known ? known.id : ""]);
    if (roomHasExpired(roomSession.room, wallNow(), monoNow())) {
      endExpiredRoom();
      expiredAtEntry = true;
      throw new Error(kRoomCodeExpired);
    }
    applyRoomState(started);
    applyMembersFromStart(started);
    applyTextDisplay(started.textDisplay);
    roomSession.ready = true;
    showRoomChrome(true);
    byId("roomNameText").textContent = currentRoomName();
    emptyMessageList();
    var page = started.initialHistory && typeof started.initialHistory === "object"
               ? started.initialHistory : await haldmereNative.getHistoryPage();
    checkEpoch(epoch);
    roomSession.historyBefore = page && page.before !== undefined ? page.before : null;
    roomSession.historyHasMore = !!(page && page.hasMore);
    await restoreHistoryPage(page, { initial: true });
    checkEpoch(epoch);
    rememberSessionRoom();
    refreshSavedRooms();
    if (roomSession.profilesWhileEntering !== null) applyProfiles(roomSession.profilesWhileEntering);
    roomSession.profilesWhileEntering = null;
    hideGate();
    revealLatest();
    if (roomSession.fromList && narrowWindow()) setSidebar(false, false);
    await acknowledgeRoomRead(true);
    checkEpoch(epoch);
    if (roomSession.messageWhileEntering) {
      roomSession.messageWhileEntering = false;
      var again = await haldmereNative.getHistoryPage();
      checkEpoch(epoch);
      await restoreHistoryPage(again, { keepBottom: true });
      checkEpoch(epoch);
    }
    applyRoomState(await haldmereNative.getRoomState());
    checkEpoch(epoch);
    applyProfiles(await haldmereNative.getProfiles());
    checkEpoch(epoch);
    roomSession.windowActive = (await haldmereNative.getWindowActive()) === true;
    checkEpoch(epoch);
    if (roomHasExpired(roomSession.room, wallNow(), monoNow())) {
      endExpiredRoom();
      expiredAtEntry = true;
      throw new Error(kRoomCodeExpired);
    }
    startNetworkSearch();
    renderEmptyRoom();
    byId("copyRoomBtn").disabled = false;
    byId("leaveBtn").disabled = false;
    refreshComposer();
    if (roomSession.roomEntryPreparing) {
      revealLatest();
      setRestoring(false);
    }
    acknowledgeRoomRead(false);
    requestAnimationFrame(function () {
      if (epoch === sessionEpoch) byId("messageInput").focus();
    });
    applyNotificationStatus(await haldmereNative.getNotificationStatus());
    checkEpoch(epoch);
  } catch (error) {
    // The room ended as expired: the session is cleared already and the failure is the expiry.
    if (expiredAtEntry) throw error;
    if (error instanceof StaleEntry || epoch !== sessionEpoch) return undefined;
    clearSession();
    throw error;
  } finally {
    zeroRoomSecret(read);
    if (epoch === sessionEpoch) {
      roomSession.entering = false;
      roomSession.entryFromResume = false;
      paintCreatePanel();
      recognizeJoinCode();
      openPendingSavedRoom();
    }
  }
  return true;
}

// Ends the open room because it expired: the session, its list entry and the codes that led to it.
function endExpiredRoom() {
  if (roomSession.room === null) return;
  forgetSessionRoom(roomSession.room.code);
  clearSession();
  refreshSavedRooms();
  dropCreatedCode();
  gate.recentCode = "";
  byId("createAliasInput").value = "";
  byId("joinAliasInput").value = "";
  byId("codeInput").value = "";
  byId("createdCodeCard").hidden = true;
  appendSystemLine(kExpiredLine);
  showGate("join");
  showToast(kExpiredToast);
}

// Ends the open room when it has expired; run on every tick and at every moment the page wakes up.
function checkRoomExpiry() {
  if (roomSession.room === null || !roomSession.ready) return false;
  paintRoomPills();
  if (!roomHasExpired(roomSession.room, wallNow(), monoNow())) return false;
  endExpiredRoom();
  return true;
}

// Asks to leave the open room and, when accepted, leaves it.
async function leaveCurrentRoom() {
  if (roomSession.room === null || !roomSession.ready) return false;
  var room = roomSession.room;
  var accepted = await askActionConfirmation({
    title: kLeaveTitle, accept: kLeaveAccept,
    description: room.retention === "room" ? kLeaveKeepsStored : kLeaveKeepsUnexpired
  });
  if (!accepted || roomSession.room !== room) return false;
  try {
    await haldmereNative.leaveRoom();
  } catch (error) {
    showToast(cleanError(error, kLeaveFailed));
    return false;
  }
  if (roomSession.room !== room) return false;
  gate.recentCode = room.code;
  var item = roomSession.sessionRooms.get(room.code);
  var id = room.savedRoomId !== "" ? room.savedRoomId : item ? item.id : "";
  forgetSessionRoom(room.code);
  if (id !== "") {
    roomSession.dismissed.add(id);
    persistDismissed();
  }
  clearSession();
  refreshSavedRooms();
  appendSystemLine(kLeftLine);
  showGate();
  showToast(kLeftToast);
  return true;
}

// Puts the open room in the background: it keeps receiving natively.
function suspendRoom() {
  if (roomSession.room === null) return;
  rememberSessionRoom();
  clearSession();
  appendSystemLine(kSuspendedLine);
  refreshSavedRooms();
}

// Whether the user agrees to leave the open room's draft behind (asked only for a non-blank draft).
function confirmRoomSwitch() {
  if (roomSession.room === null || byId("messageInput").value.trim() === "") return Promise.resolve(true);
  return askActionConfirmation({ title: kSwitchTitle, description: kSwitchDescription, accept: kSwitchAccept });
}

function startupScreenShown() {
  return !byId("startupScreen").hidden;
}

async function openNewRoom() {
  if (roomSession.openingNewRoom || roomSession.entering || isConcealed() || startupScreenShown()) return;
  roomSession.openingNewRoom = true;
  try {
    if (roomSession.room !== null) {
      if (!(await confirmRoomSwitch())) return;
      suspendRoom();
    }
    if (narrowWindow()) setSidebar(false, false);
    showGate("create");
    byId("createTab").focus();
  } finally {
    roomSession.openingNewRoom = false;
  }
}

// --- the room list ---

function listItemRetention(item) {
  return item.retention === "burn" ? "burn" : "room";
}

function sameMembers(a, b) {
  var left = Array.isArray(a) ? a : [];
  var right = Array.isArray(b) ? b : [];
  return left.length === right.length && left.every(function (member, i) {
    var other = right[i] || {};
    var one = member || {};
    return one.peerId === other.peerId && one.avatarIndex === other.avatarIndex && one.avatarImage === other.avatarImage;
  });
}

function sameRows(a, b) {
  return a.length === b.length && a.every(function (row, i) {
    var other = b[i];
    return row.id === other.id && row.name === other.name && row.unavailable === other.unavailable &&
      row.roomCode === other.roomCode && row.alias === other.alias && row.retention === other.retention &&
      row.expiresAt === other.expiresAt && row.roomAvatar === other.roomAvatar &&
      sameMembers(row.roomAvatarMembers, other.roomAvatarMembers);
  });
}

function listElements() {
  if (roomSession.listHeading === null) {
    var heading = document.createElement("p");
    heading.className = "sidebarLabel roomListHeading";
    var notice = document.createElement("p");
    notice.className = "roomListNotice";
    notice.setAttribute("role", "status");
    notice.hidden = true;
    var list = byId("savedRoomsSidebar");
    list.before(heading, notice);
    roomSession.listHeading = heading;
    roomSession.listNotice = notice;
  }
  return { heading: roomSession.listHeading, notice: roomSession.listNotice, list: byId("savedRoomsSidebar") };
}

function unreadFor(id, item) {
  if (roomSession.unread.arrived) return roomSession.unread.counts[id] || 0;
  return positiveCount(item.unread) ? item.unread : 0;
}

function paintRowUnread(row, item) {
  var count = unreadFor(item.id, item);
  var badge = row.querySelector(".roomUnread");
  badge.textContent = unreadBadgeText(count);
  badge.hidden = count === 0;
  var name = roomDisplayName(item.name);
  row.querySelector(".roomItem").setAttribute("aria-label", count > 0 ? name + "，" + count + kUnreadSuffix : name);
}

function buildRow(item, active) {
  var row = document.createElement("div");
  row.className = "roomRow";
  row.setAttribute("role", "listitem");
  row.dataset.roomId = item.id;
  var button = document.createElement("button");
  button.type = "button";
  button.className = "roomItem" + (active ? " current" : "");
  if (active) button.setAttribute("aria-current", "true");
  var icon = document.createElement("span");
  icon.className = "roomIcon";
  if (typeof item.roomAvatar === "string" && /^data:image\//.test(item.roomAvatar)) {
    var picture = document.createElement("img");
    picture.alt = "";
    picture.src = item.roomAvatar;
    icon.appendChild(picture);
  }
  var name = document.createElement("span");
  name.className = "roomItemName";
  name.textContent = roomDisplayName(item.name);
  var caption = document.createElement("span");
  caption.className = "roomItemMeta";
  caption.textContent = item.unavailable === true ? kCaptionLocked : active ? kCaptionOpen : kCaptionEnter;
  var badge = document.createElement("span");
  badge.className = "roomUnread";
  button.append(icon, name, caption, badge);
  button.addEventListener("click", function () {
    openSavedRoom(item);
  });
  var remove = document.createElement("button");
  remove.type = "button";
  remove.className = "roomDelete";
  remove.title = kDeleteTip;
  remove.setAttribute("aria-label", kDeleteLabel + roomDisplayName(item.name));
  var trash = document.createElement("img");
  trash.src = "assets/figma/delete.svg";
  trash.alt = "";
  remove.appendChild(trash);
  remove.addEventListener("click", function () {
    deleteSavedRoomRow(item, remove);
  });
  row.append(button, remove);
  paintRowUnread(row, item);
  return row;
}

async function deleteSavedRoomRow(item, button) {
  if (!(await askActionConfirmation({ title: kDeleteTitle, description: kDeleteDescription, accept: kDeleteAccept }))) {
    return false;
  }
  button.disabled = true;
  try {
    await haldmereNative.deleteSavedRoom(item.id);
  } catch (error) {
    button.disabled = false;
    showToast(cleanError(error, kOperationFailed));
    return false;
  }
  roomSession.sessionRooms.forEach(function (entry, code) {
    if (entry.id === item.id) roomSession.sessionRooms.delete(code);
  });
  if (roomSession.room !== null && activeRoomId() === item.id) {
    clearSession();
    showGate();
  }
  refreshSavedRooms();
  showToast(kDeleted);
  return true;
}

function sessionRoomsPastExpiry() {
  var now = wallNow();
  var any = false;
  roomSession.sessionRooms.forEach(function (item) {
    if (item.retention !== "room" && item.expiresAt > 0 && item.expiresAt <= now) any = true;
  });
  return any;
}

function scheduleListExpiryRefresh() {
  if (roomSession.listExpiryTimer !== null || !sessionRoomsPastExpiry()) return;
  roomSession.listExpiryTimer = setTimeout(function () {
    roomSession.listExpiryTimer = null;
    refreshSavedRooms();
  }, LIST_EXPIRY_REFRESH_MS);
}

// Reads and paints the room list: true when painted or unchanged, false when it could not be read.
async function refreshSavedRooms() {
  var revision = ++roomSession.listRevision;
  var saved;
  try {
    saved = await haldmereNative.getSavedRooms();
  } catch (error) {
    if (revision === roomSession.listRevision) showToast(kListUnreadable);
    return false;
  }
  if (revision !== roomSession.listRevision) return true;
  var items = Array.isArray(saved) ? saved.filter(function (item) {
    return item && typeof item === "object" && typeof item.id === "string";
  }) : [];
  var now = wallNow();
  roomSession.sessionRooms.forEach(function (item, code) {
    if (item.retention !== "room" && item.expiresAt > 0 && item.expiresAt <= now) roomSession.sessionRooms.delete(code);
  });
  roomSession.savedItems = items;
  var elements = listElements();
  var unavailable = items.filter(function (item) {
    return item.unavailable === true;
  }).length;
  elements.notice.hidden = unavailable === 0;
  elements.notice.textContent = unavailable === 0 ? "" : unavailable + kUnavailableNotice;
  var rows = [];
  var byRowId = new Map();
  items.forEach(function (item) {
    if (item.unavailable === true || roomSession.dismissed.has(item.id)) return;
    var row = Object.assign({}, item, { retention: listItemRetention(item) });
    byRowId.set(row.id, rows.length);
    rows.push(row);
  });
  roomSession.sessionRooms.forEach(function (item) {
    if (roomSession.dismissed.has(item.id)) return;
    if (byRowId.has(item.id)) {
      var at = byRowId.get(item.id);
      var name = item.name !== "" ? item.name : rows[at].name;
      rows[at] = Object.assign({}, rows[at], item, { name: name });
    } else {
      byRowId.set(item.id, rows.length);
      rows.push(Object.assign({}, item));
    }
  });
  byId("showRoomsBtn").hidden = rows.length === 0;
  scheduleListExpiryRefresh();
  var active = activeRoomId();
  if (sameRows(rows, roomSession.rows) && active === roomSession.paintedActive) {
    roomSession.rows = rows;
    return true;
  }
  roomSession.rows = rows;
  roomSession.paintedActive = active;
  elements.heading.textContent = kListHeading + rows.length;
  roomSession.rowElements = new Map();
  if (rows.length === 0) {
    var empty = document.createElement("p");
    empty.className = "roomListEmpty";
    empty.textContent = kListEmpty;
    elements.list.replaceChildren(empty);
    if (roomSession.room === null && !roomSession.entering) showGate();
    return true;
  }
  elements.list.replaceChildren.apply(elements.list, rows.map(function (row) {
    var element = buildRow(row, row.id === active);
    roomSession.rowElements.set(row.id, element);
    return element;
  }));
  return true;
}

function paintSidebarToggle() {
  var label = roomSession.sidebarOpen ? kSidebarClose : kSidebarOpen;
  if (roomSession.unread.total > 0) label += "，所有房间共 " + roomSession.unread.total + " 条未读";
  var toggle = byId("sidebarToggle");
  toggle.setAttribute("aria-label", label);
  toggle.title = label + kSidebarShortcut;
  toggle.setAttribute("aria-expanded", roomSession.sidebarOpen ? "true" : "false");
  byId("allUnreadCount").hidden = true;
}

// Takes an unread state (event or answer) unless it is older than the one shown.
function applyUnreadState(value) {
  var accepted = acceptUnreadState(roomSession.unread.revision, value);
  if (accepted === null) return false;
  roomSession.unread = { revision: accepted.revision, counts: accepted.counts, total: accepted.total, arrived: true };
  roomSession.rows.forEach(function (row) {
    var element = roomSession.rowElements.get(row.id);
    if (element) paintRowUnread(element, row);
  });
  paintSidebarToggle();
  return true;
}

// Every room the user can come back to: the rows, then the stored rooms whose records are still locked.
function knownRooms() {
  return roomSession.rows.concat(roomSession.savedItems.filter(function (item) {
    return item.unavailable === true && !roomSession.dismissed.has(item.id);
  }));
}

function knownRoom(id) {
  return knownRooms().filter(function (item) {
    return item.id === id;
  })[0];
}

// --- the sidebar ---

function storedSidebarChoice() {
  var stored = null;
  try {
    stored = localStorage.getItem(SIDEBAR_KEY);
  } catch (error) {
    stored = null;
  }
  return stored === "open" || stored === "closed" ? stored : null;
}

// Opens or closes the sidebar; `remember` stores the choice, which then wins over the width rule.
function setSidebar(open, remember) {
  roomSession.sidebarOpen = open;
  byId("app").setAttribute("data-sidebar", open ? "open" : "closed");
  var narrowOpen = open && narrowWindow();
  byId("mainArea").inert = narrowOpen;
  byId("sidebarScrim").hidden = !narrowOpen;
  if (remember) {
    try {
      localStorage.setItem(SIDEBAR_KEY, open ? "open" : "closed");
    } catch (error) {
      // The choice holds for this run.
    }
  }
  paintSidebarToggle();
}

function applySidebarWidthRule() {
  var stored = storedSidebarChoice();
  setSidebar(stored !== null ? stored === "open" : !narrowWindow(), false);
}

// --- opening rooms ---

// The room code of a list item: its own, else the native side's.
async function savedRoomCode(item) {
  if (typeof item.roomCode === "string" && item.roomCode !== "") return { roomCode: item.roomCode, alias: item.alias };
  var answer = await haldmereNative.getSavedRoomCode(item.id);
  if (!answer || typeof answer.roomCode !== "string" || answer.roomCode === "") throw new Error(kRoomUnavailable);
  return { roomCode: answer.roomCode, alias: typeof answer.alias === "string" ? answer.alias : item.alias };
}

async function openSavedRoom(item) {
  if (roomSession.opening || roomSession.entering || isConcealed() || startupScreenShown()) return false;
  if (item.unavailable === true) {
    openRecordLock(item);
    return false;
  }
  if (roomSession.room !== null && activeRoomId() === item.id) {
    hideGate();
    if (narrowWindow()) setSidebar(false, false);
    acknowledgeRoomRead(true);
    return true;
  }
  roomSession.opening = true;
  try {
    if (!(await confirmRoomSwitch())) return false;
    var code = await savedRoomCode(item);
    if (roomSession.room !== null) {
      rememberSessionRoom();
      clearSession();
    }
    byId("roomNameText").textContent = roomDisplayName(item.name);
    await enterRoom({
      roomCode: code.roomCode, alias: code.alias, avatarIndex: item.avatarIndex, fromList: true
    });
    if (narrowWindow()) setSidebar(false, false);
    acknowledgeRoomRead(true);
    return true;
  } catch (error) {
    if (roomSession.room === null) {
      roomSession.landingRoute = "rooms";
      hideGate();
      setSidebar(true, false);
      appendSystemLine(kRoomOpenFailedLine);
    }
    showToast(cleanError(error, kRoomUnavailable));
    return false;
  } finally {
    roomSession.opening = false;
    openPendingSavedRoom();
  }
}

function openRecordLock(item) {
  roomSession.recordLockItem = item;
  byId("recordLockStatus").textContent = kRecordLockText;
  byId("recordLockOverlay").classList.add("show");
  byId("recordLockRetry").focus();
}

function closeRecordLock() {
  if (roomSession.recordLockBusy) return;
  roomSession.recordLockItem = null;
  byId("recordLockOverlay").classList.remove("show");
}

function setRecordLockBusy(busy) {
  roomSession.recordLockBusy = busy;
  byId("recordLockRetry").disabled = busy;
  byId("recordLockProtection").disabled = busy;
}

async function retryRecordLock() {
  var item = roomSession.recordLockItem;
  if (item === null || roomSession.recordLockBusy) return false;
  byId("recordLockStatus").textContent = kRecordLockChecking;
  setRecordLockBusy(true);
  var answer;
  try {
    answer = await haldmereNative.retrySavedRoomUnlock(item.id);
    if (!answer || typeof answer.roomCode !== "string" || answer.roomCode === "") {
      throw new Error(kRecordLockRetryAgain);
    }
  } catch (error) {
    setRecordLockBusy(false);
    byId("recordLockStatus").textContent = cleanError(error, kRecordLockFailed);
    return false;
  }
  setRecordLockBusy(false);
  await refreshSavedRooms();
  closeRecordLock();
  return openSavedRoom(Object.assign({}, item, answer, { unavailable: false }));
}

// --- notification navigation ---

function pendingNavigationBlocked() {
  return isConcealed() || startupScreenShown() || roomSession.opening || roomSession.entering || pendingConfirmation !== null;
}

async function openPendingSavedRoom() {
  var pending = roomSession.pending;
  if (pending.roomId === "" || pendingNavigationBlocked()) return;
  if ((await privacyLocked()) || pending.roomId === "" || pendingNavigationBlocked()) return;
  var id = pending.roomId;
  pending.roomId = "";
  if (roomSession.room !== null && activeRoomId() === id) {
    locatePendingMessage();
    return;
  }
  var item = knownRoom(id);
  if (!item) {
    await refreshSavedRooms();
    item = knownRoom(id);
  }
  if (item) await openSavedRoom(item);
  locatePendingMessage();
}

// Scrolls to the pending message while its room is open, fetching the page around it when it is not held.
async function locatePendingMessage() {
  var pending = roomSession.pending;
  var id = pending.messageId;
  if (id === "" || roomSession.room === null || activeRoomId() !== pending.messageRoom || roomSession.entering ||
      startupScreenShown() || isConcealed()) {
    return false;
  }
  pending.messageId = "";
  pending.messageRoom = "";
  var epoch = sessionEpoch;
  if (!messageHeld(id)) {
    try {
      var page = await haldmereNative.getHistoryPage({ around: id });
      if (epoch !== sessionEpoch) return false;
      await restoreHistoryPage(page, { around: id });
    } catch (error) {
      if (epoch === sessionEpoch) showToast(kLocateFailed);
      return false;
    }
    if (epoch !== sessionEpoch) return false;
  }
  if (narrowWindow()) setSidebar(false, false);
  if (scrollToMessage(id)) return true;
  showToast(kMessageGone);
  return false;
}

function receiveSavedRoomOpen(id, messageId) {
  roomSession.pending.roomId = id;
  roomSession.pending.messageId = typeof messageId === "string" ? messageId : "";
  roomSession.pending.messageRoom = id;
  if (roomSession.room !== null && activeRoomId() === id) {
    roomSession.pending.roomId = "";
    locatePendingMessage();
    return;
  }
  openPendingSavedRoom();
}

// --- resuming and the landing ---

function waitForRoomModes() {
  if (gate.capabilities !== null || gate.capabilityError) return Promise.resolve();
  return new Promise(function (resolve) {
    var tries = 0;
    (function poll() {
      if (gate.capabilities !== null || gate.capabilityError || ++tries > 200) resolve();
      else setTimeout(poll, 50);
    })();
  });
}

function showLandingLine(text) {
  emptyMessageList();
  appendSystemLine(text);
}

async function resumeLastRoom() {
  if (roomSession.landingRoute !== "auto" && roomSession.landingRoute !== "locked") return false;
  if (isConcealed()) {
    paintLock();
    return false;
  }
  var revision = ++roomSession.resumeRevision;
  roomSession.landingRoute = "restoring";
  roomSession.resuming = true;
  try {
    await waitForRoomModes();
    if (revision !== roomSession.resumeRevision) return false;
    await refreshSavedRooms();
    if (revision !== roomSession.resumeRevision) return false;
    var rows = knownRooms();
    if (rows.length === 0) {
      showGate("create");
      return false;
    }
    hideGate();
    if (!narrowWindow()) setSidebar(true, false);
    var last = null;
    try {
      last = await haldmereNative.getLastRoomId();
    } catch (error) {
      last = null;
    }
    if (revision !== roomSession.resumeRevision) return false;
    rows.sort(function (a, b) {
      return (a.id === last ? 0 : 1) - (b.id === last ? 0 : 1);
    });
    var available = rows.filter(function (row) {
      return row.unavailable !== true;
    });
    for (var i = 0; i < available.length; i++) {
      var code;
      try {
        code = await savedRoomCode(available[i]);
      } catch (error) {
        continue;
      }
      if (revision !== roomSession.resumeRevision) return false;
      var entered;
      try {
        entered = await enterRoom({ roomCode: code.roomCode, alias: code.alias, avatarIndex: available[i].avatarIndex,
                                    fromResume: true });
      } catch (error) {
        // The entry failed while it was current; a resume cancelled meanwhile leaves the screen to the user.
        if (!roomSession.resuming) return false;
        roomSession.landingRoute = "rooms";
        setSidebar(true, false);
        hideGate();
        showLandingLine(kResumeFailedLine);
        showToast(cleanError(error, kRoomUnavailable));
        return false;
      }
      return entered === true;
    }
    roomSession.landingRoute = available.length === 0 ? "locked" : "rooms";
    showLandingLine(available.length === 0 ? kResumeLockedLine : kResumeChooseLine);
    return false;
  } finally {
    roomSession.resuming = false;
  }
}

function buildLandingPanel() {
  var panel = document.createElement("section");
  panel.className = "roomLanding";
  var mark = document.createElement("img");
  mark.src = "assets/figma/brand.svg";
  mark.alt = "";
  var heading = document.createElement("h2");
  heading.textContent = kLandingHeading;
  var text = document.createElement("p");
  text.textContent = kLandingText;
  var button = document.createElement("button");
  button.type = "button";
  button.className = "roomLandingButton";
  button.textContent = kLandingButton;
  button.addEventListener("click", function () {
    setSidebar(true, false);
  });
  panel.append(mark, heading, text, button);
  emptyMessageList();
  byId("chat").appendChild(panel);
}

async function showLanding() {
  var revision = roomSession.resumeRevision;
  if (await privacyLocked()) {
    paintLock();
    return;
  }
  var read = await refreshSavedRooms();
  if (revision !== roomSession.resumeRevision || roomSession.room !== null || roomSession.entering) return;
  if (!read) {
    roomSession.landingRoute = "locked";
    setSidebar(true, false);
    showLandingLine(kLandingUnreadable);
  } else if (knownRooms().length > 0) {
    roomSession.landingRoute = "rooms";
    hideGate();
    setSidebar(true, false);
    buildLandingPanel();
  } else {
    showGate("create");
  }
  refreshProtectionStatus();
}

function showRoomsFromGate() {
  refreshSavedRooms().then(function () {
    if (knownRooms().length === 0) return;
    if (roomSession.room !== null) {
      hideGate();
      setSidebar(true, false);
    } else {
      roomSession.landingRoute = "auto";
      resumeLastRoom();
      setSidebar(true, false);
    }
  });
}

// Unloading the page: the room stops and every message, key and code is forgotten.
function unloadSession() {
  if (roomSession.room === null) return;
  Promise.resolve()
    .then(function () {
      return haldmereNative.stopRoom();
    })
    .catch(function () {});
  wipeAllRecords();
  sessionEpoch += 1;
  displayEpoch += 1;
  roomSession.room = null;
  roomSession.ready = false;
}

function wireRoomSession() {
  roomSession.landingRoute = "auto";
  var stored = null;
  try {
    stored = localStorage.getItem(DEPARTED_ROOMS_KEY);
  } catch (error) {
    stored = null;
  }
  roomSession.dismissed = new Set(stored === null ? [] : readDismissedRooms(stored));
  applySidebarWidthRule();
  paintRoomPills();
  byId("copyRoomBtn").disabled = true;
  byId("leaveBtn").disabled = true;
  byId("leaveBtn").addEventListener("click", function () {
    leaveCurrentRoom();
  });
  byId("newRoomBtn").addEventListener("click", openNewRoom);
  byId("switchConnectionBtn").addEventListener("click", openNewRoom);
  byId("showRoomsBtn").addEventListener("click", showRoomsFromGate);
  byId("sidebarToggle").addEventListener("click", function () {
    setSidebar(!roomSession.sidebarOpen, true);
  });
  byId("sidebarScrim").addEventListener("click", function () {
    setSidebar(!roomSession.sidebarOpen, true);
  });
  document.addEventListener("keydown", function (event) {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && (event.key === "b" || event.key === "B")) {
      event.preventDefault();
      setSidebar(!roomSession.sidebarOpen, true);
    } else if (event.key === "Escape" && roomSession.sidebarOpen && narrowWindow() && !event.defaultPrevented) {
      setSidebar(false, false);
    }
  });
  window.addEventListener("resize", function () {
    if (storedSidebarChoice() === null) applySidebarWidthRule();
    else setSidebar(roomSession.sidebarOpen, false);
  });
  byId("recordLockRetry").addEventListener("click", retryRecordLock);
  byId("recordLockBack").addEventListener("click", closeRecordLock);
  byId("recordLockProtection").addEventListener("click", function () {
    if (roomSession.recordLockBusy) return;
    closeRecordLock();
    openProtectionPicker("basic");
  });
  byId("recordLockOverlay").addEventListener("keydown", function (event) {
    if (event.key === "Escape") closeRecordLock();
  });
  onTick(checkRoomExpiry);
  window.addEventListener("focus", checkRoomExpiry);
  document.addEventListener("visibilitychange", checkRoomExpiry);
  window.addEventListener("pagehide", unloadSession);
  var native = haldmereNative;
  native.onSavedRoomsChanged(function () {
    refreshSavedRooms();
  });
  native.onUnreadState(applyUnreadState);
  native.onOpenSavedRoom(receiveSavedRoomOpen);
  native.onExpired(function () {
    if (roomSession.room !== null) endExpiredRoom();
  });
  native.onRoomState(function () {
    checkRoomExpiry();
  });
  native.onWindowActive(function (active) {
    roomSession.windowActive = active === true;
    checkRoomExpiry();
  });
  native.onMessage(function () {
    if (roomSession.entering) roomSession.messageWhileEntering = true;
  });
  native.onProfiles(function (view) {
    if (roomSession.entering) roomSession.profilesWhileEntering = view;
  });
  Promise.resolve()
    .then(function () {
      return native.getUnreadState();
    })
    .then(applyUnreadState, function () {});
  Promise.resolve(window.__nativeReady).then(showLanding);
}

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
  wireSidePanel();
  wireEntryGate();
  wireInvitationDialog();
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
