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
// The gate's avatar of "create" or "join": whether it is still being prepared, and what to enter with.
function gateAvatarState(kind) {
  void kind;
  return { preparing: false, avatarIndex: 0, avatarImage: "" };
}
// The open room's code, "" when no room is open.
function activeRoomCode() {
  return "";
}
function currentRoomName() {
  return "";
}
// Whether the room just entered is open, unconcealed and unexpired.
function enteredRoomUsable() {
  return true;
}
// Takes the screen for an entry (`landing` "chat") or a gate tab, so start-up work cannot replace it.
function takeEntryNavigation(landing) {
  void landing;
}
function cancelEnteringResume() {}
function openNearbyJoining() {
  return Promise.resolve();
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
