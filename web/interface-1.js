"use strict";
// The chat interface: wires every region of index.html once the page is parsed. One section per area of the
// interface, in the order the page is wired; calls between sections go to named functions of the owning
// section. Shared services first, then the sections, then startInterface() at the end. Reaches the program
// only through haldmereNative.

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

// A new element of `tag` with `className` (when given) and `text` as its text (when given).
function element(tag, className, text) {
  var made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = String(text);
  return made;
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
  var scroller = byId("chat").parentElement;
  var wasAtBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 1;
  byId("chat").appendChild(line);
  if (wasAtBottom) scroller.scrollTop = scroller.scrollHeight;
  return line;
}

var pendingConfirmation = null; // the resolver of the open confirmation
var confirmationFocus = null; // the element that had focus when it opened

function settleConfirmation(answer) {
  if (pendingConfirmation === null) return;
  var resolve = pendingConfirmation;
  pendingConfirmation = null;
  byId("actionConfirm").classList.remove("show");
  // The page stops being inert first, so focus can go back.
  syncOverlayInteraction();
  var back = confirmationFocus;
  confirmationFocus = null;
  if (back !== null && document.contains(back) && typeof back.focus === "function") back.focus();
  resolve(answer);
}

// Asks the user to confirm a destructive action: a promise of true (accepted) or false (cancelled, refused
// during the start-up screen or the service notice, or replaced by a newer question).
function askActionConfirmation(options) {
  if (startupScreenShown() || serviceOverlayShown()) return Promise.resolve(false);
  var question = options || {};
  settleConfirmation(false);
  concealMessages();
  byId("actionTitle").textContent = question.title === undefined ? "" : String(question.title);
  byId("actionDescription").textContent = question.description === undefined ? "" : String(question.description);
  byId("actionAccept").textContent = question.accept === undefined ? "确认" : String(question.accept);
  confirmationFocus = document.activeElement;
  return new Promise(function (resolve) {
    pendingConfirmation = resolve;
    byId("actionConfirm").classList.add("show");
    syncOverlayInteraction();
    byId("actionCancel").focus();
  });
}

function wireActionConfirmation() {
  var dialog = byId("actionConfirm");
  byId("actionAccept").addEventListener("click", function () {
    settleConfirmation(true);
  });
  byId("actionCancel").addEventListener("click", function () {
    settleConfirmation(false);
  });
  dialog.addEventListener("click", function (event) {
    if (event.target === dialog) settleConfirmation(false);
  });
  dialog.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    settleConfirmation(false);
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
  byId("networkText").textContent = kNotConnected;
  roomSession.room = null;
  membersLeftRoom();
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
    conceal({ persist: false });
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
  drawRoomBadge(icon, active && roomAvatar.image !== "" ? roomAvatar.image : item.roomAvatar, active ? members.badge : []);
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
  if (narrowOpen) {
    // The sidebar covers the chat in a narrow window: the side panel gives way and the messages are covered.
    if (morvelSidePanel.active !== "") morvelSidePanel.close({ focus: false });
    concealMessages();
  }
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
    conceal({ persist: false });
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
    // The side panel's own widening resizes the window: the width rule waits for a size the user chose.
    if (byId("app").hasAttribute("data-side-panel-native-motion")) return;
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

// Every message of the open room lives here sealed: each text, quote, mention list and image under a part key
// of its own, the part keys under a session key that cannot be exported and changes at every entry. Plaintext
// exists only in byte arrays that are zeroed right after use.

var MAX_FILE = 12 * 1024 * 1024;
var DESTROY_SECONDS = 30;
var BUFFER_LIMIT = 512;
var PART_KEY_BYTES = 32;
var IV_BYTES = 12;

var kImageHidden = "图片已隐藏";
var kFileTooLarge = " 超过 12 MB 限制";
var kPartUnreadable = "内容无法读取";
var kOctetStream = "application/octet-stream";
var kDefaultImageName = "图片";
var kDefaultImageType = "image/png";
var kReceiptTooltip = "收到表示已送达对方设备；已读表示对方已进入房间。";
var kRetryFailedLabel = "发送失败，点击重发";
var kRetryLabel = "尚未确认送达，点击重试";
var kDetailsSuffix = " · 点击查看详情";
var kReceiptButtonLabel = "查看送达详情";
var kRetryNotStarted = "重发未能开始，请稍后重试";
var kDestroySuffix = "s 后销毁";
var kQuoteImageGone = "原图已不可用";
var kQuoteWithdrawn = "原消息已撤回";
var kWithdrawnLine = " 撤回了一条消息";
var kCommunicationUnavailable = "communication-unavailable";

// --- the vault: pure functions of an explicit session key ---

function randomBytes(count) {
  return crypto.getRandomValues(new Uint8Array(count));
}

function zeroBytes(bytes) {
  if (bytes instanceof Uint8Array) bytes.fill(0);
}

// AES-GCM of `data` under the raw 32-byte `keyBytes`; `decrypt` opens instead of sealing.
function aesWithRawKey(keyBytes, iv, data, decrypt) {
  var use = decrypt ? "decrypt" : "encrypt";
  return crypto.subtle.importKey("raw", keyBytes, { name: "AES-GCM" }, false, [use]).then(function (key) {
    return crypto.subtle[use]({ name: "AES-GCM", iv: iv }, key, data);
  }).then(function (result) {
    return new Uint8Array(result);
  });
}

// A fresh session key: AES-GCM 256, usable to encrypt and decrypt, never exportable.
function createSessionKey() {
  return crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
}

// Seals `plain` under a fresh part key (kept as `liveKey`) wrapped under `sessionKey`; `meta` (an object) is
// sealed beside it with its own IV. The caller zeroes `plain`; the metadata bytes are zeroed here.
async function sealBytes(sessionKey, kind, plain, meta) {
  var part = { kind: kind, disposed: false };
  var liveKey = randomBytes(PART_KEY_BYTES);
  var metaBytes = null;
  try {
    part.iv = randomBytes(IV_BYTES);
    part.cipher = await aesWithRawKey(liveKey, part.iv, plain, false);
    if (meta !== undefined) {
      metaBytes = new TextEncoder().encode(JSON.stringify(meta));
      part.metaIv = randomBytes(IV_BYTES);
      part.metaCipher = await aesWithRawKey(liveKey, part.metaIv, metaBytes, false);
    }
    part.wrapIv = randomBytes(IV_BYTES);
    part.wrappedKey = new Uint8Array(
      await crypto.subtle.encrypt({ name: "AES-GCM", iv: part.wrapIv }, sessionKey, liveKey));
    part.liveKey = liveKey;
    return part;
  } catch (error) {
    zeroBytes(liveKey);
    dropPartCipher(part);
    throw error;
  } finally {
    zeroBytes(metaBytes);
  }
}

// The part key of `part`: its `liveKey`, else unwrapped with `sessionKey` and kept while the part is in use.
async function partKey(sessionKey, part) {
  if (part.liveKey instanceof Uint8Array) return part.liveKey;
  if (!(part.wrappedKey instanceof Uint8Array) || !sessionKey) throw new Error(kPartUnreadable);
  var key;
  try {
    var wrapping = { name: "AES-GCM", iv: part.wrapIv };
    key = new Uint8Array(await crypto.subtle.decrypt(wrapping, sessionKey, part.wrappedKey));
  } catch (error) {
    throw new Error(kPartUnreadable);
  }
  if (part.disposed || !(part.wrappedKey instanceof Uint8Array)) {
    zeroBytes(key);
    throw new Error(kPartUnreadable);
  }
  part.liveKey = key;
  return key;
}

// Opens `cipher` of `part` under its part key; the caller zeroes the answer.
async function openSealed(sessionKey, part, iv, cipher) {
  if (!part || part.disposed || !(cipher instanceof Uint8Array)) throw new Error(kPartUnreadable);
  var key = await partKey(sessionKey, part);
  try {
    return await aesWithRawKey(key, iv, cipher, true);
  } catch (error) {
    throw new Error(kPartUnreadable);
  }
}

// A text part of `text`, or null for the empty text.
async function sealTextPart(sessionKey, text) {
  var value = text === undefined || text === null ? "" : String(text);
  if (value === "") return null;
  var plain = new TextEncoder().encode(value);
  try {
    return await sealBytes(sessionKey, "text", plain);
  } finally {
    zeroBytes(plain);
  }
}

// The text of a text part ("" for none); the decrypted bytes are zeroed after decoding.
async function openTextPart(sessionKey, part) {
  if (part === null || part === undefined) return "";
  var plain = await openSealed(sessionKey, part, part.iv, part.cipher);
  try {
    return new TextDecoder().decode(plain);
  } finally {
    zeroBytes(plain);
  }
}

function fileTooLarge(name) {
  return new Error(String(name) + kFileTooLarge);
}

// A file part of `bytes` with `meta` ({name, type, size}); the caller zeroes `bytes`.
function sealFileBytes(sessionKey, bytes, meta) {
  if (bytes.length > MAX_FILE) return Promise.reject(fileTooLarge(meta.name));
  return sealBytes(sessionKey, "file", bytes, {
    name: String(meta.name === undefined || meta.name === null ? "" : meta.name),
    type: typeof meta.type === "string" && meta.type !== "" ? meta.type : kOctetStream,
    size: bytes.length
  });
}

// A file part of a File or Blob (`name`, `type`, bytes); refused above MAX_FILE before it is read.
async function sealFilePart(sessionKey, file) {
  var name = file && file.name !== undefined ? file.name : "";
  if (!file || typeof file.size !== "number" || file.size > MAX_FILE) throw fileTooLarge(name);
  var bytes = new Uint8Array(await file.arrayBuffer());
  try {
    return await sealFileBytes(sessionKey, bytes, { name: name, type: file.type });
  } finally {
    zeroBytes(bytes);
  }
}

function base64Bytes(text) {
  var binary = atob(String(text));
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A sticker part: a file part of the sticker's decoded `data` (its name and MIME) with its `sticker` fields.
async function sealStickerPart(sessionKey, sticker) {
  var bytes = base64Bytes(sticker.data);
  try {
    var part = await sealFileBytes(sessionKey, bytes, { name: sticker.name, type: sticker.mime });
    part.sticker = { width: sticker.width, height: sticker.height, mime: sticker.mime };
    return part;
  } finally {
    zeroBytes(bytes);
  }
}

// A part of an image the native side keeps (`source`: messageId, index, epoch); its bytes come on demand.
function makeLazyPart(source, meta) {
  var given = meta || {};
  var type = typeof given.type === "string" && given.type !== "" ? given.type
    : typeof given.mime === "string" && given.mime !== "" ? given.mime : kDefaultImageType;
  return {
    kind: "file",
    disposed: false,
    historyMedia: { messageId: source.messageId, index: source.index, epoch: source.epoch },
    mediaMeta: {
      name: typeof given.name === "string" && given.name !== "" ? given.name : kDefaultImageName,
      type: type,
      size: typeof given.size === "number" && isFinite(given.size) && given.size >= 0 ? given.size : 0,
      width: given.width,
      height: given.height
    }
  };
}

// {name, type, size} of a file part: a lazy part's `mediaMeta`, else its sealed metadata.
async function readFileMeta(sessionKey, part) {
  if (part && part.mediaMeta) {
    return { name: part.mediaMeta.name, type: part.mediaMeta.type, size: part.mediaMeta.size };
  }
  var plain = await openSealed(sessionKey, part, part && part.metaIv, part && part.metaCipher);
  try {
    var meta = JSON.parse(new TextDecoder().decode(plain));
    return { name: meta.name, type: meta.type, size: meta.size };
  } finally {
    zeroBytes(plain);
  }
}

// {bytes, name, type, size} of a file part, loading a lazy part first; the caller zeroes `bytes`.
async function openFilePart(sessionKey, part) {
  if (part && part.historyMedia && !(part.cipher instanceof Uint8Array)) await loadLazyPart(part);
  var meta = await readFileMeta(sessionKey, part);
  var bytes = await openSealed(sessionKey, part, part.iv, part.cipher);
  return { bytes: bytes, name: meta.name, type: meta.type, size: meta.size };
}

var SEALED_FIELDS = ["liveKey", "iv", "cipher", "metaIv", "metaCipher", "wrapIv", "wrappedKey"];

// Zeroes and forgets every sealed field of `part` (a lazy part can be loaded again).
function dropPartCipher(part) {
  if (!part) return;
  SEALED_FIELDS.forEach(function (field) {
    zeroBytes(part[field]);
    delete part[field];
  });
}

// Drops the sealed fields and the source of `part` for good.
function wipePart(part) {
  if (!part) return;
  dropPartCipher(part);
  part.disposed = true;
  delete part.historyMedia;
  delete part.mediaMeta;
  delete part.sticker;
}

// --- the session key and the page's wrappers ---

var sessionKey = null;

// Whether a room is open and usable: only then do records, receipts and offers count.
function vaultRoomOpen() {
  return roomSession.ready && roomSession.room !== null;
}

// The open room's retention: "room" keeps messages until deleted, anything else burns them once read.
function vaultRoomRetention() {
  return roomSession.room !== null && roomSession.room.retention === "room" ? "room" : "burn";
}

// A fresh session key for the room being entered; the previous one is dropped.
function installSessionKey() {
  sessionKey = null;
  var epoch = sessionEpoch;
  return createSessionKey().then(function (key) {
    if (epoch === sessionEpoch) sessionKey = key;
    return key;
  });
}

// The vault function `fn` of (session key, one argument) under the open room's current key.
function underSessionKey(fn) {
  return function (argument) {
    return fn(sessionKey, argument);
  };
}

var sealText = underSessionKey(sealTextPart);
var openText = underSessionKey(openTextPart);
var sealFile = underSessionKey(sealFilePart);
var sealSticker = underSessionKey(sealStickerPart);
var readPartMeta = underSessionKey(readFileMeta);
var openFile = underSessionKey(openFilePart);

// Loads the bytes of a lazy part and seals them into it. Callers at the same time share one load; the load
// counts only while nothing it started under has changed, else it fails with kImageHidden, leaving no
// bytes.
function loadLazyPart(part) {
  if (!part || part.disposed) return Promise.reject(new Error(kImageHidden));
  if (part.cipher instanceof Uint8Array) return Promise.resolve(part);
  if (part.loading) return part.loading;
  var source = part.historyMedia;
  var start = { session: sessionEpoch, display: displayEpoch, key: sessionKey };
  function current() {
    return !part.disposed && part.historyMedia === source && source !== undefined &&
      sessionEpoch === start.session && displayEpoch === start.display && sessionKey === start.key &&
      start.key !== null && vaultRoomOpen() && !isConcealed();
  }
  var load = (async function () {
    var bytes = null;
    var sealed = null;
    try {
      if (!current()) throw new Error(kImageHidden);
      var answer = await haldmereNative.getHistoryMedia(source.messageId, source.index);
      var data = answer && answer.data;
      if (data instanceof Uint8Array) bytes = data;
      if (!current()) throw new Error(kImageHidden);
      if (bytes === null) throw new Error(kPartUnreadable);
      var meta = part.mediaMeta || {};
      sealed = await sealFileBytes(start.key, bytes, {
        name: typeof answer.name === "string" && answer.name !== "" ? answer.name : meta.name,
        type: typeof answer.type === "string" && answer.type !== "" ? answer.type : meta.type
      });
      if (!current()) throw new Error(kImageHidden);
      SEALED_FIELDS.forEach(function (field) {
        if (sealed[field] !== undefined) part[field] = sealed[field];
      });
      sealed = null;
      return part;
    } finally {
      zeroBytes(bytes);
      if (sealed !== null) wipePart(sealed);
    }
  })();
  part.loading = load;
  var clear = function () {
    if (part.loading === load) delete part.loading;
  };
  load.then(clear, clear);
  return load;
}

// --- receipts: pure rules ---

function isCount(value) {
  return typeof value === "number" && Number.isInteger(value);
}

// Whether `receipt` carries a usable count pair: integer `read` and `total`, total ≥ 1, read within 0…total.
function receiptInRange(receipt) {
  return Boolean(receipt) && isCount(receipt.read) && isCount(receipt.total) && receipt.total >= 1 &&
    receipt.read >= 0 && receipt.read <= receipt.total;
}

function idList(value) {
  return Array.isArray(value) ? value.filter(function (id) {
    return typeof id === "string";
  }) : [];
}

function unionIds(a, b) {
  var out = idList(a);
  idList(b).forEach(function (id) {
    if (out.indexOf(id) < 0) out.push(id);
  });
  return out;
}

function attemptTime(value) {
  return typeof value === "number" && isFinite(value) ? value : null;
}

// The delivered count a receipt shows: its valid `delivered`, never below its `read`.
function deliveredCount(receipt) {
  var delivered = isCount(receipt.delivered) && receipt.delivered >= 0 && receipt.delivered <= receipt.total
    ? receipt.delivered : 0;
  return Math.max(receipt.read, delivered);
}

// `record` with `receipt` merged into its delivery fields, or `record` itself when the receipt does not
// apply.
function mergeReceipt(record, receipt) {
  if (!record || !receiptInRange(receipt)) return record;
  if (record.out !== true || receipt.total !== record.total) return record;
  if (receipt.read < (record.read || 0)) return record;
  var next = Object.assign({}, record);
  if (Array.isArray(receipt.recipientProfiles)) next.recipientProfiles = receipt.recipientProfiles.slice();
  next.readPeerIds = unionIds(record.readPeerIds, receipt.readPeerIds);
  next.deliveredPeerIds = unionIds(record.deliveredPeerIds, receipt.readPeerIds);
  next.deliveredPeerIds = unionIds(next.deliveredPeerIds, receipt.deliveredPeerIds);
  var mine = attemptTime(record.attemptStartedAt);
  var theirs = attemptTime(receipt.attemptStartedAt);
  if (mine === null || theirs === null || theirs >= mine) {
    next.failedRecipients = idList(receipt.failedRecipients);
    next.deliveryState = receipt.deliveryState === undefined ? null : receipt.deliveryState;
    next.failureReason = typeof receipt.failureReason === "string" ? receipt.failureReason : "";
    next.attemptStartedAt = receipt.attemptStartedAt === undefined ? null : receipt.attemptStartedAt;
  }
  next.queuedMedia = receipt.queuedMedia === true;
  var delivered = Math.max(isCount(record.delivered) ? record.delivered : 0, receipt.read);
  if (isCount(receipt.delivered) && receipt.delivered >= 0 && receipt.delivered <= receipt.total) {
    delivered = Math.max(delivered, receipt.delivered);
  }
  next.delivered = delivered;
  next.read = receipt.read;
  if (delivered >= next.total) next.deliveryState = "delivered";
  return next;
}

var PROGRESSED_STATES = ["queued", "failed", "delivered"];

// The buffered receipt of one id after `receipt` arrives: the later snapshot as the base, the larger counts
// and both peer lists, so an older snapshot never takes back an acknowledgement. Another `total` is ignored.
function mergeBufferedReceipt(buffered, receipt) {
  if (!buffered) return receipt;
  if (!receipt || receipt.total !== buffered.total) return buffered;
  var old = attemptTime(buffered.attemptStartedAt);
  var fresh = attemptTime(receipt.attemptStartedAt);
  var equal = old === fresh;
  var less = receipt.read < buffered.read || deliveredCount(receipt) < deliveredCount(buffered);
  var backToSending = receipt.deliveryState === "sending" &&
    PROGRESSED_STATES.indexOf(buffered.deliveryState) >= 0;
  var keepOld = (old !== null && fresh !== null && old > fresh) || (equal && (less || backToSending));
  var base = keepOld ? buffered : receipt;
  var other = keepOld ? receipt : buffered;
  return Object.assign({}, base, {
    read: Math.max(buffered.read, receipt.read),
    delivered: Math.max(deliveredCount(buffered), deliveredCount(receipt)),
    readPeerIds: unionIds(base.readPeerIds, other.readPeerIds),
    deliveredPeerIds: unionIds(base.deliveredPeerIds, other.deliveredPeerIds)
  });
}

function recordCounts(record) {
  var total = isCount(record.total) ? record.total : 0;
  var read = isCount(record.read) ? record.read : 0;
  var delivered = Math.max(read, isCount(record.delivered) ? record.delivered : 0);
  return { total: total, read: read, delivered: delivered };
}

function confirmedFailure(record) {
  return record.deliveryState === "failed" && record.failureReason === kCommunicationUnavailable;
}

// The status line of an own message.
function receiptStatusText(record) {
  var c = recordCounts(record);
  if (c.total > 0 && c.read === c.total) return "全部已读";
  if (c.total > 0 && c.delivered >= c.total) {
    return c.total === 1 ? "对方已收到 · 还未读" : "全部收到 · " + c.read + " 人已读";
  }
  if (confirmedFailure(record)) return "发送失败 · 点击感叹号重发";
  if (c.delivered > 0) return c.delivered + "/" + c.total + "人已收到 · " + c.read + "人已读";
  return "等待送达";
}

// What the receipt button of an own message shows: {state, text, label, quiet, failed, busy}.
function receiptButtonState(record, troubleConfirmed) {
  var c = recordCounts(record);
  var failed = confirmedFailure(record);
  var state;
  var text;
  if (c.total > 0 && c.read === c.total) {
    state = "read";
    text = "✓✓";
  } else if (c.total > 0 && c.delivered >= c.total) {
    state = "delivered";
    text = "✓";
  } else if (failed) {
    state = "failed";
    text = "!";
  } else if (c.delivered > 0) {
    state = "partial";
    text = c.delivered + "/" + c.total + "人已收到";
  } else if (record.deliveryState === "sending") {
    state = "sending";
    text = troubleConfirmed ? "" : "⋯";
  } else {
    state = "pending";
    text = "⋯";
  }
  var retryable = record.deliveryState === "failed";
  var label = receiptStatusText(record) + kDetailsSuffix;
  if (retryable) label = failed ? kRetryFailedLabel : kRetryLabel;
  return {
    state: state,
    text: text,
    label: label,
    quiet: (state === "sending" || state === "pending") && !troubleConfirmed,
    failed: failed,
    busy: state === "sending" && Boolean(troubleConfirmed)
  };
}

// --- destruction: the deadline rule ---

// The deadline of a destruction offer: {expiresAt (wall clock), expiresMonotonic, remaining (ms)}. The
// offer's finite positive `expiresAt`, never more than DESTROY_SECONDS ahead, never later than a known
// deadline; the monotonic twin keeps a wall clock moved back from delaying it.
function destroyDeadline(known, offer, wallNow, monoNow) {
  var cap = wallNow + DESTROY_SECONDS * 1000;
  var given = offer ? offer.expiresAt : undefined;
  var offered = typeof given === "number" && isFinite(given) && given > 0 ? given : cap;
  var expiry = Math.min(offered, cap);
  if (known && typeof known.expiresAt === "number" && isFinite(known.expiresAt)) {
    expiry = Math.min(expiry, known.expiresAt);
  }
  var monotonic = monoNow + Math.max(0, expiry - wallNow);
  if (known && typeof known.expiresMonotonic === "number" && isFinite(known.expiresMonotonic)) {
    monotonic = Math.min(monotonic, known.expiresMonotonic);
  }
  return {
    expiresAt: expiry,
    expiresMonotonic: monotonic,
    remaining: Math.max(0, Math.min(expiry - wallNow, monotonic - monoNow))
  };
}

// The countdown text of `remainingMs`: whole seconds rounded up.
function destroyCountdownText(remainingMs) {
  return Math.ceil(Math.max(0, remainingMs) / 1000) + kDestroySuffix;
}

// --- records ---

var heldRecords = new Map(); // id -> record, drawn rows of the open room
// Records whose destruction countdown runs: the only ones the due check looks at, so drawing a row does not
// walk every held row (a restored history page drew its rows in time growing with the square of its size).
// A record that has left the held map is dropped at the next check.
var countingRecords = new Set();
var bufferedReceipts = new Map(); // id -> receipt of a record not drawn yet
var bufferedOffers = new Map(); // id -> deadline of a record not drawn yet
var receivingIds = new Set(); // ids whose record is being sealed
var expiredIds = new Set(); // destroyed, withdrawn or expired ids: never shown again
var announcedWithdrawals = new Set();
var receiptDialogId = null; // the message the receipt dialog shows
var receiptDialogTab = "unread";

function countOr(value, fallback) {
  return isCount(value) ? value : fallback;
}

// Wipes every part a record holds.
function wipeRecordParts(record) {
  [record.textPart, record.quotePart, record.mentionsPart, record.stickerPart].forEach(wipePart);
  (record.files || []).forEach(wipePart);
}

function sealedJson(key, value) {
  if (value === undefined || value === null) return Promise.resolve(null);
  return sealTextPart(key, JSON.stringify(value));
}

// A sealed record of a message view (Part of the history, an answer or an event): text, quote, mentions and
// images sealed; images the native side keeps stay lazy. Null when the id is expired or the session changed.
async function recordFromView(view) {
  if (!view || typeof view !== "object") return null;
  var id = typeof view.messageId === "string" ? view.messageId : typeof view.id === "string" ? view.id : null;
  if (id === null || expiredIds.has(id) || sessionKey === null) return null;
  var epoch = sessionEpoch;
  var key = sessionKey;
  var own = view.out === true;
  var receipt = view.receipt && typeof view.receipt === "object" ? view.receipt : null;
  var givenTotal = receipt && isCount(receipt.total) && receipt.total > 0 ? receipt.total : 0;
  if (givenTotal === 0) givenTotal = otherMemberCount();
  var record = {
    id: id,
    out: own,
    from: typeof view.from === "string" ? view.from : null,
    profile: view.profile && typeof view.profile === "object" ? view.profile : null,
    sentAt: view.sentAt,
    arrivalOrder: view.arrivalOrder,
    textPart: null,
    files: [],
    stickerPart: null,
    quotePart: null,
    mentionsPart: null,
    quoteRef: view.quote && typeof view.quote.messageId === "string" ? view.quote.messageId : null,
    quoteWithdrawn: Boolean(view.quote && view.quote.withdrawn === true),
    total: own ? givenTotal : 1,
    read: own ? countOr(receipt && receipt.read, 0) : view.read === true ? 1 : 0,
    delivered: own ? countOr(receipt && receipt.delivered, 0) : 1,
    readPeerIds: idList(receipt && receipt.readPeerIds),
    deliveredPeerIds: idList(receipt && receipt.deliveredPeerIds),
    failedRecipients: idList(receipt && receipt.failedRecipients),
    recipientProfiles: Array.isArray(view.recipientProfiles) ? view.recipientProfiles.slice() : [],
    queuedMedia: Boolean(receipt && receipt.queuedMedia === true),
    deliveryState: receipt ? receipt.deliveryState : view.deliveryState,
    failureReason: receipt && typeof receipt.failureReason === "string" ? receipt.failureReason : "",
    attemptStartedAt: receipt ? receipt.attemptStartedAt : view.attemptStartedAt,
    readAcked: view.readAcked === true || (!own && view.read === true),
    readAccepted: own,
    remaining: DESTROY_SECONDS,
    destroyStarted: false,
    expiresAt: 0,
    expiresMonotonic: 0,
    offeredExpiry: typeof view.expiresAt === "number" ? view.expiresAt : null,
    countdown: null,
    statusElement: null,
    receiptButton: null,
    quoteElement: null,
    quoteThumbnails: [],
    mediaUrls: [],
    retrying: false
  };
  receivingIds.add(id);
  try {
    record.textPart = await sealTextPart(key, view.text);
    if (view.quote) record.quotePart = await sealedJson(key, view.quote);
    if (Array.isArray(view.mentions) && view.mentions.length > 0) {
      record.mentionsPart = await sealedJson(key, view.mentions);
    }
    var attachments = Array.isArray(view.attachments) ? view.attachments : [];
    for (var i = 0; i < attachments.length; i++) {
      var image = attachments[i] || {};
      if (typeof image.data === "string") {
        var bytes = base64Bytes(image.data);
        try {
          var meta = { name: image.name, type: image.type || image.mime };
          record.files.push(await sealFileBytes(key, bytes, meta));
        } finally {
          zeroBytes(bytes);
        }
      } else {
        record.files.push(makeLazyPart({ messageId: id, index: i, epoch: epoch }, image));
      }
    }
    if (view.sticker && typeof view.sticker === "object") {
      var sticker = view.sticker;
      if (typeof sticker.data === "string") {
        record.stickerPart = await sealStickerPart(key, sticker);
      } else {
        record.stickerPart = makeLazyPart({ messageId: id, index: -1, epoch: epoch }, sticker);
        record.stickerPart.sticker = { width: sticker.width, height: sticker.height, mime: sticker.mime };
      }
    }
  } catch (error) {
    wipeRecordParts(record);
    if (epoch !== sessionEpoch) return null;
    throw error;
  } finally {
    receivingIds.delete(id);
  }
  if (epoch !== sessionEpoch || sessionKey !== key || expiredIds.has(id)) {
    wipeRecordParts(record);
    return null;
  }
  return record;
}

// Whether message `id` is held (drawn in the open room).
function messageHeld(id) {
  return heldRecords.has(id);
}

// Takes a drawn record into the held map, gives an own message its receipt elements and applies what arrived
// for it before it was drawn. False when it must not be shown (expired meanwhile).
function recordRendered(record) {
  if (!record) return false;
  destroyDueRecords();
  if (expiredIds.has(record.id) || !vaultRoomOpen()) {
    wipeRecordParts(record);
    return false;
  }
  heldRecords.set(record.id, record);
  if (record.destroyStarted) countingRecords.add(record);
  if (record.out && record.receiptButton === null) makeReceiptElements(record);
  var receipt = bufferedReceipts.get(record.id);
  bufferedReceipts.delete(record.id);
  if (receipt) applyReceipt(receipt);
  var offer = bufferedOffers.get(record.id);
  bufferedOffers.delete(record.id);
  if (offer) startCountdown(record, offer, offer);
  if (record.offeredExpiry !== null) {
    applyDestroyOffer({ messageId: record.id, expiresAt: record.offeredExpiry });
  }
  if (record.out) paintReceipt(record);
  destroyDueRecords();
  return heldRecords.get(record.id) === record;
}

// Forgets every record of the session: parts wiped, rows removed, every buffer emptied, the key dropped.
function wipeAllRecords() {
  closeReceiptDialog();
  heldRecords.forEach(function (record, id) {
    wipeRecordParts(record);
    releaseRecordMedia(record);
    removeMessageRow(id);
  });
  heldRecords.clear();
  countingRecords.clear();
  bufferedReceipts.clear();
  bufferedOffers.clear();
  receivingIds.clear();
  expiredIds.clear();
  announcedWithdrawals.clear();
  sessionKey = null;
}

// --- receipts on the page ---

var DELIVERY_FIELDS = ["recipientProfiles", "readPeerIds", "deliveredPeerIds", "failedRecipients",
  "deliveryState", "failureReason", "attemptStartedAt", "queuedMedia", "delivered", "read"];

function bufferReceipt(receipt) {
  var id = receipt.messageId;
  var buffered = bufferedReceipts.get(id);
  if (!buffered && bufferedReceipts.size >= BUFFER_LIMIT) return;
  bufferedReceipts.set(id, mergeBufferedReceipt(buffered, receipt));
}

// Applies a receipt (event, send or retry answer, stored history); buffers it while its record is not drawn.
function applyReceipt(receipt) {
  if (!vaultRoomOpen() || !receipt || typeof receipt.messageId !== "string") return false;
  if (expiredIds.has(receipt.messageId) || !receiptInRange(receipt)) return false;
  var record = heldRecords.get(receipt.messageId);
  if (!record || record.receiptButton === null) {
    bufferReceipt(receipt);
    return false;
  }
  var merged = mergeReceipt(record, receipt);
  if (merged === record) return false;
  DELIVERY_FIELDS.forEach(function (field) {
    record[field] = merged[field];
  });
  paintReceipt(record);
  if (receiptDialogId === record.id) paintReceiptDialog();
  return true;
}

function makeReceiptElements(record) {
  var status = document.createElement("span");
  status.className = "receiptStatus";
  status.title = kReceiptTooltip;
  var button = document.createElement("button");
  button.type = "button";
  button.className = "receiptButton";
  button.textContent = "◷";
  button.setAttribute("aria-label", kReceiptButtonLabel);
  button.title = kReceiptButtonLabel;
  button.addEventListener("click", function () {
    if (record.deliveryState === "failed") retryRecord(record);
    else openReceiptDialog(record);
  });
  record.statusElement = status;
  record.receiptButton = button;
}

// Repaints the status line and the button of an own record in place.
function paintReceipt(record) {
  if (!record.out || record.receiptButton === null) return;
  var trouble = Boolean(connectionTroubleConfirmed());
  var shown = receiptButtonState(record, trouble);
  var status = record.statusElement;
  status.textContent = receiptStatusText(record);
  status.classList.toggle("sendFailed", shown.failed);
  var button = record.receiptButton;
  button.textContent = shown.text;
  button.dataset.state = shown.state;
  button.title = shown.label;
  button.setAttribute("aria-label", shown.label);
  button.classList.toggle("isQuiet", shown.quiet);
  if (shown.busy) button.setAttribute("aria-busy", "true");
  else button.removeAttribute("aria-busy");
  button.disabled = record.retrying;
}

// Repaints every record still being sent: the connection status calls it when its confirmed trouble changes.
function repaintSendingReceipts() {
  heldRecords.forEach(function (record) {
    if (record.out && record.deliveryState === "sending") paintReceipt(record);
  });
}

// Retries an own message that failed; one retry of a message at a time, only in an open unconcealed room.
function retryRecord(record) {
  if (record.retrying || !vaultRoomOpen() || isConcealed() || heldRecords.get(record.id) !== record) {
    return Promise.resolve(false);
  }
  var epoch = sessionEpoch;
  record.retrying = true;
  paintReceipt(record);
  return Promise.resolve().then(function () {
    return haldmereNative.retryMessage(record.id);
  }).then(function (answer) {
    if (epoch === sessionEpoch && answer && answer.receipt) applyReceipt(answer.receipt);
    return true;
  }, function (error) {
    if (epoch === sessionEpoch) showToast(cleanError(error, kRetryNotStarted));
    return false;
  }).then(function (done) {
    record.retrying = false;
    if (heldRecords.get(record.id) === record) paintReceipt(record);
    return done;
  });
}

// --- the receipt dialog ---

function receiptMemberName(profile) {
  var id = String(profile.peerId);
  var known = memberName(id);
  if (typeof known === "string" && known !== "") return known;
  if (typeof profile.alias === "string" && profile.alias !== "") return profile.alias;
  return "Anonymous " + id.slice(0, 4);
}

function receiptMemberState(record, peerId) {
  if (record.readPeerIds.indexOf(peerId) >= 0) return "已读";
  if (record.deliveredPeerIds.indexOf(peerId) >= 0) return "已收到 · 还未读";
  var failed = confirmedFailure(record) && record.failedRecipients.indexOf(peerId) >= 0;
  if (failed) return "发送失败 · 可重发";
  return "等待送达";
}

function openReceiptDialog(record) {
  if (!record.out || !vaultRoomOpen() || isConcealed() || heldRecords.get(record.id) !== record) return;
  receiptDialogId = record.id;
  receiptDialogTab = "unread";
  paintReceiptDialog();
  byId("receiptOverlay").classList.add("show");
}

function closeReceiptDialog() {
  receiptDialogId = null;
  var overlay = byId("receiptOverlay");
  if (overlay) overlay.classList.remove("show");
}

function paintReceiptDialog() {
  var record = receiptDialogId === null ? null : heldRecords.get(receiptDialogId);
  if (!record) {
    closeReceiptDialog();
    return;
  }
  var profiles = record.recipientProfiles.filter(function (profile) {
    return profile && typeof profile.peerId === "string";
  });
  var read = profiles.filter(function (profile) {
    return record.readPeerIds.indexOf(profile.peerId) >= 0;
  });
  var unread = profiles.filter(function (profile) {
    return record.readPeerIds.indexOf(profile.peerId) < 0;
  });
  var unreadTab = byId("unreadTab");
  var readTab = byId("readTab");
  unreadTab.textContent = "未读 " + unread.length;
  readTab.textContent = "已读 " + read.length;
  unreadTab.classList.toggle("active", receiptDialogTab === "unread");
  readTab.classList.toggle("active", receiptDialogTab === "read");
  unreadTab.setAttribute("aria-selected", String(receiptDialogTab === "unread"));
  readTab.setAttribute("aria-selected", String(receiptDialogTab === "read"));
  var list = byId("receiptMembers");
  list.replaceChildren();
  var shown = receiptDialogTab === "read" ? read : unread;
  if (shown.length === 0) {
    var empty = document.createElement("li");
    empty.className = "receiptEmpty";
    empty.textContent = receiptDialogTab === "read" ? "还没有成员阅读" : "所有接收成员均已读";
    list.appendChild(empty);
    return;
  }
  shown.forEach(function (profile) {
    var name = receiptMemberName(profile);
    var item = document.createElement("li");
    var avatar = document.createElement("span");
    avatar.className = "receiptAvatar";
    avatar.setAttribute("aria-hidden", "true");
    avatar.textContent = Array.from(name)[0] || "•";
    var label = document.createElement("span");
    label.className = "receiptName";
    label.textContent = name;
    var state = document.createElement("span");
    state.className = "receiptState";
    state.textContent = receiptMemberState(record, profile.peerId);
    item.append(avatar, label, state);
    list.appendChild(item);
  });
}

// --- destruction ---

function remainingMs(record) {
  return Math.max(0, Math.min(record.expiresAt - Date.now(), record.expiresMonotonic - performance.now()));
}

function paintCountdown(record) {
  if (record.countdown === null) return;
  var left = remainingMs(record);
  record.remaining = Math.ceil(left / 1000);
  record.countdown.textContent = destroyCountdownText(left);
}

// Starts or brings forward the countdown of a held record; `known` is a deadline kept while it was not held.
function startCountdown(record, offer, known) {
  var before = known;
  if (record.destroyStarted) {
    before = { expiresAt: record.expiresAt, expiresMonotonic: record.expiresMonotonic };
  }
  var deadline = destroyDeadline(before || null, offer, Date.now(), performance.now());
  record.expiresAt = deadline.expiresAt;
  record.expiresMonotonic = deadline.expiresMonotonic;
  if (record.out) {
    record.read = record.total;
    record.delivered = record.total;
    record.readPeerIds = unionIds(record.readPeerIds, record.recipientProfiles.map(function (p) {
      return p && p.peerId;
    }));
  }
  if (!record.destroyStarted) {
    record.destroyStarted = true;
    countingRecords.add(record);
    var countdown = document.createElement("span");
    countdown.className = "destroyCountdown";
    record.countdown = countdown;
    if (!record.out) {
      var status = document.createElement("span");
      status.className = "readStatus";
      status.textContent = "已读";
      record.statusElement = status;
    }
  }
  paintCountdown(record);
  if (record.out) paintReceipt(record);
  if (receiptDialogId === record.id) paintReceiptDialog();
}

// A destruction offer (event or stored history); rooms kept until deleted take none.
function applyDestroyOffer(offer) {
  if (!vaultRoomOpen() || vaultRoomRetention() === "room") return;
  if (!offer || typeof offer.messageId !== "string" || expiredIds.has(offer.messageId)) return;
  var id = offer.messageId;
  var record = heldRecords.get(id);
  if (record) {
    startCountdown(record, offer, null);
    destroyDueRecords();
    return;
  }
  var known = bufferedOffers.get(id);
  var deadline = destroyDeadline(known || null, offer, Date.now(), performance.now());
  if (deadline.remaining <= 0) {
    expireId(id);
    return;
  }
  if (known || bufferedOffers.size < BUFFER_LIMIT) bufferedOffers.set(id, deadline);
}

function expireId(id) {
  expiredIds.add(id);
  bufferedReceipts.delete(id);
  bufferedOffers.delete(id);
}

// Destroys every held record whose countdown has run out and expires the ids of due buffered offers.
function destroyDueRecords() {
  var wall = Date.now();
  var mono = performance.now();
  bufferedOffers.forEach(function (deadline, id) {
    if (Math.min(deadline.expiresAt - wall, deadline.expiresMonotonic - mono) <= 0) expireId(id);
  });
  var due = [];
  countingRecords.forEach(function (record) {
    if (heldRecords.get(record.id) !== record || !record.destroyStarted) countingRecords.delete(record);
    else if (remainingMs(record) <= 0) due.push(record);
    else paintCountdown(record);
  });
  // In list order, as the rows stand.
  due.sort(function (a, b) {
    return ordersBefore(a, b) ? -1 : ordersBefore(b, a) ? 1 : 0;
  });
  due.forEach(function (record) {
    destroyRecord(record.id);
  });
}

function releaseRecordMedia(record) {
  (record.mediaUrls || []).forEach(function (url) {
    URL.revokeObjectURL(url);
  });
  record.mediaUrls = [];
}

// Releases the quoted thumbnails of records quoting `id`.
function releaseQuotedThumbnails(id) {
  heldRecords.forEach(function (record) {
    if (record.quoteRef !== id) return;
    (record.quoteThumbnails || []).forEach(function (image) {
      var source = image.getAttribute("src");
      if (source && source.indexOf("blob:") === 0) URL.revokeObjectURL(source);
      image.removeAttribute("src");
      image.alt = kQuoteImageGone;
    });
  });
}

// Closes the image viewer, message menu, sticker menu and receipt dialog when they show message `id`.
function closeSurfacesOf(id) {
  var surfaces = [byId("imageViewer"), byId("messageMenu")];
  surfaces = surfaces.concat(Array.from(document.querySelectorAll(".stickerMenu")));
  surfaces.forEach(function (element) {
    if (element && element.dataset.messageId === id) {
      element.hidden = true;
      delete element.dataset.messageId;
    }
  });
  if (receiptDialogId === id) closeReceiptDialog();
}

// Destroys message `id`: its surfaces closed, parts wiped, row removed and the native side told.
function destroyRecord(id) {
  closeSurfacesOf(id);
  releaseQuotedThumbnails(id);
  var record = heldRecords.get(id);
  if (!record) {
    expireId(id);
    return false;
  }
  wipePart(record.quotePart);
  wipePart(record.mentionsPart);
  expireId(id);
  heldRecords.delete(id);
  releaseRecordMedia(record);
  wipeRecordParts(record);
  [record.countdown, record.statusElement, record.receiptButton].forEach(function (element) {
    if (element) element.replaceChildren();
  });
  removeMessageRow(id);
  renderEmptyRoom();
  Promise.resolve().then(function () {
    return haldmereNative.ackDestroy(id);
  }).catch(function () {});
  return true;
}

// "room-message-expired": destroys a held record, or keeps the id from ever being shown.
function applyMessageExpired(event) {
  if (!vaultRoomOpen() || !event || typeof event.messageId !== "string") return;
  destroyRecord(event.messageId);
}

// A withdrawal (own, event or stored history): once per id with a room open, the record destroyed, quotes of
// it replaced and one system line naming who withdrew it.
function applyWithdrawal(event, own) {
  if (!event || typeof event.messageId !== "string") return false;
  var id = event.messageId;
  releaseQuotedThumbnails(id);
  if (!vaultRoomOpen() || announcedWithdrawals.has(id)) return false;
  announcedWithdrawals.add(id);
  var record = heldRecords.get(id);
  expiredIds.add(id);
  cancelReplyTo(id);
  var actor = typeof event.from === "string" && event.from !== "" ? event.from
    : record && record.from !== null ? record.from
      : record && record.profile && typeof record.profile.peerId === "string" ? record.profile.peerId : null;
  var ownWithdrawal = actor === null && (own || Boolean(record && record.out));
  var name = memberName(ownWithdrawal ? ownMemberId() : actor);
  if (typeof name !== "string" || name === "") name = actor === null ? "你" : "Anonymous " + actor.slice(0, 4);
  destroyRecord(id);
  heldRecords.forEach(function (quoting) {
    if (quoting.quoteRef !== id) return;
    quoting.quoteWithdrawn = true;
    wipePart(quoting.quotePart);
    quoting.quotePart = null;
    if (quoting.quoteElement) quoting.quoteElement.textContent = kQuoteWithdrawn;
  });
  appendSystemLine(name + kWithdrawnLine);
  return true;
}

function wireMessageRecords() {
  onTick(destroyDueRecords);
  window.addEventListener("focus", destroyDueRecords);
  document.addEventListener("visibilitychange", destroyDueRecords);
  byId("closeReceiptBtn").addEventListener("click", closeReceiptDialog);
  byId("receiptOverlay").addEventListener("keydown", function (event) {
    if (event.key === "Escape") closeReceiptDialog();
  });
  byId("unreadTab").addEventListener("click", function () {
    receiptDialogTab = "unread";
    paintReceiptDialog();
  });
  byId("readTab").addEventListener("click", function () {
    receiptDialogTab = "read";
    paintReceiptDialog();
  });
  haldmereNative.onReceipt(applyReceipt);
  haldmereNative.onDestroyOffer(applyDestroyOffer);
  haldmereNative.onMessageExpired(applyMessageExpired);
  haldmereNative.onMessageWithdrawn(function (event) {
    applyWithdrawal(event, false);
  });
}

// ---------------------------------------------------------------------------------------------------------
// Connection status and help
// ---------------------------------------------------------------------------------------------------------

var SEARCH_WINDOW_MS = 5000;
var OUTAGE_LIMIT_MS = 60000;
var OUTAGE_ATTEMPTS = 3;
var COPY_RESET_MS = 2500;
var ERROR_CODE = /^[A-Z0-9_]{1,40}$/;

var kStatusNoRoom = "未连接";
var kCopyIdle = "复制诊断信息";
var kCopyDone = "已复制";
var kCopyFailed = "复制失败，请重试";
var kDiagnosticsFailed = "暂时无法打开诊断窗口";
var kRediscoveryFailed = "连接未成功，请稍后再次尝试";
var kNearbyOpened = "附近加入已开放 60 秒，请让对方现在加入";
var kNearbyFailed = "附近发现未能开放，请点击连接状态查看";
var kSummaryNoRoom = "加入房间后查看连接状态。";
var kPausedDetail = "发现窗口已结束。请房间内成员点击“允许附近加入”，你也点击重新发现；双方保持窗口打开。";

var ROUTE_LABELS = {
  offline: "附近连接 · 消息不经服务器",
  lan: "内网连接 · 消息不经服务器",
  internet: "服务器中转 · 端到端加密"
};
var ROUTE_NAMES = { internet: "加密中转", lan: "局域网", offline: "附近连接" };
var CONNECTION_LABELS = {
  internet: ["公网服务", "服务连接", "房间成员"],
  auto: ["当前路径", "公网连接", "同房间回应"],
  offline: ["附近连接", "成员发现", "同房间回应"],
  lan: ["本机局域网", "成员发现", "同房间回应"]
};
var CONNECTION_HELP = {
  internet: [
    "两边在当前 Mac App 中使用同一个完整 Room Code。",
    "双方都需要互联网；无需位于同一 Wi-Fi。",
    "内置服务会自动尝试备用入口。请双方打开可截图诊断，核对邀请指纹和实际连接状态。"
  ],
  auto: [
    "双方需使用同一个完整的新 Code，房间标识应完全一致。",
    "切换创建模式需要生成新 Code；已有离线房间不会自动变成公网房间。",
    "检查对方也已进入聊天页，而不是只停在创建或输入 Code 的页面。",
    "VPN 或公司网络可能限制设备直连；公网通道也需双方都连接成功。"
  ],
  offline: [
    "两边进入 Mac App 聊天页，核对房间标识一致。",
    "复制 Code 或打开邀请时，会自动开放附近加入 60 秒；如果已超时，请房间内成员再次邀请。",
    "保持 Wi-Fi 开启，让两台 Mac 靠近；聊天流量走本地，使用状态核对仍需联网。",
    "发现最多开放 60 秒；已开始的连接尝试可在自己的超时期限内完成。",
    "加人时点击“允许附近加入”，已连接成员会同步开放 60 秒。",
    "附近模式不通过其他设备中继；实际是否脱离路由器，仍需双机断开 Wi-Fi 网络验证。"
  ],
  lan: [
    "两边需要在 Mac App 中加入同一个完整的 Room Code。",
    "使用 VPN 时，检查 VPN 是否允许访问局域网。",
    "系统设置 → 网络 → 防火墙 → 选项，允许 Ro Kalmet 传入连接。",
    "公司 Wi-Fi 可能限制设备之间通信；需要网络管理员允许。"
  ]
};

// --- pure rules (also run as tables under node) ---

function connectionObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function connectionNumber(value) {
  return typeof value === "number" && isFinite(value) ? value : 0;
}

// The mode the status rules read: a room without one is a `lan` room.
function statusMode(s) {
  var mode = connectionObject(s).mode;
  return mode === "auto" || mode === "internet" || mode === "offline" ? mode : "lan";
}

// The path of `key` ("offline", "lan", "internet") in a discovery state, or null.
function discoveryPath(discovery, key) {
  var transports = connectionObject(connectionObject(discovery).transports);
  var path = transports[key];
  return path !== null && typeof path === "object" && !Array.isArray(path) ? path : null;
}

// The error code of an error value ({code} or nothing), "" without one.
function errorCodeOf(error) {
  var code = connectionObject(error).code;
  return typeof code === "string" ? code : "";
}

function hasError(value) {
  return value !== undefined && value !== null && value !== "" && value !== false;
}

function routeKinds(discovery) {
  var routes = Array.isArray(connectionObject(discovery).routes) ? discovery.routes : [];
  var kinds = [];
  routes.forEach(function (entry) {
    var route = connectionObject(entry).route;
    if ((route === "offline" || route === "lan" || route === "internet") && kinds.indexOf(route) < 0) {
      kinds.push(route);
    }
  });
  return kinds;
}

function pathConnected(discovery) {
  var d = connectionObject(discovery);
  return d.connected === true || d.relayConnected === true || d.status === "connected";
}

// How the open room is connected: {kind, detail}. `s` = {room, mode, online (counting oneself),
// transportCount, discovery, networkError, searchStartedAt, now, serviceRecovering}; the first rule that
// matches wins.
function roomStatusSummary(s) {
  var given = connectionObject(s);
  var d = connectionObject(given.discovery);
  var status = d.status;
  var mode = statusMode(given);
  var online = Math.max(1, connectionNumber(given.online));
  var transports = connectionNumber(given.transportCount);
  var kinds = routeKinds(d);
  var networkError = given.networkError === true;
  function summary(kind, detail) {
    return { kind: kind, detail: detail };
  }
  if (given.serviceRecovering === true) {
    if (given.room && online > 1 && (kinds.indexOf("lan") >= 0 || kinds.indexOf("offline") >= 0)) {
      return summary("direct", "本地连接正常 · 公网在后台恢复");
    }
    return summary("recovering", "正在重连，未发送成功的消息可稍后重发");
  }
  if (status === "offline-history") return summary("searching", "本机历史 · 正在恢复连接…");
  if (mode === "auto") {
    if (kinds.length > 0 && online > 1) {
      if (kinds.length > 1) return summary("direct", "混合路径 · 点击查看");
      if (kinds[0] === "internet") return summary("direct", "加密中转 · 服务端无法读取正文");
      return summary("direct", "当前使用本地连接");
    }
    if (transports > 0) return summary("handshake", "已发现成员 · 正在建立安全连接…");
    if (d.relayConnected === true) return summary("alone", "公网已连接 · 等待同房间成员");
    var internet = discoveryPath(d, "internet");
    if (internet !== null && (internet.status === "recovering" || internet.status === "reconnecting") &&
        (connectionNumber(internet.outageMs) < OUTAGE_LIMIT_MS ||
         connectionNumber(internet.failedAttempts) < OUTAGE_ATTEMPTS)) {
      return summary("recovering", "连接正在恢复 · 待送达消息会自动补发");
    }
    if (internet !== null && (hasError(internet.lastError) || internet.status === "error")) {
      return summary("error", "公网连接失败 · 点击查看与重试");
    }
    if (status === "degraded") return summary("error", "可用连接受限 · 点击查看");
    return summary("searching", "正在寻找附近成员并连接公网…");
  }
  if (mode === "internet") {
    if (status === "expired") return summary("error", "Relay · 房间已失效");
    if (status === "recovering" || status === "reconnecting") {
      if (connectionNumber(d.outageMs) >= OUTAGE_LIMIT_MS && connectionNumber(d.failedAttempts) >= OUTAGE_ATTEMPTS) {
        return summary("error", "服务暂不可用 · 未送达消息已保留，恢复后自动补发");
      }
      return summary("recovering", "连接正在恢复 · 待送达消息会自动补发");
    }
    if (status === "blocked") return summary("error", "Relay · 公网连接失败，查看详情");
    if (status === "connecting") return summary("searching", "Relay · 正在连接公网房间…");
    if (networkError) return summary("error", "Relay · 连接出现问题，查看详情");
    if (online > 1) return summary("direct", "加密中转 · " + online + " 人");
    if (transports > 0) return summary("handshake", "Relay · 正在建立安全连接…");
    if (pathConnected(d)) return summary("alone", "Relay · 公网已连接 · 仅你");
    return summary("searching", "Relay · 等待公网连接…");
  }
  var nearby = mode === "offline";
  if (nearby) {
    if (online <= 1 && transports === 0 && d.discoveryOpen === true) {
      var left = Math.max(0, Math.ceil((connectionNumber(d.discoveryUntil) - connectionNumber(given.now)) / 1000));
      return summary("searching", "正在寻找附近成员 · " + left + "s");
    }
    if (status === "paused") return summary("alone", "等待成员开放附近加入 · 点击查看");
  }
  var prefix = nearby ? "Nearby · " : "";
  if (online > 1) {
    return summary("direct", (nearby ? "附近连接 · 消息未经过服务端" : "本地网络 · 未经过Ro Kalmet服务端") + " · " +
      online + " 人");
  }
  if (transports > 0) return summary("handshake", prefix + "正在建立安全连接…");
  if (!nearby && status === "no-interface") return summary("error", "未找到可用的局域网连接");
  if (status === "blocked") return summary("error", (nearby ? "Nearby · 附近" : "网络") + "发现受阻 · 查看详情");
  if (connectionNumber(d.pendingConnections) > 0 || status === "connecting") {
    return summary("handshake", prefix + "已发现成员 · 正在连接…");
  }
  if (status === "degraded") return summary("error", (nearby ? "Nearby · 附近" : "网络") + "发现受限 · 查看详情");
  if (networkError) return summary("error", "连接出现问题 · 查看详情");
  var started = given.searchStartedAt;
  if (typeof started === "number" && connectionNumber(given.now) - started < SEARCH_WINDOW_MS) {
    return summary("searching", nearby ? "Nearby · 正在发现附近 Mac…" : "正在发现同 Room 成员…");
  }
  return summary("alone", nearby ? "Nearby · 仅你 · 未发现附近成员" : "仅你 · 未发现同网成员");
}

// The label of the route the open room uses now.
function activeRouteLabel(s) {
  var given = connectionObject(s);
  if (connectionNumber(given.online) < 2) return "等待成员连接";
  var mode = statusMode(given);
  if (mode !== "auto") return ROUTE_LABELS[mode] || "正在确认路径";
  var kinds = routeKinds(given.discovery);
  if (kinds.length > 1) return "多种连接路径 · 查看详情";
  if (kinds.length === 1) return ROUTE_LABELS[kinds[0]];
  return "正在确认路径";
}

// The status pill's short text for `summary` of the state `s`.
function statusPillText(summary, s) {
  var given = connectionObject(s);
  if (!given.room) return kStatusNoRoom;
  var status = connectionObject(given.discovery).status;
  switch (connectionObject(summary).kind) {
    case "direct":
      return activeRouteLabel(given);
    case "recovering":
      return "连接恢复中";
    case "handshake":
      return "正在建立安全连接";
    case "error":
      return "连接受限 · 查看原因";
    case "alone":
      return statusMode(given) === "offline" && status === "paused" ? "等待附近加入" : "仅你在线";
    default:
      return status === "reconnecting" ? "正在重连" : "正在连接";
  }
}

// The error code the detail names: the discovery's, else the one of the mode's path (the internet path's in
// `auto`).
function detailErrorCode(d, mode) {
  var code = errorCodeOf(d.lastError);
  if (code !== "") return code;
  var path = discoveryPath(d, mode === "auto" ? "internet" : mode);
  return path === null ? "" : errorCodeOf(path.lastError);
}

// The connection dialog's detail line for the state `s` (the fields of roomStatusSummary): the mode's first
// matching explanation, followed by the error code in full-width brackets when it is a plain code.
function connectionDetail(s) {
  var given = connectionObject(s);
  var d = connectionObject(given.discovery);
  var mode = statusMode(given);
  var status = d.status;
  var code = detailErrorCode(d, mode);
  var failed = hasError(d.lastError) || given.networkError === true;
  var detail = "";
  if (mode === "internet") {
    if (status === "offline-history") detail = "尚未连上房间服务，正在显示本机保存的消息，并会自动重试连接。";
    else if (failed || status === "blocked" || status === "expired") {
      detail = "公网连接未成功或已中断，正在尝试恢复。请检查互联网连接及 Room Code 中的服务地址是否可用。";
    }
  } else if (mode === "auto") {
    var internet = discoveryPath(d, "internet");
    if (d.relayConnected === true && connectionNumber(given.transportCount) === 0) {
      detail = "本机已连上公网服务，但当前房间没有其他在线设备。请双方核对上方房间标识、模式和版本。";
    } else if (internet !== null && (hasError(internet.lastError) || internet.status === "error")) {
      detail = "公网暂未连接成功。应用会继续间隔重试；也可以点击重新发现立即重试。";
    }
  } else if (mode === "offline") {
    if (status === "paused") return kPausedDetail;
    if (failed || status === "blocked" || status === "degraded") {
      detail = "附近连接受限。请让两台 Mac 靠近并保持 Wi-Fi 开启，在系统设置中允许 Ro Kalmet 使用本地网络。";
    }
  } else {
    var answered = connectionNumber(d.authenticatedAnnouncementsReceived) > 0 ||
      connectionNumber(given.transportCount) > 0 || connectionNumber(given.online) > 1;
    if (status === "no-interface") detail = "连接 Wi-Fi 或有线网络后会自动继续发现。";
    else if (code === "EACCES" || code === "EPERM") detail = "系统或网络策略拒绝了局域网访问，请检查本地网络权限与 VPN 设置。";
    else if (["ETIMEDOUT", "ECONNREFUSED", "EHOSTUNREACH", "ENETUNREACH"].indexOf(code) >= 0) {
      detail = "连接未成功，正在自动重试。请检查 VPN 的局域网访问选项及两台 Mac 的防火墙。";
    } else if (code !== "" || hasError(d.lastError)) detail = "部分网络发现或连接尝试未成功，正在自动重试。";
    else if (given.networkError === true) detail = "连接遇到问题，请重新发现或退出后再次加入。";
    else if (!answered && typeof given.searchStartedAt === "number" &&
             connectionNumber(given.now) - given.searchStartedAt >= SEARCH_WINDOW_MS) {
      detail = "尚未收到同房间成员回应，无法仅凭这一状态判断是否被 VPN 或 Wi-Fi 隔离。";
    }
  }
  if (detail !== "" && ERROR_CODE.test(code)) detail += "（" + code + "）";
  return detail;
}

// The room tag as the dialog shows it: its first 12 characters in groups of four joined by "-".
function roomTagText(tag) {
  if (typeof tag !== "string" || tag === "") return "—";
  var head = Array.from(tag).slice(0, 12).join("");
  return head.match(/[\s\S]{1,4}/g).join("-");
}

// The summary of one path of an `auto` room (`key` "offline", "lan" or "internet").
function pathSummary(path, key) {
  if (path === null || typeof path !== "object") return key === "internet" ? "即将连接" : "此设备未启用";
  var code = errorCodeOf(path.lastError);
  if (hasError(path.lastError)) return "连接受限（" + code + "）";
  if (path.starting === true) return "正在启动";
  if (key === "internet") {
    if (path.connected === true || path.status === "connected") {
      var peers = Array.isArray(path.transportPeers) ? path.transportPeers.length : connectionNumber(path.transportPeers);
      return "已连接服务，发现 " + peers + " 位成员";
    }
    if (path.status === "recovering" || path.status === "reconnecting") return "连接正在恢复，待送达消息会自动补发";
    if (path.status === "connecting") return "正在连接服务";
    return "尚未连接";
  }
  if (path.connected === true || path.status === "connected") return "已建立设备连接";
  if (connectionNumber(path.pendingConnections) > 0) return "已发现成员，正在连接";
  if (path.status === "paused") return "已暂停发现，邀请时自动开放";
  if (path.status === "no-interface") return "未连接可用局域网";
  return connectionNumber(path.authenticatedAnnouncementsReceived) > 0 ? "收到过同房间回应" : "正在发现，未收到同房间回应";
}

// The network view's three labelled values for the state `s`: [[label, value] × 3].
function connectionValues(s) {
  var given = connectionObject(s);
  var mode = statusMode(given);
  var labels = CONNECTION_LABELS[mode];
  if (!given.room) return labels.map(function (label) {
    return [label, "—"];
  });
  var d = connectionObject(given.discovery);
  var transports = connectionNumber(given.transportCount);
  var heard = connectionNumber(d.authenticatedAnnouncementsReceived) > 0;
  var values;
  if (mode === "internet") {
    var recovering = d.status === "recovering" || d.status === "reconnecting";
    values = [
      typeof d.endpoint === "string" && d.endpoint !== "" ? d.endpoint : String(given.relayUrl || "—"),
      pathConnected(d) ? "已连接" : recovering ? "后台恢复连接" : d.status === "connecting" ? "正在连接" : "未连接",
      transports > 0 ? "已发现 " + transports + " 位，等待安全认证或已连接" : "尚未发现其他成员"
    ];
  } else if (mode === "auto") {
    var names = routeKinds(d).map(function (kind) {
      return ROUTE_NAMES[kind];
    });
    values = [names.length > 0 ? names.join("、") : "正在探测", pathSummary(discoveryPath(d, "internet"), "internet"),
      transports + " 位传输成员"];
  } else if (mode === "offline") {
    var left = Math.max(0, Math.ceil((connectionNumber(d.discoveryUntil) - connectionNumber(given.now)) / 1000));
    values = [
      d.nativeReady === true ? "附近连接服务已就绪" : "附近连接服务",
      d.discoveryOpen === true ? "临时发现 · 剩余 " + left + " 秒" : "主动发现与服务发布已暂停",
      heard ? "已收到同房间回应" : "尚未收到回应"
    ];
  } else {
    var interfaces = connectionNumber(d.interfaceCount);
    values = [
      interfaces > 0 ? interfaces + " 个可用连接" : "未找到 Wi-Fi 或有线连接",
      connectionNumber(d.announcementsSent) > 0 ? "已发出发现消息" :
        connectionNumber(d.sendReadyInterfaceCount) > 0 ? "准备发送" : "尚未发出",
      heard ? "本次会话已收到回应" : "尚未收到回应"
    ];
  }
  return labels.map(function (label, index) {
    return [label, values[index]];
  });
}

// The secure line of the network view.
function secureLineText(s) {
  var given = connectionObject(s);
  if (!given.room) return "—";
  var others = Math.max(0, connectionNumber(given.online) - 1);
  if (others > 0) return "已连接 " + others + " 位成员";
  if (connectionNumber(given.transportCount) > 0) return "正在安全握手";
  if (connectionNumber(connectionObject(given.discovery).pendingConnections) > 0) return "正在连接";
  return "尚未建立";
}

// The retry button's text and the nearby-join button's (null: not shown) for the state `s`.
function connectionButtons(s, retrying) {
  var given = connectionObject(s);
  var mode = statusMode(given);
  var retry = retrying ? (mode === "internet" ? "正在重连…" : "正在重新发现…")
    : mode === "internet" ? "重新连接" : mode === "offline" ? "允许附近加入 · 60 秒" : "重新发现";
  var nearby = mode === "offline" || mode === "auto"
    ? (connectionObject(given.discovery).discoveryOpen === true ? "附近加入已开放" : "允许附近加入") : null;
  return { retry: retry, nearby: nearby };
}

// The offline-delivery hint of `delivery` (the room state's `offlineDelivery`), null when hidden.
function offlineDeliveryText(delivery) {
  var d = connectionObject(delivery);
  if (d.enabled !== true) return null;
  if (connectionNumber(d.mediaPending) > 0) return d.mediaPending + " 条图片 / GIF 等待送达 · 本机保留，双方在线后自动补发";
  if (connectionNumber(d.pending) > 0) return d.pending + " 项待送达 · 重连后自动补发";
  if (d.cloud === true) return "离线密文最多暂存 7 天，确认保存后删除。";
  return "离线时保留在本机，双方重新连接后补发。";
}

// --- the page ---

var connection = {
  epoch: -1, // the session epoch the state below belongs to
  transportCount: 0,
  discovery: null,
  communication: null,
  securePeers: 0,
  networkError: false,
  searchStartedAt: null,
  searchTimer: null,
  retrying: false,
  trouble: false,
  recovering: false,
  copyTimers: new Map()
};

// Forgets what the connection state knew of an earlier session: a new entry or a cleared room starts empty.
function connectionForSession() {
  if (connection.epoch === sessionEpoch) return;
  connection.epoch = sessionEpoch;
  connection.transportCount = 0;
  connection.securePeers = 0;
  connection.discovery = null;
  connection.communication = null;
  connection.networkError = false;
  connection.searchStartedAt = null;
  connection.retrying = false;
  if (connection.searchTimer !== null) clearTimeout(connection.searchTimer);
  connection.searchTimer = null;
}

function roomOpenOrEntering() {
  return roomSession.room !== null && (roomSession.ready || roomSession.entering);
}

// The state the status rules read, as the page stands now.
function connectionState() {
  connectionForSession();
  var room = roomSession.room;
  return {
    room: room !== null,
    mode: room !== null ? room.mode : gate.mode,
    online: room !== null ? 1 + Math.max(otherMemberCount(), connection.securePeers) : 1,
    transportCount: connection.transportCount,
    discovery: connection.discovery,
    networkError: connection.networkError,
    searchStartedAt: connection.searchStartedAt,
    now: Date.now(),
    serviceRecovering: serviceRecovering(),
    relayUrl: room !== null ? room.relayUrl : ""
  };
}

// Applies a room state (an answer of room-start, room-state or room-retry-discovery, or the event).
function applyRoomState(state) {
  connectionForSession();
  var given = connectionObject(state);
  applyRoomAvatar(given);
  var hint = byId("offlineDeliveryHint");
  var text = offlineDeliveryText(given.offlineDelivery);
  hint.hidden = text === null;
  hint.textContent = text === null ? "" : text;
  repaintTransparency(false);
  if (roomSession.room !== null && typeof given.roomName === "string" && given.roomName !== "") {
    roomSession.room.name = given.roomName;
    if (roomSession.ready) byId("roomNameText").textContent = currentRoomName();
  }
  if (!roomOpenOrEntering()) return;
  if (checkRoomExpiry()) return;
  if (typeof given.roomTag === "string" && given.roomTag !== "") roomSession.room.roomTag = given.roomTag;
  if (Array.isArray(given.transportPeers)) connection.transportCount = given.transportPeers.length;
  if (Array.isArray(given.securePeers)) connection.securePeers = given.securePeers.length;
  if (given.discovery !== undefined) connection.discovery = connectionObject(given.discovery);
  if (given.communication !== undefined) connection.communication = connectionObject(given.communication);
  var d = connectionObject(connection.discovery);
  if (!hasError(d.lastError) && ["discovering", "connecting", "connected"].indexOf(d.status) >= 0) {
    connection.networkError = false;
  }
  refreshConnectionStatus();
}

// Paints the pill, the reconnect hint and the network view from the page's state.
function refreshConnectionStatus() {
  var s = connectionState();
  var summary = roomStatusSummary(s);
  var pill = byId("networkPill");
  ["direct", "recovering", "handshake", "error", "alone", "searching"].forEach(function (kind) {
    pill.classList.toggle(kind, s.room && summary.kind === kind);
  });
  byId("networkText").textContent = statusPillText(summary, s);
  if (s.room) pill.title = summary.detail;
  else pill.removeAttribute("title");
  refreshReconnectHint();
  paintNetworkView(s, summary);
}

// Starts a network search: its start is kept and the status painted now and once the search window ended.
function startNetworkSearch() {
  connectionForSession();
  connection.searchStartedAt = Date.now();
  if (connection.searchTimer !== null) clearTimeout(connection.searchTimer);
  var epoch = sessionEpoch;
  connection.searchTimer = setTimeout(function () {
    connection.searchTimer = null;
    if (epoch === sessionEpoch) refreshConnectionStatus();
  }, SEARCH_WINDOW_MS);
  refreshConnectionStatus();
  return Promise.resolve();
}

// Whether the open room has a connection trouble the user may be told about: only the native side's own
// judgement of communication counts, and only while the user can see the room.
function connectionTroubleConfirmed() {
  return connection.trouble;
}

function troubleNow() {
  return roomSession.room !== null && roomSession.ready && !isConcealed() && !privacy.applicationLocked &&
    roomSession.windowActive && document.hasFocus() && !document.hidden &&
    connectionObject(connection.communication).status === "unavailable";
}

function refreshReconnectHint() {
  connectionForSession();
  var trouble = troubleNow();
  byId("chatReconnect").hidden = !trouble;
  byId("listReconnect").hidden = true;
  if (trouble === connection.trouble) return;
  connection.trouble = trouble;
  repaintSendingReceipts();
}

async function recoverFromHint(button) {
  if (connection.recovering) return;
  connection.recovering = true;
  button.disabled = true;
  try {
    await haldmereNative.recoverNetwork();
  } catch (error) {
    // The hint stays while the trouble does; the safety state below tells the rest.
  }
  try {
    await refreshSafetyState();
  } finally {
    connection.recovering = false;
    button.disabled = false;
  }
}

function paintNetworkView(s, summary) {
  var mode = statusMode(s);
  byId("connectionSummary").textContent = s.room ? summary.detail : kSummaryNoRoom;
  byId("connectionRoomTag").textContent = s.room ? roomTagText(roomSession.room.roomTag) : "—";
  byId("connectionMode").textContent = s.room ? roomModeLabel(roomSession.room.mode) : "未加入";
  var values = connectionValues(s);
  [[byId("connectionTransportLabel"), byId("connectionInterfaces")],
    [byId("connectionSendLabel"), byId("connectionSend")],
    [byId("connectionReceiveLabel"), byId("connectionReceive")]].forEach(function (pair, index) {
    pair[0].textContent = values[index][0];
    pair[1].textContent = values[index][1];
  });
  byId("connectionSecure").textContent = secureLineText(s);
  var auto = s.room && mode === "auto";
  byId("autoPathRows").hidden = !auto;
  if (auto) {
    byId("offlinePathState").textContent = pathSummary(discoveryPath(s.discovery, "offline"), "offline");
    byId("lanPathState").textContent = pathSummary(discoveryPath(s.discovery, "lan"), "lan");
    byId("relayPathState").textContent = pathSummary(discoveryPath(s.discovery, "internet"), "internet");
  }
  byId("connectionError").textContent = s.room ? connectionDetail(s) : "";
  var help = byId("connectionHelp");
  var alone = s.room && connectionNumber(s.online) <= 1;
  help.hidden = !alone;
  help.replaceChildren.apply(help, (alone ? CONNECTION_HELP[mode] : []).map(function (line) {
    var item = document.createElement("li");
    item.textContent = line;
    return item;
  }));
  var buttons = connectionButtons(s, connection.retrying);
  var retry = byId("retryDiscoveryBtn");
  retry.textContent = buttons.retry;
  retry.disabled = !s.room || connection.retrying;
  var nearby = byId("nearbyJoinBtn");
  nearby.hidden = !s.room || buttons.nearby === null;
  if (buttons.nearby !== null) nearby.textContent = buttons.nearby;
  nearby.disabled = !s.room || connection.retrying;
}

// Asks the native side to discover again; the answer is applied as the room's state.
async function rediscover() {
  if (roomSession.room === null || connection.retrying) return;
  var epoch = sessionEpoch;
  connection.retrying = true;
  refreshConnectionStatus();
  try {
    var answer = await haldmereNative.retryDiscovery();
    if (epoch !== sessionEpoch) return;
    if (checkRoomExpiry()) return;
    connection.networkError = false;
    applyRoomState(answer);
    startNetworkSearch();
  } catch (error) {
    if (epoch !== sessionEpoch) return;
    connection.networkError = true;
    showToast(kRediscoveryFailed);
  } finally {
    if (epoch === sessionEpoch) {
      connection.retrying = false;
      refreshConnectionStatus();
    }
  }
}

// Opens nearby joining for an invitation: only rooms that may have nearby members.
async function openNearbyJoining() {
  var room = roomSession.room;
  if (room === null || (room.mode !== "offline" && room.mode !== "auto")) return;
  var epoch = sessionEpoch;
  try {
    var answer = await haldmereNative.retryDiscovery();
    if (epoch !== sessionEpoch) return;
    applyRoomState(answer);
    showToast(kNearbyOpened);
  } catch (error) {
    if (epoch === sessionEpoch) showToast(kNearbyFailed);
  }
}

function networkCameBack() {
  if (roomSession.room === null) return;
  Promise.resolve()
    .then(function () {
      return haldmereNative.retryDiscovery();
    })
    .then(function () {}, function () {});
  Promise.resolve()
    .then(function () {
      return haldmereNative.recoverNetwork();
    })
    .then(function () {}, function () {});
}

async function copyDiagnostics(button) {
  var ok = false;
  if (roomSession.room !== null && roomSession.ready && !isConcealed() &&
      typeof haldmereNative.copyRoomDiagnostics === "function") {
    try {
      await haldmereNative.copyRoomDiagnostics();
      ok = true;
    } catch (error) {
      ok = false;
    }
  }
  button.textContent = ok ? kCopyDone : kCopyFailed;
  var timer = connection.copyTimers.get(button);
  if (timer !== undefined) clearTimeout(timer);
  connection.copyTimers.set(button, setTimeout(function () {
    connection.copyTimers.delete(button);
    button.textContent = kCopyIdle;
  }, COPY_RESET_MS));
}

async function openDiagnosticsWindow() {
  try {
    await haldmereNative.openDiagnostics();
  } catch (error) {
    showToast(kDiagnosticsFailed);
  }
}

function wireConnectionStatus() {
  byId("chatReconnect").addEventListener("click", function (event) {
    recoverFromHint(event.currentTarget);
  });
  byId("listReconnect").addEventListener("click", function (event) {
    recoverFromHint(event.currentTarget);
  });
  byId("retryDiscoveryBtn").addEventListener("click", rediscover);
  byId("nearbyJoinBtn").addEventListener("click", rediscover);
  byId("copyConnectionBtn").addEventListener("click", function (event) {
    copyDiagnostics(event.currentTarget);
  });
  byId("copyRoomDiagnosticsBtn").addEventListener("click", function (event) {
    copyDiagnostics(event.currentTarget);
  });
  byId("openDiagnosticBtn").addEventListener("click", openDiagnosticsWindow);
  byId("diagnosticEntry").addEventListener("click", function () {
    byId("appSettings").open = false;
    openDiagnosticsWindow();
  });
  window.addEventListener("online", networkCameBack);
  window.addEventListener("focus", refreshReconnectHint);
  window.addEventListener("blur", refreshReconnectHint);
  document.addEventListener("visibilitychange", refreshReconnectHint);
  haldmereNative.onRoomState(function (state) {
    applyRoomState(state);
  });
  onTick(connectionTick);
  refreshConnectionStatus();
}

// Once the room is gone its connection state goes too; the hint follows the window on every tick.
function connectionTick() {
  if (connection.epoch !== sessionEpoch) refreshConnectionStatus();
  else refreshReconnectHint();
}

// ---------------------------------------------------------------------------------------------------------
// Transparency inspector and device checks
// ---------------------------------------------------------------------------------------------------------

var CIPHER_PREVIEW = 144;
var kRefreshPlain = "刷新记录";
var kRefreshChanged = "有更新 · 刷新";
var kBytesTip = "应用层数据量，不含 TLS/IP 开销或使用状态检查";
var kIdentityChanged = "设备身份已变化，请重新核对";
var kIdentityUnreadable = "暂时无法读取设备身份";
var kIdentityNobody = "等待其他成员加入后核对。";
var kRoundTripWaiting = "正在等待真实成员回应…";
var kRoundTripFailed = "验证失败";

var inspector = {
  snapshot: { events: [], serverBytes: 0 },
  painted: null, // the signature of what the transparency view shows
  paintedOnce: false,
  openCards: new Set(),
  openGroups: new Set(),
  view: "network", // the dialog's view
  opener: null,
  sessionCleared: false,
  identityRevision: 0
};

// The byte total as the view shows it.
function byteTotalText(bytes) {
  var value = connectionNumber(bytes);
  if (value < 1024) return MorvelTransportFields.groupedNumber(value) + " B";
  if (value < 1048576) return (value / 1024).toFixed(1) + " KB";
  return (value / 1048576).toFixed(1) + " MB";
}

// The entry hint of the transparency button for a room of `mode` with `events`.
function transparencyEntryHint(mode, events, cleared) {
  if (cleared) return "查看本次会话";
  var internet = (Array.isArray(events) ? events : []).some(function (event) {
    return connectionObject(event).mode === "internet";
  });
  if (internet) return "查看实际密文";
  return mode === "internet" || mode === "auto" ? "尚无传输记录" : "当前为本地传输";
}

function transparencyViewShown() {
  if (typeof morvelSidePanel !== "undefined" && morvelSidePanel.isMounted) return morvelSidePanel.active === "trust";
  return byId("connectionOverlay").classList.contains("show") && inspector.view === "trust";
}

function transparencySignature() {
  return JSON.stringify([inspector.snapshot, byId("trustFilter").value, byId("trustView").value,
    roomSession.room === null ? "" : roomSession.room.mode]);
}

// Takes a transparency snapshot ({events, serverBytes}) and repaints it (`force`: also into the open view).
function applyTransparency(snapshot, force) {
  var given = connectionObject(snapshot);
  inspector.snapshot = {
    events: Array.isArray(given.events) ? given.events : [],
    serverBytes: connectionNumber(given.serverBytes)
  };
  repaintTransparency(force === true);
}

// Reads the room's snapshot for a view being opened or refreshed: what it answers is painted.
async function loadTransparency() {
  if (roomSession.room === null) return;
  var epoch = sessionEpoch;
  try {
    var snapshot = await haldmereNative.getTransparency();
    if (epoch === sessionEpoch) applyTransparency(snapshot, transparencyViewShown());
  } catch (error) {
    // The view keeps what it shows.
  }
}

// Repaints the transparency view; an unforced repaint of an open view only tells that something changed.
function repaintTransparency(force) {
  var mode = roomSession.room === null ? gate.mode : roomSession.room.mode;
  var hint = byId("serverEntryHint");
  hint.textContent = transparencyEntryHint(mode, inspector.snapshot.events,
    roomSession.room === null && inspector.sessionCleared);
  hint.hidden = false;
  var signature = transparencySignature();
  var refresh = byId("refreshTrustBtn");
  if (!force && transparencyViewShown()) {
    refresh.textContent = signature === inspector.painted ? kRefreshPlain : kRefreshChanged;
    return;
  }
  paintTransparency(mode);
  inspector.painted = signature;
  refresh.textContent = kRefreshPlain;
}

function eventTime(event) {
  var at = connectionObject(event).observedAt;
  return typeof at === "number" ? MorvelTransportFields.localTime(at) : "";
}

// One body box: the event's cipher texts, or what it carries instead.
function bodyBox(title, event, all) {
  var box = element("div", "transportBody");
  box.appendChild(element("strong", "transportBodyTitle", title));
  if (!event) {
    box.appendChild(element("p", "transportEmpty", "暂无聊天密文记录"));
    return box;
  }
  if (all) {
    box.appendChild(element("small", "transportBodyMeta",
      MorvelTransportFields.receiptStatus(event, all) + " · " + eventTime(event)));
  }
  var described = MorvelTransportFields.describe(event);
  if (described.ciphers.length > 0) {
    box.appendChild(element("span", "transportBodyLabel", "加密后的内容"));
    described.ciphers.slice(0, 2).forEach(function (cipher) {
      var text = cipher.text.length > CIPHER_PREVIEW ? cipher.text.slice(0, CIPHER_PREVIEW) + "…" : cipher.text;
      box.appendChild(element("code", "transportCipher", text));
    });
    box.appendChild(element("p", "transportNote", described.ciphers.length > 2
      ? "本条有 " + described.ciphers.length + " 份密文，展开字段查看。" : "这是密文片段，不是可读的聊天原文。"));
  } else {
    box.appendChild(element("p", "transportEmpty", described.emptyText));
    box.appendChild(element("p", "transportNote", described.note));
  }
  return box;
}

function eventCard(event, all, open, raw) {
  var id = String(connectionObject(event).id);
  var described = MorvelTransportFields.describe(event);
  var item = element("li", "transportItem");
  var card = element("details", "transportCard");
  card.setAttribute("data-event-id", id);
  card.open = open;
  var summary = element("summary", "transportSummary");
  summary.appendChild(element("span", "transportKind", described.kind));
  summary.appendChild(element("span", "transportDirection", described.direction));
  summary.appendChild(element("span", "transportTime", eventTime(event) + " · " +
    MorvelTransportFields.valueText("wireBytes", connectionObject(event).wireBytes)));
  card.appendChild(summary);
  card.appendChild(bodyBox(event.direction === "incoming" ? "云端返回本机的正文" : "本机发给云端的正文", event, null));
  card.appendChild(element("p", "transportReceipt", MorvelTransportFields.receiptStatus(event, all)));
  if (event.truncated === true) card.appendChild(element("p", "transportNote", "本条含截短内容；认证凭据等字段已隐藏。"));
  else if (Array.isArray(event.redactions) && event.redactions.length > 0) {
    card.appendChild(element("p", "transportNote", "认证凭据等字段已隐藏。"));
  }
  MorvelTransportFields.fields(event).forEach(function (group) {
    var key = id + "|" + group.title;
    var box = element("details", "transportGroup");
    box.setAttribute("data-group-key", key);
    box.open = inspector.openGroups.has(key);
    box.appendChild(element("summary", "", group.title + " · " + group.rows.length + " 项"));
    var rows = element("ol", "transportRows");
    group.rows.forEach(function (row) {
      var line = element("li", "transportRow depth" + Math.min(2, row.depth - 1));
      line.appendChild(element("span", "transportLabel", row.label));
      line.appendChild(element("code", "transportPath", row.path));
      line.appendChild(element("span", "transportValue", row.value));
      line.appendChild(element("small", "transportExplanation", row.explanation));
      rows.appendChild(line);
    });
    box.appendChild(rows);
    box.addEventListener("toggle", function () {
      if (box.open) inspector.openGroups.add(key);
      else inspector.openGroups.delete(key);
    });
    card.appendChild(box);
  });
  if (raw) card.appendChild(element("pre", "transportRaw", JSON.stringify(event, null, 2)));
  card.addEventListener("toggle", function () {
    if (card.open) inspector.openCards.add(id);
    else inspector.openCards.delete(id);
  });
  item.appendChild(card);
  return item;
}

function paintTransparency(mode) {
  byId("trustRoute").textContent = mode === "internet" || mode === "auto"
    ? "聊天内容先在你的电脑里加密，再发往云端。" : "当前聊天在设备之间传输，不经过Ro Kalmet中转。";
  var bytes = byId("trustBytes");
  bytes.textContent = byteTotalText(inspector.snapshot.serverBytes);
  bytes.title = kBytesTip;
  var all = inspector.snapshot.events;
  var internet = all.filter(function (event) {
    return connectionObject(event).mode === "internet";
  });
  function latestCipher(direction) {
    var found = null;
    internet.forEach(function (event) {
      if (event.direction === direction && MorvelTransportFields.ciphers(event).length > 0) found = event;
    });
    return found;
  }
  byId("trustBodies").replaceChildren(bodyBox("最近发往云端的正文", latestCipher("outgoing"), all),
    bodyBox("最近从云端收到的正文", latestCipher("incoming"), all));
  var filter = byId("trustFilter").value;
  var raw = byId("trustView").value === "raw";
  var shown = internet.filter(function (event) {
    var cipher = MorvelTransportFields.ciphers(event).length > 0;
    return filter === "cipher" ? cipher : filter === "control" ? !cipher : true;
  }).slice().reverse();
  var list = byId("trustEvents");
  var scroller = list.closest(".sidePanelBody") || list.closest(".dialogCard");
  var anchor = null;
  if (scroller !== null) {
    var top = scroller.getBoundingClientRect().top;
    Array.prototype.some.call(list.querySelectorAll(".transportCard"), function (card) {
      var offset = card.getBoundingClientRect().top - top;
      if (offset < 0) return false;
      anchor = { id: card.getAttribute("data-event-id"), offset: offset };
      return true;
    });
  }
  var focused = document.activeElement && document.activeElement.classList &&
    document.activeElement.classList.contains("transportSummary")
    ? document.activeElement.parentElement.getAttribute("data-event-id") : null;
  var items = shown.map(function (event, index) {
    var id = String(event.id);
    var open = inspector.openCards.has(id) || raw || (!inspector.paintedOnce && index === 0);
    if (open && !raw) inspector.openCards.add(id);
    return eventCard(event, all, open, raw);
  });
  if (items.length === 0) {
    var empty;
    if (internet.length === 0) {
      empty = all.length > 0 ? "当前聊天未经过Ro Kalmet服务端。" : "还没有传输记录。发生公网通信后会显示实际数据。";
    } else {
      empty = filter === "cipher" ? "最近记录中没有聊天密文，连接和查询请求可在“全部记录”查看。" : "最近记录中没有连接或查询请求。";
    }
    items = [element("li", "transportEmptyList", empty)];
  } else {
    inspector.paintedOnce = true;
  }
  list.replaceChildren.apply(list, items);
  if (anchor !== null && scroller !== null) {
    var again = list.querySelector(".transportCard[data-event-id=\"" + CSS.escape(anchor.id) + "\"]");
    if (again !== null) {
      scroller.scrollTop += again.getBoundingClientRect().top - scroller.getBoundingClientRect().top - anchor.offset;
    }
  }
  if (focused !== null) {
    var card = list.querySelector(".transportCard[data-event-id=\"" + CSS.escape(focused) + "\"]");
    if (card !== null) card.querySelector("summary").focus({ preventScroll: true });
  }
}

// Whether an inspector view may open now.
function inspectorAllowed() {
  var update = byId("updateOverlay");
  return roomSession.room !== null && roomSession.ready && !isConcealed() && !startupScreenShown() &&
    pendingConfirmation === null && !serviceOverlayShown() && !(update !== null && !update.hidden &&
    !docked(update));
}

function selectInspectorView(view, focusTab) {
  inspector.view = view;
  var trust = view === "trust";
  var inSidePanel = typeof morvelSidePanel !== "undefined" && morvelSidePanel.isMounted;
  byId("connectionTitle").textContent = trust ? "服务端收到的信息" : "连接详情";
  byId("panelTrustBtn").classList.toggle("active", trust);
  byId("panelTrustBtn").setAttribute("aria-selected", String(trust));
  byId("panelNetworkBtn").classList.toggle("active", !trust);
  byId("panelNetworkBtn").setAttribute("aria-selected", String(!trust));
  if (!inSidePanel) byId("trustPanel").hidden = !trust;
  byId("networkPanel").hidden = trust;
  if (focusTab) (trust ? byId("panelTrustBtn") : byId("panelNetworkBtn")).focus();
  if (trust) {
    repaintTransparency(true);
    loadTransparency();
  } else refreshConnectionStatus();
}

// Opens the inspector in `view` ("network" or "trust"); the view already shown closes instead.
function openInspector(view, opener) {
  if (!inspectorAllowed()) return false;
  var overlay = byId("connectionOverlay");
  if (view === "trust" && typeof morvelSidePanel !== "undefined" && morvelSidePanel.isMounted) {
    if (morvelSidePanel.active === "trust") {
      morvelSidePanel.close();
      return false;
    }
    closeInspector(false);
    morvelSidePanel.open("trust");
    repaintTransparency(true);
    loadTransparency();
    return true;
  }
  if (overlay.classList.contains("show") && inspector.view === view) {
    closeInspector(true);
    return false;
  }
  inspector.opener = opener || null;
  overlay.classList.add("show");
  syncOverlayInteraction();
  selectInspectorView(view, false);
  overlay.querySelector(".dialogCard").scrollTop = 0;
  byId("closeConnectionBtn").focus();
  return true;
}

function closeInspector(returnFocus) {
  var overlay = byId("connectionOverlay");
  if (!overlay.classList.contains("show")) return;
  overlay.classList.remove("show");
  syncOverlayInteraction();
  var back = inspector.opener;
  inspector.opener = null;
  if (returnFocus && back !== null && document.contains(back)) back.focus();
}

// Lists the members' device identities with their comparison codes and check buttons.
async function loadIdentities() {
  if (roomSession.room === null) return;
  var epoch = sessionEpoch;
  var revision = ++inspector.identityRevision;
  var answer;
  try {
    answer = await haldmereNative.getIdentity();
  } catch (error) {
    if (epoch === sessionEpoch && revision === inspector.identityRevision) showToast(kIdentityUnreadable);
    return;
  }
  if (epoch !== sessionEpoch || revision !== inspector.identityRevision || isConcealed()) return;
  var view = connectionObject(answer);
  var list = byId("identityList");
  var items = [];
  if (typeof view.error === "string" && view.error !== "") items.push(element("li", "identityError", view.error));
  var peers = Array.isArray(view.peers) ? view.peers : [];
  if (peers.length === 0) items.push(element("li", "identityEmpty", kIdentityNobody));
  peers.forEach(function (entry) {
    var peer = connectionObject(entry);
    var card = element("li", "identityCard");
    var known = memberName(peer.peerId);
    var alias = typeof known === "string" && known !== "" ? known
      : typeof peer.alias === "string" && peer.alias !== "" ? peer.alias : "匿名成员";
    card.appendChild(element("strong", "identityName", alias));
    var code = typeof peer.comparisonCode === "string" && peer.comparisonCode !== "" ? peer.comparisonCode : null;
    card.appendChild(element("code", "identityCode", code === null ? "对方未提供可核对的设备身份" : code));
    var identity = connectionObject(peer.identity);
    if (Object.keys(identity).length > 0) {
      var button = element("button", "identityConfirm");
      button.type = "button";
      if (peer.verified === true) {
        button.textContent = "已核对设备";
        button.disabled = true;
      } else if (code === null) {
        button.textContent = "本机身份不可用";
        button.disabled = true;
      } else {
        button.textContent = "我已与对方核对一致";
        button.addEventListener("click", async function () {
          button.disabled = true;
          try {
            await haldmereNative.confirmIdentity(String(peer.peerId), String(identity.fingerprint || ""));
          } catch (error) {
            showToast(kIdentityChanged);
          }
          await loadIdentities();
        });
      }
      card.appendChild(button);
    }
    items.push(card);
  });
  list.replaceChildren.apply(list, items);
}

async function verifyRoundTrip() {
  if (roomSession.room === null) return;
  var epoch = sessionEpoch;
  var result = byId("verifyLocalResult");
  var button = byId("verifyLocalBtn");
  button.disabled = true;
  result.textContent = kRoundTripWaiting;
  try {
    var answer = connectionObject(await haldmereNative.verifyLocalConnection());
    if (epoch !== sessionEpoch) return;
    result.textContent = "已验证 " + answer.peerCount + " 位成员通过本地连接完成往返（" + answer.roundTripMs +
      " ms）。互联网是否断开需由你确认，本程序没有据此推断。";
  } catch (error) {
    if (epoch === sessionEpoch) result.textContent = cleanError(error, kRoundTripFailed);
  } finally {
    button.disabled = false;
  }
}

// What the inspector keeps of a room goes with its session (concealing empties the identity list itself).
function inspectorTick() {
  if (roomSession.room === null && inspector.snapshot.events.length > 0) {
    inspector.snapshot = { events: [], serverBytes: 0 };
    inspector.sessionCleared = true;
    inspector.openCards.clear();
    inspector.openGroups.clear();
    inspector.paintedOnce = false;
    byId("identityList").replaceChildren();
    byId("verifyLocalResult").textContent = "";
    repaintTransparency(true);
  }
}

function wireTransparency() {
  var overlay = byId("connectionOverlay");
  byId("networkPill").addEventListener("click", function (event) {
    openInspector("network", event.currentTarget);
  });
  byId("serverInfoBtn").addEventListener("click", function (event) {
    openInspector("trust", event.currentTarget);
  });
  byId("closeConnectionBtn").addEventListener("click", function () {
    closeInspector(true);
  });
  overlay.addEventListener("click", function (event) {
    if (event.target === overlay) closeInspector(true);
  });
  overlay.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !overlay.classList.contains("show")) return;
    event.preventDefault();
    closeInspector(true);
  });
  var tabs = [byId("panelTrustBtn"), byId("panelNetworkBtn")];
  function showTab(view, focus) {
    if (view === "trust" && typeof morvelSidePanel !== "undefined" && morvelSidePanel.isMounted) {
      closeInspector(false);
      openInspector("trust", byId("serverInfoBtn"));
      return;
    }
    selectInspectorView(view, focus);
  }
  tabs.forEach(function (tab, index) {
    var view = index === 0 ? "trust" : "network";
    tab.addEventListener("click", function () {
      showTab(view, false);
    });
    tab.addEventListener("keydown", function (event) {
      var next = { ArrowLeft: 1 - index, ArrowRight: 1 - index, ArrowUp: 1 - index, ArrowDown: 1 - index,
        Home: 0, End: 1 }[event.key];
      if (next === undefined) return;
      event.preventDefault();
      showTab(next === 0 ? "trust" : "network", true);
    });
  });
  byId("refreshTrustBtn").addEventListener("click", function () {
    repaintTransparency(true);
    loadTransparency();
  });
  byId("trustFilter").addEventListener("change", function () {
    repaintTransparency(true);
  });
  byId("trustView").addEventListener("change", function () {
    repaintTransparency(true);
  });
  byId("identityRefreshBtn").addEventListener("click", loadIdentities);
  byId("verifyLocalBtn").addEventListener("click", verifyRoundTrip);
  haldmereNative.onTransparency(function (snapshot) {
    applyTransparency(snapshot, false);
  });
  onTick(inspectorTick);
  repaintTransparency(true);
}

// ---------------------------------------------------------------------------------------------------------
// Members, profiles and avatars
// ---------------------------------------------------------------------------------------------------------

// Avatar index -> emoji. Peers exchange only indexes, so every device holds this same table in this order;
// entries 8, 87 and 89 are joiner sequences.
var AVATARS = [
  "🐶", "🐱", "🐭", "🐹", "🐰", "🦊", "🐻", "🐼", "🐻‍❄️", "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔", "🐧", "🐦",
  "🐤", "🦆", "🦅", "🦉", "🦇", "🐺", "🐗", "🐴", "🦄", "🐝", "🪲", "🐛", "🦋", "🐌", "🐞", "🐜", "🪰", "🪱", "🦟",
  "🦗", "🕷️", "🦂", "🐢", "🐍", "🦎", "🐙", "🦑", "🦐", "🦞", "🦀", "🐡", "🐠", "🐟", "🐬", "🐳", "🐋", "🦈", "🦭",
  "🐊", "🐅", "🐆", "🦓", "🦍", "🦧", "🐘", "🦣", "🦛", "🦏", "🐪", "🐫", "🦒", "🦘", "🦬", "🐃", "🐂", "🐄", "🫏",
  "🐎", "🐖", "🐏", "🐑", "🦙", "🐐", "🦌", "🫎", "🐕", "🐩", "🦮", "🐕‍🦺", "🐈", "🐈‍⬛", "🦚", "🦜", "🦢", "🪿",
  "🦩", "🕊️", "🐓", "🦃", "🦤", "🦥", "🦦", "🦨", "🦡", "🦫", "🐿️", "🦔", "🦝"
];
var AVATAR_CHOOSER_COUNT = 100;
var AVATAR_PICTURE_MAX = 87406;
var AVATAR_PICTURE_PATTERN = /^data:image\/png;base64,[A-Za-z0-9+\/]+={0,2}$/;
var NO_AVATAR = "\u2022";
var ROOM_RENAME_MAX = 40;
var NICKNAME_MAX = 24;
var BADGE_MAX = 9;
var BADGE_GRID = 12;
var BADGE_ROWS = [[], [], [2], [1, 2], [2, 2], [2, 3], [3, 3], [1, 3, 3], [2, 3, 3], [3, 3, 3]];
var kRoomRenameInvalid = "请输入 1–40 个字符，不含换行";
var kNicknameInvalid = "昵称最多 24 个字符，不能包含换行";

// The emoji of avatar index `index` (an integer, taken modulo the table's length); "•" for anything else.
function avatarEmoji(index) {
  if (typeof index !== "number" || !Number.isInteger(index)) return NO_AVATAR;
  return AVATARS[((index % AVATARS.length) + AVATARS.length) % AVATARS.length];
}

// The table position of `emoji`, or -1.
function avatarIndexOf(emoji) {
  return AVATARS.indexOf(emoji);
}

// Whether `text` is an avatar picture as peers send it: a PNG data URL in standard base64 within the limit.
function isAvatarPicture(text) {
  return typeof text === "string" && text.length <= AVATAR_PICTURE_MAX && AVATAR_PICTURE_PATTERN.test(text);
}

// The code points of `text` (names are limited in code points, not in UTF-16 units).
function codePoints(text) {
  return Array.from(text);
}

// Whether `text` holds a character whose code point `refused` picks.
function holdsCodePoint(text, refused) {
  return codePoints(text).some(function (ch) {
    return refused(ch.codePointAt(0));
  });
}

// null when `text` may name a room (1 to 40 code points, no C0 control, no DEL), else the message.
function checkRoomName(text) {
  if (typeof text !== "string") return kRoomRenameInvalid;
  var length = codePoints(text).length;
  if (length < 1 || length > ROOM_RENAME_MAX) return kRoomRenameInvalid;
  if (holdsCodePoint(text, function (c) { return c < 0x20 || c === 0x7f; })) return kRoomRenameInvalid;
  return null;
}

// null when `text` may be a nickname (at most 24 code points, no C0, DEL or C1 control; empty is none),
// else the message.
function checkNickname(text) {
  if (typeof text !== "string") return kNicknameInvalid;
  if (codePoints(text).length > NICKNAME_MAX) return kNicknameInvalid;
  if (holdsCodePoint(text, function (c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); })) return kNicknameInvalid;
  return null;
}

// The composite badge of `count` members on the 12 x 12 grid: the tile `span`, the tiles per row and each
// tile's top-left corner (`x`, `y`), block and rows centred. Fewer than two members make no composite; more
// than nine show nine.
function badgeLayout(count) {
  var n = typeof count === "number" && Number.isInteger(count) ? Math.min(Math.max(count, 0), BADGE_MAX) : 0;
  var rows = BADGE_ROWS[n].slice();
  if (rows.length === 0) return { span: 0, rows: [], tiles: [] };
  var span = n <= 4 ? 6 : 4;
  var tiles = [];
  var top = (BADGE_GRID - rows.length * span) / 2;
  rows.forEach(function (inRow, r) {
    var left = (BADGE_GRID - inRow * span) / 2;
    for (var i = 0; i < inRow; i++) tiles.push({ x: left + i * span, y: top + r * span });
  });
  return { span: span, rows: rows, tiles: tiles };
}

// The badge members of `members`: at most nine, by member id, each with its avatar index (its integer
// `avatarIndex`, else the table position of its emoji, at least 0) and its valid picture.
function badgeMembers(members) {
  var unique = new Map();
  (Array.isArray(members) ? members : []).forEach(function (member) {
    if (member && typeof member.peerId === "string" && !unique.has(member.peerId)) unique.set(member.peerId, member);
  });
  return Array.from(unique.values())
    .sort(function (a, b) { return a.peerId < b.peerId ? -1 : a.peerId > b.peerId ? 1 : 0; })
    .slice(0, BADGE_MAX)
    .map(function (member) {
      var index = Number.isInteger(member.avatarIndex) ? member.avatarIndex : Math.max(avatarIndexOf(member.avatar), 0);
      return { peerId: member.peerId, avatarIndex: index, avatarImage: isAvatarPicture(member.avatarImage) ? member.avatarImage : "" };
    });
}

// The name of a member without a nickname.
function anonymousName(peerId) {
  return "Anonymous " + String(peerId).slice(0, 4);
}

var kMemberJoined = "有成员加入了房间";
var kMemberLeft = "有成员离开了房间";
var kAnonymousMember = "匿名成员";
var kOwnAnonymous = "你 · 匿名身份";
var kNoRoomIdentity = "匿名身份";
var kNoRoomCount = "未加入房间";
var kNoRoomMeta = "未加入";
var kWaitingAlone = "等待朋友加入";
var kRenamed = "房间名称已更新";
var kNicknameSaved = "房间昵称已更新";
var kChangeFailed = "修改失败，请重试";
var kSaving = "保存中…";
var kSave = "保存";

var members = {
  own: null, // {peerId, alias, avatar, avatarIndex, avatarImage} of the open room
  list: [], // the other members: {peerId, alias, avatar, avatarIndex, avatarImage, online, canQueue}
  seen: new Set(), // ids seen online (and the entry's known ids): their arrival adds no line
  badge: [], // the room badge members
  paintedKey: null, // what the last paint showed
  titleKey: null,
  saving: false, // a nickname or profile save of this session runs
  drawn: new WeakMap() // avatar element -> what it shows
};

// The avatar being prepared for each place that chooses one: the prepared picture, a revision that outdates
// older uploads, and whether an upload runs.
var avatarDrafts = {
  create: { image: "", revision: 0, busy: false },
  join: { image: "", revision: 0, busy: false },
  profile: { image: "", revision: 0, busy: false }
};

function memberCountText(count, online) {
  return count + " 位成员" + (count <= 1 ? " · 仅你" : " · " + online + " 人在线");
}

// A member of a profile entry (the program's shape), or null when it is not one.
function memberFromProfile(entry) {
  if (!entry || typeof entry !== "object" || typeof entry.peerId !== "string" || entry.peerId === "") return null;
  var index = Number.isInteger(entry.avatarIndex) ? entry.avatarIndex : null;
  return {
    peerId: entry.peerId, alias: typeof entry.alias === "string" ? entry.alias : "",
    avatar: index === null ? NO_AVATAR : avatarEmoji(index), avatarIndex: index,
    avatarImage: isAvatarPicture(entry.avatarImage) ? entry.avatarImage : "", online: entry.online !== false,
    canQueue: entry.canQueue === true
  };
}

function profileEntries(view) {
  if (Array.isArray(view)) return view;
  if (view && typeof view === "object" && Array.isArray(view.profiles)) return view.profiles;
  return [];
}

// Builds the member list of the room just entered from its "room-start" answer: the own member first (its
// nickname, else the one typed at the gate), then the answer's other profiles.
function applyMembersFromStart(answer) {
  var given = answer && typeof answer === "object" ? answer : {};
  var room = roomSession.room;
  var ownId = typeof given.peerId === "string" ? given.peerId : "";
  var index = Number.isInteger(given.avatarIndex) ? given.avatarIndex
    : room !== null && Number.isInteger(room.avatarIndex) ? room.avatarIndex : 0;
  var alias = typeof given.alias === "string" && given.alias !== "" ? given.alias : room !== null ? room.alias : "";
  members.own = {
    peerId: ownId, alias: alias, avatar: avatarEmoji(index), avatarIndex: index,
    avatarImage: isAvatarPicture(given.avatarImage) ? given.avatarImage : ""
  };
  members.seen = new Set(room !== null ? Array.from(room.knownPeerIds) : []);
  members.list = [];
  members.paintedKey = null;
  profileEntries(given.profiles).forEach(function (entry) {
    var member = memberFromProfile(entry);
    if (member === null || member.peerId === ownId || entry.self === true) return;
    if (members.list.some(function (m) { return m.peerId === member.peerId; })) return;
    members.list.push(member);
    if (member.online) members.seen.add(member.peerId);
  });
  paintMembers();
}

// Applies a profile list ("room-profiles" or getProfiles()) to the open room: the own entry updates the own
// profile, every other entry is a member; arrivals and departures add their system lines.
function applyProfiles(view) {
  var room = roomSession.room;
  if (room === null || members.own === null) return;
  if (roomHasExpired(room, wallNow(), monoNow())) {
    endExpiredRoom();
    return;
  }
  var ownId = members.own.peerId;
  var next = [];
  profileEntries(view).forEach(function (entry) {
    var member = memberFromProfile(entry);
    if (member === null) return;
    if (member.peerId === ownId) {
      members.own.alias = member.alias;
      if (member.avatarIndex !== null) {
        members.own.avatarIndex = member.avatarIndex;
        members.own.avatar = member.avatar;
      }
      members.own.avatarImage = member.avatarImage;
      return;
    }
    if (entry.self === true) return;
    if (next.some(function (m) { return m.peerId === member.peerId; })) return;
    next.push(member);
  });
  var before = members.list;
  next.forEach(function (member) {
    if (!member.online || members.seen.has(member.peerId)) return;
    members.seen.add(member.peerId);
    appendSystemLine(kMemberJoined);
  });
  before.forEach(function (member) {
    if (!next.some(function (m) { return m.peerId === member.peerId; })) appendSystemLine(kMemberLeft);
  });
  members.list = next;
  paintMembers();
  refreshConnectionStatus();
  if (receiptDialogId !== null) paintReceiptDialog();
}

// The room left: the values without a room.
function membersLeftRoom() {
  members.own = null;
  members.list = [];
  members.badge = [];
  members.seen = new Set();
  members.paintedKey = null;
  members.saving = false;
  paintMembers();
}

// The display name of member `peerId` by its current profile (an empty nickname is "Anonymous" and the id's
// first four characters); null for an id that is no member of the open room.
function memberName(peerId) {
  if (typeof peerId !== "string" || peerId === "" || members.own === null) return null;
  var member = members.own.peerId === peerId ? members.own : members.list.find(function (m) {
    return m.peerId === peerId;
  });
  if (!member) return null;
  return member.alias !== "" ? member.alias : anonymousName(peerId);
}

// The members of the open room besides this one, for the mention picker: each {peerId, name, online, avatar}.
function roomMembers() {
  if (members.own === null || roomSession.room === null) return [];
  return members.list.map(function (member) {
    return { peerId: member.peerId, name: memberName(member.peerId), online: member.online, avatar: member.avatar };
  });
}

// The current profile of member `peerId` (the own one too), or null.
function memberProfile(peerId) {
  if (members.own === null || typeof peerId !== "string" || peerId === "") return null;
  if (members.own.peerId === peerId) return members.own;
  return members.list.find(function (m) {
    return m.peerId === peerId;
  }) || null;
}

// Rows already drawn follow their senders' current profiles: a revealed row's name, every row's avatar;
// an open mention list is read again.
function refreshMessageSenders() {
  heldRecords.forEach(function (record) {
    if (!record.row) return;
    var member = record.out ? members.own : memberProfile(senderKey(record));
    if (member !== null && member !== undefined) drawAvatar(record.avatarElement, member.avatarImage, member.avatar);
    if (record.revealed) {
      record.senderName = senderDisplayName(record);
      record.nameElement.textContent = record.senderName;
    }
  });
  if (composer.picker.open) updateMentionPicker();
}

function otherMemberCount() {
  return members.own === null ? 0 : members.list.length;
}

function ownMemberId() {
  return members.own === null || members.own.peerId === "" ? null : members.own.peerId;
}

function onlineMemberCount() {
  return 1 + members.list.filter(function (m) { return m.online; }).length;
}

// Draws an avatar into `target`: the picture when it is a valid one, else the emoji, else "•"; an element
// keeps what it shows when nothing changed.
function drawAvatar(target, picture, emoji) {
  var valid = isAvatarPicture(picture);
  var shown = valid ? "p:" + picture : "e:" + (typeof emoji === "string" && emoji !== "" ? emoji : NO_AVATAR);
  if (members.drawn.get(target) === shown) return;
  members.drawn.set(target, shown);
  if (valid) {
    var image = document.createElement("img");
    image.src = picture;
    image.alt = "";
    image.draggable = false;
    target.replaceChildren(image);
  } else {
    target.textContent = shown.slice(2);
  }
}

function memberRow(member, own) {
  var row = document.createElement("div");
  row.className = "memberRow" + (own ? " self" : "");
  row.dataset.peerId = member.peerId;
  var avatar = document.createElement("span");
  avatar.className = "avatar";
  drawAvatar(avatar, member.avatarImage, member.avatar);
  var name = document.createElement("span");
  name.className = "memberName";
  name.textContent = (member.alias !== "" ? member.alias : kAnonymousMember) + (own ? "（我）" : "");
  var state = document.createElement("small");
  state.className = "memberState";
  state.textContent = own || member.online ? "在线" : "离线";
  row.append(avatar, name, state);
  return row;
}

// The title, the name button's label and the sidebar meta line of the open room (written only on change).
function paintRoomTitle() {
  var room = roomSession.room;
  var count = members.own === null ? 1 : 1 + members.list.length;
  var countText = members.own === null ? kNoRoomCount : memberCountText(count, onlineMemberCount());
  var meta = room === null ? kNoRoomMeta : roomModeLabel(room.mode) + " · " + countText;
  var name = room === null ? kDefaultRoomName : currentRoomName();
  var key = [name, count, meta, room === null].join("\u0000");
  if (key === members.titleKey) return;
  members.titleKey = key;
  // Without a room the name button keeps the page's own first state.
  byId("roomMemberSuffix").textContent = room === null ? "(1)" : " (" + Math.max(count, 1) + ")";
  byId("roomNameBtn").setAttribute("aria-label", room === null ? "修改房间名称"
    : name + "，" + count + " 位成员，修改房间名称");
  byId("roomSideName").textContent = name;
  byId("roomSideMeta").textContent = meta;
}

// Paints the members of the open room (or the values without one), skipped when nothing changed.
function paintMembers() {
  var own = members.own;
  var key = JSON.stringify([own, members.list, roomSession.room === null ? null : roomSession.room.code]);
  if (key === members.paintedKey) return;
  members.paintedKey = key;
  var stack = byId("memberStack");
  var myAvatar = byId("myAvatar");
  if (own === null || roomSession.room === null) {
    members.badge = [];
    drawAvatar(myAvatar, "", NO_AVATAR);
    byId("myIdentityLabel").textContent = kNoRoomIdentity;
    byId("memberCount").textContent = kNoRoomCount;
    stack.replaceChildren();
    document.body.classList.remove("group-room");
    roomAvatar.image = "";
    roomAvatar.canEdit = false;
    paintRoomTitle();
    paintRoomAvatarControls();
    paintRoomBadges();
    return;
  }
  members.badge = badgeMembers([own].concat(members.list));
  drawAvatar(myAvatar, own.avatarImage, own.avatar);
  byId("myIdentityLabel").textContent = own.alias !== "" ? own.alias : kOwnAnonymous;
  var count = 1 + members.list.length;
  byId("memberCount").textContent = memberCountText(count, onlineMemberCount());
  byId("chatPresence").textContent = count <= 1 ? kWaitingAlone : count + " 位成员";
  stack.replaceChildren.apply(stack, [memberRow(own, true)].concat(members.list.map(function (member) {
    return memberRow(member, false);
  })));
  document.body.classList.toggle("group-room", count > 2);
  paintRoomTitle();
  paintRoomBadges();
  refreshMessageSenders();
  if (roomSession.ready) {
    rememberSessionRoom();
    refreshSavedRooms();
  }
}

var kProfileSaved = "头像与昵称已更新";
var kAvatarStillPreparing = "请等待头像处理完成";
var renaming = false;

// Whether the open room may be changed from this page now: entered, shown and not concealed.
function roomEditable() {
  return roomSession.room !== null && roomSession.ready && members.own !== null && !isConcealed();
}

function showOverlay(overlay, shown) {
  overlay.classList.toggle("show", shown);
  syncOverlayInteraction();
}

function openRenameDialog() {
  if (!roomEditable()) return;
  byId("roomNameInput").value = currentRoomName();
  byId("renameError").textContent = "";
  showOverlay(byId("renameOverlay"), true);
  byId("roomNameInput").focus();
}

function closeRenameDialog() {
  if (!byId("renameOverlay").classList.contains("show")) return;
  byId("renameError").textContent = "";
  showOverlay(byId("renameOverlay"), false);
}

// Renames the open room; the shown name follows when the room state reports it.
async function submitRename() {
  if (renaming || !roomEditable()) return;
  var name = byId("roomNameInput").value.trim();
  var refused = checkRoomName(name);
  if (refused !== null) {
    byId("renameError").textContent = refused;
    return;
  }
  var epoch = sessionEpoch;
  renaming = true;
  byId("saveRoomNameBtn").disabled = true;
  try {
    await haldmereNative.renameRoom(name);
    if (epoch !== sessionEpoch) return;
    closeRenameDialog();
    showToast(kRenamed);
  } catch (error) {
    if (epoch === sessionEpoch) byId("renameError").textContent = cleanError(error, kChangeFailed);
  } finally {
    renaming = false;
    byId("saveRoomNameBtn").disabled = false;
  }
}

function closeNicknameForm() {
  var form = byId("roomNicknameForm");
  form.hidden = true;
  byId("roomNicknameError").textContent = "";
}

// The edit-profile button: shows the nickname form in the room's panel, or hides it.
function toggleNicknameForm() {
  var form = byId("roomNicknameForm");
  if (!form.hidden) {
    closeNicknameForm();
    return;
  }
  if (!roomEditable()) return;
  byId("roomMore").open = true;
  if (sidePanelMounted()) morvelSidePanel.open("room");
  byId("roomNicknameInput").value = members.own.alias;
  byId("roomNicknameError").textContent = "";
  form.hidden = false;
  byId("roomNicknameInput").focus();
}

function paintSaving() {
  byId("roomNicknameSave").textContent = members.saving ? kSaving : kSave;
  byId("roomNicknameSave").disabled = members.saving;
  byId("saveProfileBtn").disabled = members.saving;
}

// Saves the own profile of the open room (one save at a time); resolves whether it was saved.
async function saveOwnProfile(alias, picture, errorLine) {
  if (members.saving || !roomEditable()) return false;
  var epoch = sessionEpoch;
  members.saving = true;
  paintSaving();
  try {
    await haldmereNative.updateProfile(alias, picture);
    if (epoch !== sessionEpoch || members.own === null) return false;
    members.own.alias = alias;
    members.own.avatarImage = picture;
    roomSession.room.alias = alias;
    roomSession.room.avatarImage = picture;
    paintMembers();
    return true;
  } catch (error) {
    if (epoch === sessionEpoch) errorLine.textContent = cleanError(error, kChangeFailed);
    return false;
  } finally {
    if (epoch === sessionEpoch) {
      members.saving = false;
      paintSaving();
    }
  }
}

async function submitNickname() {
  if (members.own === null) return;
  var alias = byId("roomNicknameInput").value.trim();
  var refused = checkNickname(alias);
  if (refused !== null) {
    byId("roomNicknameError").textContent = refused;
    return;
  }
  byId("roomNicknameError").textContent = "";
  if (!(await saveOwnProfile(alias, members.own.avatarImage, byId("roomNicknameError")))) return;
  rememberSessionRoom();
  closeNicknameForm();
  showToast(kNicknameSaved);
}

function openProfileDialog() {
  if (members.saving || !roomEditable()) return;
  avatarDrafts.profile.image = members.own.avatarImage;
  avatarDrafts.profile.revision += 1;
  avatarDrafts.profile.busy = false;
  byId("profileAliasInput").value = members.own.alias;
  byId("profileError").textContent = "";
  byId("profileAvatarStatus").textContent = "";
  paintProfileDraft();
  showOverlay(byId("profileOverlay"), true);
  byId("profileAliasInput").focus();
}

function closeProfileDialog() {
  if (!byId("profileOverlay").classList.contains("show")) return;
  cancelAvatarCrop();
  avatarDrafts.profile.revision += 1;
  avatarDrafts.profile.busy = false;
  showOverlay(byId("profileOverlay"), false);
}

function paintProfileDraft() {
  var draft = avatarDrafts.profile;
  drawAvatar(byId("profileAvatarPreview"), draft.image, members.own === null ? NO_AVATAR : members.own.avatar);
  byId("profileAvatarRemove").hidden = draft.image === "";
  byId("profileAvatarUpload").disabled = draft.busy;
}

async function submitProfile() {
  if (members.own === null) return;
  var alias = byId("profileAliasInput").value.trim();
  var refused = checkNickname(alias);
  if (refused === null && avatarDrafts.profile.busy) refused = kAvatarStillPreparing;
  if (refused !== null) {
    byId("profileError").textContent = refused;
    return;
  }
  byId("profileError").textContent = "";
  var picture = isAvatarPicture(avatarDrafts.profile.image) ? avatarDrafts.profile.image : "";
  if (!(await saveOwnProfile(alias, picture, byId("profileError")))) return;
  rememberSessionRoom();
  closeProfileDialog();
  byId("roomMore").open = true;
  if (sidePanelMounted()) morvelSidePanel.open("room");
  showToast(kProfileSaved);
}

// --- the gate's avatars ---

var gateAvatarIndex = { create: randomAvatarIndex(-1), join: randomAvatarIndex(-1) };

// A chooser index (0 to 99) other than `previous`.
function randomAvatarIndex(previous) {
  var pick = new Uint32Array(1);
  for (var tries = 0; tries < 8; tries++) {
    crypto.getRandomValues(pick);
    var index = pick[0] % AVATAR_CHOOSER_COUNT;
    if (index !== previous) return index;
  }
  return (previous + 1) % AVATAR_CHOOSER_COUNT;
}

// The gate's avatar of "create" or "join": whether it is still being prepared, and what to enter with.
function gateAvatarState(kind) {
  var draft = kind === "join" ? avatarDrafts.join : avatarDrafts.create;
  return {
    preparing: draft.busy, avatarIndex: kind === "join" ? gateAvatarIndex.join : gateAvatarIndex.create,
    avatarImage: isAvatarPicture(draft.image) ? draft.image : ""
  };
}

// Another emoji for the gate's `kind`: it drops a prepared or preparing picture.
function chooseGateEmoji(kind) {
  gateAvatarIndex[kind] = randomAvatarIndex(gateAvatarIndex[kind]);
  dropAvatarDraft(kind);
  avatarDraftParts(kind).status.textContent = avatarEmoji(gateAvatarIndex[kind]);
}

// --- avatar pictures: the drafts of the gate's forms and of the profile dialog ---

var kReadingPicture = "正在读取图片…";
var kPictureReady = "头像已准备好";
var kPictureFailed = "图片处理失败";

function avatarDraftParts(kind) {
  if (kind === "join") {
    return {
      upload: byId("joinAvatarUpload"), file: byId("joinAvatarFile"), remove: byId("joinAvatarRemove"),
      status: byId("joinAvatarStatus")
    };
  }
  if (kind === "profile") {
    return {
      upload: byId("profileAvatarUpload"), file: byId("profileAvatarFile"), remove: byId("profileAvatarRemove"),
      status: byId("profileAvatarStatus")
    };
  }
  return {
    upload: byId("createAvatarUpload"), file: byId("createAvatarFile"), remove: byId("createAvatarRemove"),
    status: byId("createAvatarStatus")
  };
}

// Whether the gate or the dialog of `kind` holds its upload back now (besides an upload already running).
function avatarUploadHeld(kind) {
  if (kind === "create") return gate.creating || gate.generating || gate.admitting || roomSession.entering;
  if (kind === "join") return gate.admitting || roomSession.entering;
  return false;
}

function paintAvatarDraft(kind) {
  var draft = avatarDrafts[kind];
  var parts = avatarDraftParts(kind);
  parts.upload.disabled = draft.busy || avatarUploadHeld(kind);
  parts.remove.hidden = draft.image === "";
  if (kind === "profile") paintProfileDraft();
}

function paintGateAvatars() {
  paintAvatarDraft("create");
  paintAvatarDraft("join");
}

// Drops the prepared or preparing picture of `kind`: an upload still running becomes outdated.
function dropAvatarDraft(kind) {
  var draft = avatarDrafts[kind];
  draft.image = "";
  draft.revision += 1;
  draft.busy = false;
  avatarDraftParts(kind).status.textContent = "";
  paintAvatarDraft(kind);
}

// Crops `file` into the draft of `kind`. A result of an older choice (a newer upload, the remove button,
// another emoji, the profile dialog closed or another session) is ignored.
async function prepareAvatarDraft(kind, file) {
  var draft = avatarDrafts[kind];
  var parts = avatarDraftParts(kind);
  if (avatarUploadHeld(kind)) return;
  var revision = ++draft.revision;
  var epoch = sessionEpoch;
  var outdated = function () {
    return draft.revision !== revision || (kind === "profile" && epoch !== sessionEpoch);
  };
  draft.busy = true;
  parts.status.textContent = kReadingPicture;
  paintAvatarDraft(kind);
  try {
    var picture = await morvelAvatarCrop.open(file, {
      origin: parts.upload, isCurrent: function () { return !outdated(); },
      onToggle: function (open) {
        // The picture is final once the dialog closes: its button takes the focus back right away.
        if (!open && !outdated()) parts.upload.disabled = avatarUploadHeld(kind);
        syncOverlayInteraction();
      }
    });
    if (outdated()) return;
    if (picture === null) {
      parts.status.textContent = "";
    } else if (isAvatarPicture(picture)) {
      draft.image = picture;
      parts.status.textContent = kPictureReady;
    } else {
      parts.status.textContent = kPictureFailed;
    }
  } catch (error) {
    if (!outdated()) parts.status.textContent = cleanError(error, kPictureFailed);
  } finally {
    if (!outdated()) {
      draft.busy = false;
      paintAvatarDraft(kind);
    }
  }
}

// Closes an open crop (the page became unusable, or the dialog it serves closed): its upload ends as cancelled.
function cancelAvatarCrop() {
  if (morvelAvatarCrop.isOpen) morvelAvatarCrop.cancel({ focus: false, notify: true });
}

// The hidden file input of `kind` hands its file to the cropper once; the same file may be chosen again.
function wireAvatarUpload(kind, choose) {
  var parts = kind === "room" ? { upload: byId("roomAvatarUpload"), file: byId("roomAvatarFile") }
    : avatarDraftParts(kind);
  parts.upload.addEventListener("click", function () {
    if (!parts.upload.disabled) parts.file.click();
  });
  parts.file.addEventListener("change", function () {
    var file = parts.file.files && parts.file.files.length > 0 ? parts.file.files[0] : null;
    parts.file.value = "";
    if (file !== null) choose(file);
  });
}

// --- the room badge and the room picture ---

var ROOM_ICON = "assets/figma/room.svg";
var roomAvatar = { image: "", canEdit: false, busy: false, revision: 0, paintedKey: null };

// Draws the room badge into `target`: the custom picture, a composite of the badge members, or the room icon.
function drawRoomBadge(target, picture, badge) {
  if (isAvatarPicture(picture)) {
    drawAvatar(target, picture, "");
    return;
  }
  var layout = badgeLayout(badge.length);
  var key = layout.tiles.length === 0 ? "icon" : "grid:" + JSON.stringify(badge.slice(0, layout.tiles.length));
  if (members.drawn.get(target) === key) return;
  members.drawn.set(target, key);
  if (layout.tiles.length === 0) {
    var icon = document.createElement("img");
    icon.src = ROOM_ICON;
    icon.alt = "";
    icon.draggable = false;
    target.replaceChildren(icon);
    return;
  }
  var grid = document.createElement("span");
  grid.className = "badgeGrid span" + layout.span;
  layout.tiles.forEach(function (tile, i) {
    var cell = document.createElement("span");
    cell.className = "badgeTile bx" + tile.x + " by" + tile.y;
    drawAvatar(cell, badge[i].avatarImage, avatarEmoji(badge[i].avatarIndex));
    grid.appendChild(cell);
  });
  target.replaceChildren(grid);
}

// Repaints the open room's badges when the room or its badge data changed.
function paintRoomBadges() {
  var key = JSON.stringify([activeRoomCode(), roomAvatar.image, members.badge]);
  if (key === roomAvatar.paintedKey) return;
  roomAvatar.paintedKey = key;
  var row = roomSession.rowElements.get(activeRoomId());
  var targets = [byId("currentRoomIcon"), byId("headingRoomIcon"), byId("detailsRoomIcon")];
  // The open room's row in the list shows the same badge.
  if (row !== undefined && roomSession.room !== null) targets.push(row.querySelector(".roomIcon"));
  targets.forEach(function (target) {
    if (roomSession.room !== null) {
      drawRoomBadge(target, roomAvatar.image, members.badge);
    } else {
      members.drawn.delete(target);
      target.replaceChildren();
    }
  });
}

function paintRoomAvatarControls() {
  var editable = roomSession.room !== null && roomAvatar.canEdit;
  byId("roomAvatarActions").hidden = !editable;
  byId("roomAvatarUpload").disabled = roomAvatar.busy;
  byId("roomAvatarReset").disabled = roomAvatar.busy;
  byId("roomAvatarReset").hidden = roomAvatar.image === "";
}

// Shows the room's avatar of a room state (its `roomAvatar` and `canEditRoomAvatar`).
function applyRoomAvatar(state) {
  var given = state && typeof state === "object" ? state : {};
  if (typeof given.roomAvatar === "string") roomAvatar.image = isAvatarPicture(given.roomAvatar) ? given.roomAvatar : "";
  if (typeof given.canEditRoomAvatar === "boolean") roomAvatar.canEdit = given.canEditRoomAvatar;
  paintRoomAvatarControls();
  paintRoomBadges();
}

// Crops a picture for the open room and sets it; outdated when the session, the revision or the edit right
// changed meanwhile.
async function uploadRoomAvatar(file) {
  if (roomAvatar.busy || roomSession.room === null || !roomAvatar.canEdit) return;
  var epoch = sessionEpoch;
  var revision = ++roomAvatar.revision;
  var status = byId("roomAvatarStatus");
  var outdated = function () {
    return epoch !== sessionEpoch || revision !== roomAvatar.revision || !roomAvatar.canEdit || roomSession.room === null;
  };
  roomAvatar.busy = true;
  status.textContent = kReadingPicture;
  paintRoomAvatarControls();
  var picture = null;
  try {
    picture = await morvelAvatarCrop.open(file, {
      origin: byId("roomAvatarUpload"), isCurrent: function () { return !outdated(); },
      onToggle: function (open) {
        if (!open && !outdated()) byId("roomAvatarUpload").disabled = false;
        syncOverlayInteraction();
      }
    });
    if (!outdated() && picture === null) status.textContent = "";
  } catch (error) {
    if (!outdated()) status.textContent = cleanError(error, kPictureFailed);
  }
  if (epoch !== sessionEpoch) return;
  roomAvatar.busy = false;
  paintRoomAvatarControls();
  if (outdated() || picture === null) return;
  if (!isAvatarPicture(picture)) {
    status.textContent = kPictureFailed;
    return;
  }
  await changeRoomAvatar(picture);
}

// Sets the room's picture (`picture`, "" for the automatic badge) and applies the answer.
async function changeRoomAvatar(picture) {
  if (roomAvatar.busy || roomSession.room === null || !roomAvatar.canEdit) return;
  if (picture !== "" && !isAvatarPicture(picture)) return;
  var epoch = sessionEpoch;
  var status = byId("roomAvatarStatus");
  roomAvatar.busy = true;
  roomAvatar.revision += 1;
  paintRoomAvatarControls();
  try {
    var answer = await haldmereNative.setRoomAvatar(picture);
    if (epoch !== sessionEpoch) return;
    applyRoomState(answer);
    rememberSessionRoom();
    refreshSavedRooms();
    status.textContent = picture === "" ? "已恢复自动头像" : "房间头像已更新";
  } catch (error) {
    if (epoch === sessionEpoch) status.textContent = cleanError(error, picture === "" ? "恢复失败" : "房间头像更新失败");
  } finally {
    if (epoch === sessionEpoch) {
      roomAvatar.busy = false;
      paintRoomAvatarControls();
    }
  }
}

// Escape closes the room's dialogs and the room menu.
function closeRoomDialogs() {
  closeRenameDialog();
  closeProfileDialog();
  closeNicknameForm();
  byId("roomMore").open = false;
}

function wireMembers() {
  haldmereNative.onProfiles(function (view) {
    if (!roomSession.entering) applyProfiles(view);
  });
  onTick(paintRoomTitle);
  byId("roomNameBtn").addEventListener("click", openRenameDialog);
  byId("closeRenameBtn").addEventListener("click", closeRenameDialog);
  byId("renameForm").addEventListener("submit", function (event) {
    event.preventDefault();
    submitRename();
  });
  byId("editProfileBtn").addEventListener("click", toggleNicknameForm);
  byId("roomNicknameForm").addEventListener("submit", function (event) {
    event.preventDefault();
    submitNickname();
  });
  byId("myAvatar").addEventListener("click", openProfileDialog);
  byId("roomAvatarReset").addEventListener("click", function () {
    changeRoomAvatar("");
  });
  byId("createAvatarSelect").addEventListener("click", function () {
    chooseGateEmoji("create");
  });
  byId("joinAvatarSelect").addEventListener("click", function () {
    chooseGateEmoji("join");
  });
  ["create", "join", "profile"].forEach(function (kind) {
    wireAvatarUpload(kind, function (file) {
      prepareAvatarDraft(kind, file);
    });
    avatarDraftParts(kind).remove.addEventListener("click", function () {
      dropAvatarDraft(kind);
    });
  });
  wireAvatarUpload("room", uploadRoomAvatar);
  onTick(paintGateAvatars);
  window.addEventListener("pagehide", function () {
    ["create", "join", "profile"].forEach(function (kind) {
      avatarDrafts[kind].revision += 1;
      avatarDrafts[kind].busy = false;
    });
  });
  byId("closeProfileBtn").addEventListener("click", closeProfileDialog);
  byId("profileForm").addEventListener("submit", function (event) {
    event.preventDefault();
    submitProfile();
  });
  [byId("renameOverlay"), byId("profileOverlay"), byId("roomNicknameForm")].forEach(function (layer) {
    layer.addEventListener("keydown", function (event) {
      if (event.key !== "Escape") return;
      event.preventDefault();
      closeRoomDialogs();
    });
  });
  // The page's first state stands until a room is entered.
  members.paintedKey = JSON.stringify([null, [], null]);
}

// ---------------------------------------------------------------------------------------------------------
// Composer, mentions and draft privacy
// ---------------------------------------------------------------------------------------------------------

var IMAGE_MAX_BYTES = 12 * 1024 * 1024;
var BATCH_MAX_FILES = 8;
var BATCH_MAX_BYTES = 30 * 1024 * 1024;
var MENTION_QUERY_MAX = 24;
var MENTION_CANDIDATES_MAX = 32;
var DRAFT_CHECK_MS = 500;
var WITHDRAW_WINDOW_MS = 120000;
var INPUT_LINE_MIN_PX = 20;
var INPUT_MAX_PX = 160;
var MESSAGE_MENU_WIDTH = 180;
var MESSAGE_MENU_HEIGHT = 125;
var MENU_MARGIN = 8;
var DRAFT_SHORTCUT_KEY = "morvel.draftRevealShortcut";
var ATTACHMENT_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", gif: "image/gif" };
var ACCEPTED_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];

var kWrongType = "仅支持 PNG、JPG、WebP 和 GIF";
var kTooLarge = "单张图片或 GIF 不能超过 12 MB";
var kBatchFull = "每次最多 8 张，总大小不超过 30 MB";
var kAttachTitle = "发送图片或 GIF · 离线成员上线后自动补发";
var kSending = "正在发送";
var kWaitingMembers = "等待其他成员加入";
var kSend = "发送";
var kPendingAlt = "待发送图片";
var kRemoveMark = "×";
var kEncrypting = "正在本机检测并加密…";
var kOverLimitSuffix = " 超过 12 MB 限制";
var kOctetStreamType = "application/octet-stream";
var kNoRecipients = "成员已断开，消息未发送";
var kSavedLocally = "消息已保存在本机，重新进入房间即可查看";
var kSendFailed = "发送失败";
var kWaitingDelivery = "等待送达";
var kQuotedAttachments = "[图片 / GIF]";
var kQuoteFailed = "引用未完成，请重试";
var kWithdrawTooLate = "超过两分钟，无法撤回";
var kWithdrawFailed = "撤回失败，请重试";
var kAllMembersName = "所有人";
var kPickerTitle = "提到房间成员";
var kHintAll = "通知房间所有成员";
var kHintOffline = "离线";
var kHintOnline = "在线";
var kShortcutRecording = "请按下组合键，Esc 取消";
var kShortcutSet = "设置快捷键";
var kShortcutDemoHead = "按住 ";
var kShortcutDemoNone = "按住快捷键";
var kShortcutHelp = "使用带 ⌘、⌃ 或 ⌥ 的组合键；避开系统常用快捷键。";
var kShortcutRefused = "这个组合键不可用，请换一个，例如 ⌃⇧Space。";
var kShortcutSaved = "已设置，仅在当前输入框中生效。";
var kShortcutCleared = "已恢复鼠标按住查看。";
var kShortcutSaveFailed = "未能保存快捷键，请重试。";

// --- pure rules (also run as tables under node) ---

// The type of an attachment: its own, else the one of its extension, else "".
function attachmentType(file) {
  if (file && typeof file.type === "string" && file.type !== "") return file.type;
  var match = /\.([A-Za-z0-9]+)$/.exec(file && typeof file.name === "string" ? file.name : "");
  return match && ATTACHMENT_TYPES[match[1].toLowerCase()] ? ATTACHMENT_TYPES[match[1].toLowerCase()] : "";
}

// Which of `files` join the `pending` ones ({file}), in order: {added: [{file, type}], warning} with the last
// refusal's text, or "" when every file was taken.
function acceptAttachments(pending, files) {
  var count = Array.isArray(pending) ? pending.length : 0;
  var total = 0;
  (Array.isArray(pending) ? pending : []).forEach(function (entry) {
    total += entry && entry.file && Number.isFinite(entry.file.size) ? entry.file.size : 0;
  });
  var added = [];
  var warning = "";
  var list = Array.isArray(files) ? files : Array.from(files || []);
  for (var i = 0; i < list.length; i++) {
    var file = list[i];
    var type = attachmentType(file);
    var size = file && Number.isFinite(file.size) ? file.size : 0;
    if (ACCEPTED_TYPES.indexOf(type) < 0) {
      warning = kWrongType;
      continue;
    }
    if (size <= 0 || size > IMAGE_MAX_BYTES) {
      warning = kTooLarge;
      continue;
    }
    if (count >= BATCH_MAX_FILES || total + size > BATCH_MAX_BYTES) {
      warning = kBatchFull;
      break;
    }
    added.push({ file: file, type: type });
    count++;
    total += size;
  }
  return { added: added, warning: warning };
}

// The mention being typed before `caret`: {start, query} when "@" or "＠" is followed by 0-24 characters of
// which none is "@", "＠" or a line break, and that "@" lies outside the `mentions`; else null.
function mentionQuery(text, caret, mentions) {
  var value = typeof text === "string" ? text : "";
  var at = Number.isSafeInteger(caret) ? Math.max(0, Math.min(caret, value.length)) : value.length;
  var before = value.slice(0, at);
  var match = /[@＠]([^@＠\r\n\u2028\u2029]*)$/.exec(before);
  if (match === null || Array.from(match[1]).length > MENTION_QUERY_MAX) return null;
  var start = match.index;
  var inside = (Array.isArray(mentions) ? mentions : []).some(function (mention) {
    return start >= mention.start && start < mention.start + mention.length;
  });
  return inside ? null : { start: start, query: match[1] };
}

// The draft mentions after the input went from `oldText` to `newText`: {text, mentions, caret}. The common
// prefix and suffix delimit the edit; mentions overlapping it are dropped, later ones shift, one whose text no
// longer reads its label is dropped. A deleting edit that touches a mention (or a backward delete of the space
// right after one) removes the whole mention from the text: then `text` and `caret` say where the input goes.
function followMentions(oldText, newText, mentions, options) {
  var before = typeof oldText === "string" ? oldText : "";
  var after = typeof newText === "string" ? newText : "";
  var list = Array.isArray(mentions) ? mentions : [];
  var given = options || {};
  var prefix = 0;
  var limit = Math.min(before.length, after.length);
  while (prefix < limit && before.charCodeAt(prefix) === after.charCodeAt(prefix)) prefix++;
  var suffix = 0;
  while (suffix < limit - prefix &&
    before.charCodeAt(before.length - 1 - suffix) === after.charCodeAt(after.length - 1 - suffix)) suffix++;
  var oldEnd = before.length - suffix;
  if (given.deleting === true && oldEnd > prefix) {
    var from = prefix;
    var to = oldEnd;
    var touched = false;
    list.forEach(function (mention) {
      var end = mention.start + mention.length;
      var spaceAfter = given.backward === true && oldEnd - prefix === 1 && end === prefix &&
        before.charAt(prefix) === " ";
      if ((mention.start < oldEnd && end > prefix) || spaceAfter) {
        touched = true;
        from = Math.min(from, mention.start);
        to = Math.max(to, end, spaceAfter ? prefix + 1 : 0);
      }
    });
    if (touched) {
      var removed = before.slice(0, from) + before.slice(to);
      var followed = followMentions(before, removed, list, {});
      return { text: removed, mentions: followed.mentions, caret: from };
    }
  }
  var delta = after.length - before.length;
  var kept = [];
  list.forEach(function (mention) {
    var end = mention.start + mention.length;
    var overlaps = oldEnd > prefix ? mention.start < oldEnd && end > prefix : mention.start < prefix && end > prefix;
    if (overlaps) return;
    var moved = Object.assign({}, mention);
    if (mention.start >= oldEnd) moved.start = mention.start + delta;
    if (after.slice(moved.start, moved.start + moved.length) !== moved.label) return;
    kept.push(moved);
  });
  return { text: after, mentions: kept, caret: null };
}

// What a draft sends: {text, mentions} with the text trimmed and the mentions made relative to it, then
// normalised as received mentions are.
function sendForm(text, mentions) {
  var value = typeof text === "string" ? text : "";
  var trimmed = value.trim();
  var lead = trimmed === "" ? 0 : value.indexOf(trimmed);
  var shifted = (Array.isArray(mentions) ? mentions : []).map(function (mention) {
    return { peerId: mention.peerId, start: mention.start - lead, length: mention.length };
  });
  return { text: trimmed, mentions: normalizeMentions(trimmed, shifted) };
}

// The members the picker offers for `query`: all members first, then each other member whose name (else the
// nameless one's), lower-cased by locale, holds the lower-cased query; at most 32.
function mentionCandidates(members, query) {
  var wanted = String(query || "").toLocaleLowerCase();
  var all = [{ peerId: ALL_MEMBERS_ID, name: kAllMembersName, all: true }];
  (Array.isArray(members) ? members : []).forEach(function (member) {
    if (!member || member.peerId === ALL_MEMBERS_ID) return;
    var name = typeof member.name === "string" && member.name !== "" ? member.name : kNamelessMember;
    all.push({ peerId: member.peerId, name: name, online: member.online === true, avatar: member.avatar });
  });
  return all.filter(function (candidate) {
    return candidate.name.toLocaleLowerCase().indexOf(wanted) >= 0;
  }).slice(0, MENTION_CANDIDATES_MAX);
}

// Where the message menu opens for a pointer at (x, y) in a window `width` by `height`: {left, top}.
function messageMenuPosition(x, y, width, height) {
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, width - MESSAGE_MENU_WIDTH)),
    top: Math.max(MENU_MARGIN, Math.min(y, height - MESSAGE_MENU_HEIGHT))
  };
}

// The mention picker's box over a composer `composer` ({left, top}) in a window `width` by `height`:
// {left, width, bottom, maxHeight} (bottom measured from the window's bottom edge).
function mentionPickerRect(composer, width, height) {
  var boxWidth = Math.min(310, width - 24);
  return {
    left: Math.max(12, Math.min(composer.left + 18, width - boxWidth - 12)),
    width: boxWidth,
    bottom: Math.max(12, height - composer.top + 8),
    maxHeight: Math.max(100, Math.min(280, composer.top - 70))
  };
}

// The input's height: one line when empty, else its content up to max(one line, min(160, window / 4)).
function composerInputHeight(lineHeight, contentHeight, windowHeight, empty) {
  var line = Math.max(INPUT_LINE_MIN_PX, Number.isFinite(lineHeight) ? lineHeight : 0);
  var limit = Math.max(line, Math.min(INPUT_MAX_PX, Math.round(windowHeight / 4)));
  return empty ? line : Math.min(limit, Math.max(line, contentHeight));
}

// Whether an own message sent at `sentAt` may still be withdrawn at `now`.
function withdrawAllowed(sentAt, now) {
  return Number.isFinite(sentAt) && now - sentAt < WITHDRAW_WINDOW_MS;
}

// --- the page ---

var composer = {
  sending: false,
  composing: false,
  pending: [], // {id, file, url, type}
  replyTo: null,
  mentions: [],
  lastText: "",
  draftTimer: null,
  privacy: null,
  menuRecord: null,
  picker: { open: false, start: 0, query: "", items: [], highlight: -1 },
  ownsFocus: false,
  recording: false,
  shortcut: null,
  mode: null,
  deleting: null
};

function composerSending() {
  return composer.sending;
}

function composerInput() {
  return byId("messageInput");
}

// Whether the composer may act: a room open, not concealed.
function composerUsable() {
  return roomSession.room !== null && !isConcealed();
}

function randomAttachmentId() {
  var bytes = randomBytes(12);
  var text = "";
  for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function resizeComposerInput() {
  var input = composerInput();
  if (composer.composing) return;
  var style = getComputedStyle(input);
  var line = parseFloat(style.lineHeight);
  input.style.height = "auto";
  var height = composerInputHeight(line, input.scrollHeight, window.innerHeight, input.value === "");
  input.style.height = height + "px";
}

function refreshComposer() {
  var usable = composerUsable();
  var input = composerInput();
  var allowed = sendingAllowed();
  var alone = otherMemberCount() < 1;
  var empty = input.value.trim() === "" && composer.pending.length === 0;
  input.disabled = !usable || composer.sending;
  byId("emojiBtn").disabled = !usable || composer.sending;
  var attach = byId("attachBtn");
  attach.disabled = !usable || composer.sending || !allowed;
  attach.title = kAttachTitle;
  var send = byId("sendBtn");
  send.disabled = !usable || composer.sending || !allowed || alone || empty;
  send.title = composer.sending ? kSending : alone ? kWaitingMembers : kSend;
  send.setAttribute("aria-label", composer.sending ? kSending : kSend);
  byId("attachmentTray").querySelectorAll("button").forEach(function (button) {
    button.disabled = composer.sending;
  });
  if (composer.privacy !== null) {
    var mode = currentTextDisplay();
    if (mode !== composer.mode) {
      composer.mode = mode;
      composer.privacy.setMode(mode);
      paintShortcutSettings();
    } else {
      composer.privacy.refresh();
    }
  }
}

function mayFocusComposer() {
  return canFocusComposer() && !composer.sending && !composer.composing;
}

function focusComposer() {
  if (!mayFocusComposer()) return;
  composerInput().focus();
  composer.ownsFocus = true;
}

// --- attachments ---

function paintTray() {
  var tray = byId("attachmentTray");
  tray.replaceChildren();
  composer.pending.forEach(function (entry) {
    var item = document.createElement("div");
    item.className = "pendingAttachment";
    var image = document.createElement("img");
    image.alt = kPendingAlt;
    image.src = entry.url;
    var remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = kRemoveMark;
    remove.disabled = composer.sending;
    remove.addEventListener("click", function () {
      removeAttachment(entry.id);
    });
    item.append(image, remove);
    tray.appendChild(item);
  });
}

function removeAttachment(id) {
  if (composer.sending) return;
  composer.pending = composer.pending.filter(function (entry) {
    if (entry.id !== id) return true;
    URL.revokeObjectURL(entry.url);
    return false;
  });
  paintTray();
  refreshComposer();
}

function clearAttachments() {
  composer.pending.forEach(function (entry) {
    URL.revokeObjectURL(entry.url);
  });
  composer.pending = [];
  paintTray();
}

function addAttachments(files) {
  if (!composerUsable() || composer.sending || !sendingAllowed()) return;
  var result = acceptAttachments(composer.pending, files);
  result.added.forEach(function (item) {
    composer.pending.push({ id: randomAttachmentId(), file: item.file, type: item.type,
      url: URL.createObjectURL(item.file) });
  });
  if (result.warning !== "") showToast(result.warning);
  paintTray();
  refreshComposer();
}

// --- the draft check ---

function cancelDraftCheck() {
  if (composer.draftTimer !== null) clearTimeout(composer.draftTimer);
  composer.draftTimer = null;
}

function scheduleDraftCheck() {
  cancelDraftCheck();
  if (composer.composing || composer.sending || !composerUsable()) return;
  composer.draftTimer = setTimeout(function () {
    composer.draftTimer = null;
    if (composer.composing || composer.sending || !composerUsable()) return;
    var api = typeof haldmereNative === "undefined" ? null : haldmereNative;
    if (api === null || typeof api.checkDraft !== "function") return;
    Promise.resolve(api.checkDraft(composerInput().value.trim())).catch(function () {});
  }, DRAFT_CHECK_MS);
}

// --- sending ---

function sendFeedback(text) {
  var line = byId("sendFeedback");
  line.textContent = text;
  line.hidden = text === "";
}

function readFileBytes(file) {
  return file.arrayBuffer().then(function (buffer) {
    return new Uint8Array(buffer);
  });
}

function recipientIds(answer) {
  var seen = [];
  (Array.isArray(answer && answer.recipients) ? answer.recipients : []).forEach(function (id) {
    if (typeof id === "string" && seen.indexOf(id) < 0) seen.push(id);
  });
  return seen;
}

async function sendComposed() {
  var input = composerInput();
  var form = sendForm(input.value, composer.mentions);
  var api = typeof haldmereNative === "undefined" ? null : haldmereNative;
  if (!composerUsable() || roomHasExpired(roomSession.room, wallNow(), monoNow()) || composer.sending ||
      api === null || otherMemberCount() < 1 || (form.text === "" && composer.pending.length === 0)) {
    return;
  }
  var epoch = sessionEpoch;
  sendFeedback("");
  composer.sending = true;
  closeMentionPicker();
  cancelDraftCheck();
  var box = byId("processBox");
  byId("procText").textContent = kEncrypting;
  box.classList.add("show");
  refreshComposer();
  var files = composer.pending.map(function (entry) {
    return entry;
  });
  var attachments = [];
  var accepted = false;
  var view = null;
  try {
    for (var i = 0; i < files.length; i++) {
      if (files[i].file.size > IMAGE_MAX_BYTES) throw new Error(files[i].file.name + kOverLimitSuffix);
      attachments.push({ name: files[i].file.name, type: files[i].type || files[i].file.type || kOctetStreamType,
        data: await readFileBytes(files[i].file) });
    }
    var answer = await api.sendMessage({ text: form.text, attachments: attachments, replyTo: composer.replyTo,
      mentions: form.mentions });
    if (epoch !== sessionEpoch) return;
    var recipients = recipientIds(answer);
    if (recipients.length === 0) throw new Error(kNoRecipients);
    accepted = true;
    cancelReply();
    clearAttachments();
    input.value = "";
    composer.lastText = "";
    composer.mentions = [];
    closeMentionPicker();
    composer.sending = false;
    box.classList.remove("show");
    resizeComposerInput();
    refreshComposer();
    focusComposer();
    var descriptors = Array.isArray(answer.attachments) ? answer.attachments : [];
    view = {
      messageId: answer.messageId,
      arrivalOrder: answer.arrivalOrder,
      sentAt: answer.sentAt,
      out: true,
      text: form.text,
      quote: answer.quote,
      mentions: answer.mentions,
      recipientProfiles: Array.isArray(answer.recipientProfiles) ? answer.recipientProfiles
        : recipients.map(function (id) {
          return { peerId: id, alias: memberName(id) };
        }),
      receipt: Object.assign({ total: recipients.length }, answer.receipt || {}),
      attachments: attachments.map(function (item, index) {
        var descriptor = descriptors[index];
        if (descriptor && descriptor.lazy === true) return Object.assign({ size: item.data.length }, descriptor);
        return { name: item.name, type: item.type, data: item.data };
      })
    };
    await renderMessage(view, { status: kWaitingDelivery });
  } catch (error) {
    if (epoch === sessionEpoch) {
      var text = accepted ? kSavedLocally : cleanError(error, kSendFailed);
      showToast(text);
      if (text.indexOf("本地模型") >= 0 || text.indexOf("未发送") >= 0) sendFeedback(text);
    }
  } finally {
    attachments.forEach(function (item) {
      if (item.data instanceof Uint8Array) item.data.fill(0);
    });
    if (view !== null) eraseView(view);
    if (!accepted && epoch === sessionEpoch) {
      composer.sending = false;
      box.classList.remove("show");
      refreshComposer();
      focusComposer();
    }
  }
}

// --- quoting ---

function cancelReply() {
  composer.replyTo = null;
  byId("replyPreview").hidden = true;
  byId("replyPreviewText").textContent = "";
  if (composer.privacy !== null) composer.privacy.refresh();
}

function cancelReplyTo(id) {
  if (composer.replyTo !== null && composer.replyTo === id) cancelReply();
}

async function quoteMessage(record) {
  var epoch = sessionEpoch;
  if (!recordCurrent(record) || !(record.revealed || composer.menuRecord === record) || !canReadMessages()) return;
  try {
    var text = await openTextPart(sessionKey, record.textPart);
    if (text === "" && record.files.length > 0) text = kQuotedAttachments;
    if (epoch !== sessionEpoch || !recordCurrent(record)) return;
    var name = record.out ? memberName(ownMemberId()) : senderDisplayName(record);
    composer.replyTo = record.id;
    byId("replyPreviewText").textContent = String(name || "") + kQuoteSeparator +
      Array.from(text).slice(0, QUOTE_CHARS).join("");
    byId("replyPreview").hidden = false;
    closeComposerMenus();
    closeMessageMenu();
    composerInput().focus();
    refreshComposer();
  } catch (error) {
    showToast(kQuoteFailed);
  }
}

// --- the message menu ---

function openMessageMenu(record, event) {
  if (!canReadMessages() || !recordCurrent(record)) return;
  var menu = byId("messageMenu");
  composer.menuRecord = record;
  var place = messageMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
  menu.style.left = place.left + "px";
  menu.style.top = place.top + "px";
  var withdraw = menu.querySelector('[data-action="withdraw"]');
  withdraw.hidden = !record.out;
  var allowed = withdrawAllowed(record.sentAt, wallNow());
  withdraw.disabled = !allowed;
  withdraw.title = allowed ? "" : kWithdrawTooLate;
  menu.hidden = false;
}

function closeMessageMenu() {
  var menu = byId("messageMenu");
  var record = composer.menuRecord;
  composer.menuRecord = null;
  if (menu.hidden) return;
  menu.hidden = true;
  if (record !== null && record.revealed && !automaticApplies()) concealRow(record);
}

async function withdrawFromMenu() {
  var record = composer.menuRecord;
  closeMessageMenu();
  if (record === null || !record.out) return;
  if (!withdrawAllowed(record.sentAt, wallNow())) {
    showToast(kWithdrawTooLate);
    return;
  }
  try {
    await haldmereNative.withdrawMessage(record.id);
    applyWithdrawal({ messageId: record.id }, true);
  } catch (error) {
    showToast(cleanError(error, kWithdrawFailed));
  }
}

// --- mentions ---

function closeMentionPicker() {
  composer.picker.open = false;
  composer.picker.highlight = -1;
  byId("mentionPicker").hidden = true;
}

function closeComposerMenus() {
  closeMentionPicker();
}

function paintMentionPicker() {
  var picker = byId("mentionPicker");
  var list = [];
  var title = document.createElement("div");
  title.className = "mentionTitle";
  title.textContent = kPickerTitle;
  list.push(title);
  composer.picker.items.forEach(function (candidate, index) {
    var item = document.createElement("button");
    item.type = "button";
    item.className = "mentionItem" + (index === composer.picker.highlight ? " active" : "");
    item.setAttribute("role", "option");
    item.setAttribute("aria-selected", index === composer.picker.highlight ? "true" : "false");
    var avatar = document.createElement("span");
    avatar.className = "mentionAvatar";
    avatar.textContent = candidate.all ? "@" : typeof candidate.avatar === "string" ? candidate.avatar : "";
    var name = document.createElement("span");
    name.className = "mentionName";
    name.textContent = candidate.name;
    var hint = document.createElement("span");
    hint.className = "mentionHint";
    hint.textContent = candidate.all ? kHintAll : candidate.online ? kHintOnline : kHintOffline;
    item.append(avatar, name, hint);
    item.addEventListener("pointerdown", function (event) {
      event.preventDefault();
    });
    item.addEventListener("click", function () {
      chooseMention(candidate);
    });
    list.push(item);
  });
  picker.replaceChildren.apply(picker, list);
  var box = byId("roomComposer").getBoundingClientRect();
  var rect = mentionPickerRect(box, window.innerWidth, window.innerHeight);
  picker.style.position = "fixed";
  picker.style.left = rect.left + "px";
  picker.style.width = rect.width + "px";
  picker.style.bottom = rect.bottom + "px";
  picker.style.maxHeight = rect.maxHeight + "px";
}

function updateMentionPicker() {
  var input = composerInput();
  var found = input.selectionStart === input.selectionEnd && mayFocusComposer()
    ? mentionQuery(input.value, input.selectionEnd, composer.mentions) : null;
  if (found === null || (composer.composing && found.query !== "")) {
    closeMentionPicker();
    return;
  }
  var items = mentionCandidates(roomMembers(), found.query);
  if (items.length === 0) {
    closeMentionPicker();
    return;
  }
  if (!composer.picker.open) closeEmojiPanels();
  composer.picker = { open: true, start: found.start, query: found.query, items: items,
    highlight: composer.picker.open ? Math.min(composer.picker.highlight, items.length - 1) : -1 };
  byId("mentionPicker").hidden = false;
  paintMentionPicker();
}

function chooseMention(candidate) {
  var input = composerInput();
  var start = composer.picker.start;
  var end = start + 1 + composer.picker.query.length;
  var label = "@" + candidate.name;
  var before = input.value;
  var text = before.slice(0, start) + label + " " + before.slice(end);
  var followed = followMentions(before, text, composer.mentions, {});
  followed.mentions.push({ peerId: candidate.peerId, start: start, length: label.length, label: label });
  followed.mentions.sort(function (a, b) {
    return a.start - b.start;
  });
  input.value = text;
  composer.mentions = followed.mentions;
  composer.lastText = text;
  var caret = start + label.length + 1;
  input.setSelectionRange(caret, caret);
  closeMentionPicker();
  input.focus();
  resizeComposerInput();
  refreshComposer();
}

function pickerKey(event) {
  var picker = composer.picker;
  if (!picker.open) return false;
  var count = picker.items.length;
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    var down = event.key === "ArrowDown";
    picker.highlight = picker.highlight < 0 ? (down ? 0 : count - 1) : (picker.highlight + (down ? 1 : count - 1)) % count;
    paintMentionPicker();
    return true;
  }
  if ((event.key === "Enter" || event.key === "Tab") && picker.highlight >= 0) {
    chooseMention(picker.items[picker.highlight]);
    return true;
  }
  if (event.key === "Escape") {
    closeMentionPicker();
    return true;
  }
  return false;
}

// --- input ---

function inputEdited() {
  var input = composerInput();
  var followed = followMentions(composer.lastText, input.value, composer.mentions, composer.deleting || {});
  composer.deleting = null;
  if (followed.caret !== null) {
    input.value = followed.text;
    input.setSelectionRange(followed.caret, followed.caret);
  }
  composer.mentions = followed.mentions;
  composer.lastText = input.value;
  sendFeedback("");
  resizeComposerInput();
  updateMentionPicker();
  scheduleDraftCheck();
  refreshComposer();
}

// After the window was resized or became active or visible: hover mode covers what was revealed, the input
// fits again and the focus goes back to the composer only when it had it and no other control took it since.
function composerLayoutChanged() {
  if (currentTextDisplay() === "hover") concealMessages();
  resizeComposerInput();
  refreshComposer();
  var holder = document.activeElement;
  if (composer.ownsFocus && (holder === null || holder === document.body || holder === composerInput())) {
    focusComposer();
  }
}

function clearComposer() {
  cancelDraftCheck();
  cancelReply();
  clearAttachments();
  closeMentionPicker();
  closeMessageMenu();
  var input = composerInput();
  input.value = "";
  composer.lastText = "";
  composer.mentions = [];
  composer.sending = false;
  byId("processBox").classList.remove("show");
  sendFeedback("");
  resizeComposerInput();
  refreshComposer();
}

// --- the reveal shortcut's settings ---

function loadDraftShortcut() {
  try {
    return MorvelComposerPrivacy.normalizeShortcut(JSON.parse(localStorage.getItem(DRAFT_SHORTCUT_KEY)));
  } catch (error) {
    return null;
  }
}

function paintShortcutSettings() {
  var label = MorvelComposerPrivacy.shortcutLabel(composer.shortcut);
  byId("roomDraftShortcutRecord").textContent = composer.recording ? kShortcutRecording
    : label === "" ? kShortcutSet : label;
  byId("roomDraftShortcutClear").hidden = label === "";
  var demo = document.querySelector(".draftShortcutDemo summary");
  if (demo !== null) demo.textContent = label === "" ? kShortcutDemoNone : kShortcutDemoHead + label;
  byId("roomDraftShortcutRecord").closest(".draftShortcut").hidden = currentTextDisplay() !== "hover";
}

function saveDraftShortcut(chord, status) {
  try {
    localStorage.setItem(DRAFT_SHORTCUT_KEY, JSON.stringify(chord));
  } catch (error) {
    byId("roomDraftShortcutStatus").textContent = kShortcutSaveFailed;
    return;
  }
  composer.shortcut = chord;
  if (composer.privacy !== null) composer.privacy.setShortcut(chord);
  byId("roomDraftShortcutStatus").textContent = status;
}

function stopRecording() {
  composer.recording = false;
  paintShortcutSettings();
}

function wireShortcutSettings() {
  var record = byId("roomDraftShortcutRecord");
  record.addEventListener("click", function () {
    composer.recording = true;
    byId("roomDraftShortcutStatus").textContent = kShortcutHelp;
    paintShortcutSettings();
  });
  record.addEventListener("keydown", function (event) {
    if (!composer.recording) return;
    if (event.key === "Escape" || event.key === "Tab") {
      stopRecording();
      return;
    }
    event.preventDefault();
    if (["Meta", "Control", "Alt", "Shift", "OS"].indexOf(event.key) >= 0) return;
    var chord = MorvelComposerPrivacy.normalizeShortcut({ code: event.code, meta: event.metaKey,
      ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey });
    if (chord === null) {
      byId("roomDraftShortcutStatus").textContent = kShortcutRefused;
      return;
    }
    composer.recording = false;
    saveDraftShortcut(chord, kShortcutSaved);
    paintShortcutSettings();
  });
  record.addEventListener("blur", stopRecording);
  window.addEventListener("blur", function () {
    if (composer.recording) stopRecording();
  });
  byId("roomDraftShortcutClear").addEventListener("click", function () {
    saveDraftShortcut(null, kShortcutCleared);
    paintShortcutSettings();
  });
}

function wireComposer() {
  var input = composerInput();
  composer.shortcut = loadDraftShortcut();
  composer.privacy = MorvelComposerPrivacy.attach({
    input: input,
    mirror: byId("draftPrivacyMirror"),
    peek: byId("draftPeekBtn"),
    quote: byId("replyPreviewText"),
    quoteContainer: byId("replyPreview")
  });
  composer.privacy.setShortcut(composer.shortcut);
  input.addEventListener("beforeinput", function (event) {
    var type = String(event.inputType || "");
    composer.deleting = type.indexOf("delete") === 0
      ? { deleting: true, backward: type === "deleteContentBackward" } : null;
  });
  input.addEventListener("input", inputEdited);
  input.addEventListener("click", updateMentionPicker);
  input.addEventListener("compositionstart", function () {
    composer.composing = true;
    cancelDraftCheck();
  });
  input.addEventListener("compositionend", function () {
    composer.composing = false;
    inputEdited();
  });
  input.addEventListener("keydown", function (event) {
    if (pickerKey(event)) {
      event.preventDefault();
      return;
    }
    if (event.key === "Escape" && composer.replyTo !== null) {
      cancelReply();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing && !composer.composing) {
      event.preventDefault();
      sendComposed();
    }
  });
  input.addEventListener("focus", function () {
    composer.ownsFocus = true;
  });
  input.addEventListener("paste", function (event) {
    var files = event.clipboardData ? Array.from(event.clipboardData.files || []) : [];
    if (files.length === 0) return;
    event.preventDefault();
    addAttachments(files);
  });
  var area = byId("roomComposer");
  area.addEventListener("dragover", function (event) {
    event.preventDefault();
  });
  area.addEventListener("drop", function (event) {
    event.preventDefault();
    addAttachments(event.dataTransfer ? Array.from(event.dataTransfer.files || []) : []);
  });
  byId("attachBtn").addEventListener("click", function () {
    byId("fileInput").click();
  });
  byId("fileInput").multiple = true;
  byId("fileInput").addEventListener("change", function () {
    var chosen = Array.from(byId("fileInput").files || []);
    byId("fileInput").value = "";
    addAttachments(chosen);
  });
  byId("sendForm").addEventListener("submit", function (event) {
    event.preventDefault();
    sendComposed();
  });
  byId("cancelReplyBtn").addEventListener("click", cancelReply);
  var menu = byId("messageMenu");
  menu.querySelector('[data-action="quote"]').addEventListener("click", function () {
    var record = composer.menuRecord;
    if (record !== null) quoteMessage(record);
  });
  menu.querySelector('[data-action="withdraw"]').addEventListener("click", withdrawFromMenu);
  document.addEventListener("pointerdown", function (event) {
    if (!menu.hidden && !menu.contains(event.target)) closeMessageMenu();
    var picker = byId("mentionPicker");
    if (composer.picker.open && !picker.contains(event.target) && event.target !== input) closeMentionPicker();
  }, true);
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && !menu.hidden) closeMessageMenu();
  });
  document.addEventListener("focusin", function (event) {
    if (event.target !== input) composer.ownsFocus = false;
  });
  window.addEventListener("resize", composerLayoutChanged);
  window.addEventListener("focus", composerLayoutChanged);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") composerLayoutChanged();
  });
  wireShortcutSettings();
  paintShortcutSettings();
  resizeComposerInput();
  refreshComposer();
}

// ---------------------------------------------------------------------------------------------------------
// Emoji, online meme and sticker panels
// ---------------------------------------------------------------------------------------------------------

// The emoji panel above the emoji button: the built-in grid, online meme search and the online favourites
// (which also open the sticker library). Online answers count only while no newer request started, the
// session is the same and the panel is open. Stickers are kept on this device; saving one from a message
// decrypts its part just long enough to hand the bytes over.

var EMOJI_PANEL_WIDTH = 392;
var EMOJI_PANEL_HEIGHT = 400;
var EMOJI_PANEL_MIN_HEIGHT = 100;
var EMOJI_PANEL_EDGE = 12;
var EMOJI_PANEL_TOP_MIN = 64;
var EMOJI_PANEL_HEAD_ROOM = 74;
var EMOJI_PANEL_GAP = 10;
var STICKER_PANEL_WIDTH = 360;
var STICKER_PANEL_MIN_WIDTH = 280;
var EMOJI_PREVIEW_WORKERS = 4;
var EMOJI_ANIMATION_DELAY_MS = 150;
var STICKER_MENU_WIDTH = 180;
var STICKER_MENU_HEIGHT = 54;
var STICKER_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];
var EMOJI_MODES = ["system", "search", "favorites"];
var STICKER_TABS = ["all", "favorites", "recent"];

var kEmojiSearchHint = "输入关键词搜索；点击图片发送，星标添加收藏。搜索词会发送到表情服务。";
var kEmojiSearching = "正在搜索表情…";
var kEmojiFavoritesTitle = "收藏的在线表情";
var kEmojiCached = "网络较慢，显示上次结果";
var kEmojiFoundHead = "找到 ";
var kEmojiFoundTail = " 张表情";
var kEmojiNoMatch = "暂无匹配的表情";
var kEmojiLoadFailed = "加载失败，请重试";
var kEmojiSendHead = "发送 ";
var kEmojiFallbackName = "表情";
var kEmojiSendTip = "点击发送";
var kStarOn = "★";
var kStarOff = "☆";
var kStarRemove = "取消收藏";
var kStarAdd = "添加收藏";
var kPreviewRetry = "点击加载";
var kAnimationFailed = "动图暂时无法加载，可点击重试";
var kMemeSending = "正在下载并加密发送…";
var kPartlyUndelivered = "部分成员未送达";
var kQueuedForDelivery = "待送达";
var kEmojiQueued = "表情已加入发送队列";
var kStickerSending = "正在加密发送…";
var kStickerUndeliveredHead = "未送达 ";
var kStickerUndeliveredTail = " 人";
var kStickerSomeUndelivered = "有成员未送达，请查看消息状态";
var kStickerCountTail = " 张表情 · 搜索仅在本机进行";
var kStickerNoMatch = "没有匹配的表情，试试其他名称或标签。";
var kStickerNoFavorites = "还没有收藏，选中一张表情后点击收藏。";
var kStickerNoRecent = "发送过的表情会出现在这里。";
var kStickerEmpty = "还没有表情包，点击“导入”添加你喜欢的图片。";
var kStickerUnreadable = "表情库无法读取";
var kStickerImportedHead = "已导入 ";
var kStickerImportedTail = " 张。";
var kStickerImportedEdit = " 张，可选中后编辑名称和标签。";
var kStickerErrorJoin = "；";
var kStickerFavoriteName = "★ ";
var kStickerIsFavorite = "★ 已收藏";
var kStickerMakeFavorite = "☆ 收藏";
var kStickerSendHead = "发送到「";
var kStickerSendTail = "」";
var kStickerCurrentRoom = "当前房间";
var kStickerRemoveTitle = "移除这张表情？";
var kStickerRemoveDescription = "仅从本机表情库移除，已发送的消息仍按房间规则保留。";
var kStickerRemoveAccept = "移除";
var kStickerMenuLabel = "表情包操作";
var kStickerMenuSave = "☆ 添加到收藏";
var kStickerMenuQuote = "引用";
var kStickerSaved = "已添加到表情包收藏";
var kStickerSaveFailed = "收藏失败";

// emoji-grid: begin (written by tools/web-assets/emoji_grid.py; do not edit by hand)
var EMOJI_GRID = [
  { head: "😀", emoji: [
    "😀 😃 😄 😁 😆 😅 🤣 😂 🙂 🙃 🫠 😉 😊 😇 🥰 😍 🤩 😘 😗 ☺️ 😚 😙 🥲 😋",
    "😛 😜 🤪 😝 🤑 🤗 🤭 🫢 🫣 🤫 🤔 🫡 🤐 🤨 😐 😑 😶 🫥 😶‍🌫️ 😏 😒 🙄 😬 😮‍💨",
    "🤥 🫨 😌 😔 😪 🤤 😴 😷 🤒 🤕 🤢 🤮 🤧 🥵 🥶 🥴 😵 😵‍💫 🤯 🤠 🥳 🥸 😎 🤓",
    "🧐 😕 🫤 😟 🙁 ☹️ 😮 😯 😲 😳 🥺 🥹 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓",
    "😩 😫 🥱 😤 😡 😠 🤬 😈 👿 💀 ☠️ 💩 🤡 👹 👺 👻 👽 👾 🤖"
  ].join(" ").split(" ") },
  { head: "👋", emoji: [
    "👋 🤚 🖐️ ✋ 🖖 🫱 🫲 🫳 🫴 🫷 🫸 👌 🤌 🤏 ✌️ 🤞 🫰 🤟 🤘 🤙 👈 👉 👆 🖕",
    "👇 ☝️ 🫵 👍 👎 ✊ 👊 🤛 🤜 👏 🙌 🫶 👐 🤲 🤝 🙏 ✍️ 💅 🤳 💪 🦾 🦿 🦵 🦶",
    "👂 🦻 👃 🧠 🫀 🫁 🦷 🦴 👀 👁️ 👅 👄 🫦 👶 🧒"
  ].join(" ").split(" ") },
  { head: "🐶", emoji: [
    "🐶 🐵 🐒 🦍 🦧 🐕 🦮 🐕‍🦺 🐩 🐺 🦊 🦝 🐱 🐈 🐈‍⬛ 🦁 🐯 🐅 🐆 🐴 🫎 🫏 🐎 🦄",
    "🦓 🦌 🦬 🐮 🐂 🐃 🐄 🐷 🐖 🐗 🐽 🐏 🐑 🐐 🐪 🐫 🦙 🦒 🐘 🦣 🦏 🦛 🐭 🐁",
    "🐀 🐹 🐰 🐇 🐿️ 🦫 🦔 🦇 🐻 🐻‍❄️ 🐨 🐼 🦥 🦦 🦨 🦘 🦡 🐾 🦃 🐔 🐓 🐣 🐤 🐥",
    "🐦 🐧 🕊️ 🦅 🦆 🦢 🦉 🦤 🪶 🦩 🦚 🦜 🪽 🐦‍⬛ 🪿 🐸 🐊 🐢 🦎 🐍 🐲 🐉 🦕 🦖",
    "🐳 🐋 🐬 🦭 🐟 🐠 🐡 🦈 🐙 🐚 🪸 🪼 🐌 🦋 🐛"
  ].join(" ").split(" ") },
  { head: "🍎", emoji: [
    "🍎 🍇 🍈 🍉 🍊 🍋 🍌 🍍 🥭 🍏 🍐 🍑 🍒 🍓 🫐 🥝 🍅 🫒 🥥 🥑 🍆 🥔 🥕 🌽",
    "🌶️ 🫑 🥒 🥬 🥦 🧄 🧅 🥜 🫘 🌰 🫚 🫛 🍞 🥐 🥖 🫓 🥨 🥯 🥞 🧇 🧀 🍖 🍗 🥩",
    "🥓 🍔 🍟 🍕 🌭 🥪 🌮 🌯 🫔 🥙 🧆 🥚 🍳 🥘 🍲 🫕 🥣 🥗 🍿 🧈 🧂 🥫 🍱 🍘",
    "🍙 🍚 🍛 🍜 🍝 🍠 🍢 🍣 🍤 🍥 🥮 🍡 🥟 🥠 🥡 🦀 🦞 🦐 🦑 🦪 🍦 🍧 🍨 🍩",
    "🍪 🎂 🍰 🧁 🥧 🍫 🍬 🍭 🍮 🍯 🍼 🥛 ☕ 🫖 🍵 🍶 🍾 🍷 🍸 🍹 🍺"
  ].join(" ").split(" ") },
  { head: "⚽", emoji: [
    "⚽ 🎃 🎄 🎆 🎇 🧨 ✨ 🎈 🎉 🎊 🎋 🎍 🎎 🎏 🎐 🎑 🧧 🎀 🎁 🎗️ 🎟️ 🎫 🎖️ 🏆",
    "🏅 🥇 🥈 🥉 ⚾ 🥎 🏀 🏐 🏈 🏉 🎾 🥏 🎳 🏏 🏑 🏒 🥍 🏓 🏸 🥊 🥋 🥅 ⛳ ⛸️",
    "🎣 🤿 🎽 🎿 🛷 🥌 🎯 🪀 🪁 🔫 🎱 🔮 🪄 🎮 🕹️ 🎰 🎲 🧩 🧸 🪅 🪩 🪆 ♠️ ♥️",
    "♦️ ♣️ ♟️ 🃏 🀄 🎴 🎭 🖼️ 🎨 🧵 🪡 🧶 🪢 👓 🕶️"
  ].join(" ").split(" ") },
  { head: "🚗", emoji: [
    "🚗 🚂 🚃 🚄 🚅 🚆 🚇 🚈 🚉 🚊 🚝 🚞 🚋 🚌 🚍 🚎 🚐 🚑 🚒 🚓 🚔 🚕 🚖 🚘",
    "🚙 🛻 🚚 🚛 🚜 🏎️ 🏍️ 🛵 🦽 🦼 🛺 🚲 🛴 🛹 🛼 🚏 🛣️ 🛤️ 🛢️ ⛽ 🛞 🚨 🚥 🚦",
    "🛑 🚧 ⚓ 🛟 ⛵ 🛶 🚤 🛳️ ⛴️ 🛥️ 🚢 ✈️ 🛩️ 🛫 🛬 🪂 💺 🚁 🚟 🚠 🚡 🛰️ 🚀 🛸",
    "🌍 🌎 🌏 🌐 🗺️ 🗾 🧭 🏔️ ⛰️ 🌋 🗻 🏕️ 🏖️ 🏜️ 🏝️ 🏞️ 🏟️ 🏛️ 🏗️ 🧱 🪨 🪵 🛖 🏘️",
    "🏚️ 🏠 🏡 🏢"
  ].join(" ").split(" ") },
  { head: "💡", emoji: [
    "💡 🥽 🥼 🦺 👔 👕 👖 🧣 🧤 🧥 🧦 👗 👘 🥻 🩱 🩲 🩳 👙 👚 🪭 👛 👜 👝 🛍️",
    "🎒 🩴 👞 👟 🥾 🥿 👠 👡 🩰 👢 🪮 👑 👒 🎩 🎓 🧢 🪖 ⛑️ 📿 💄 💍 💎 🔇 🔈",
    "🔉 🔊 📢 📣 📯 🔔 🔕 🎼 🎵 🎶 🎙️ 🎚️ 🎛️ 🎤 🎧 📻 🎷 🪗 🎸 🎹 🎺 🎻 🪕 🥁",
    "🪘 🪇 🪈 📱 📲 ☎️ 📞 📟 📠 🔋 🪫 🔌 💻 🖥️ 🖨️ ⌨️ 🖱️ 🖲️ 💽 💾 💿 📀 🧮 🎥",
    "🎞️ 📽️ 🎬 📺 📷 📸 📹 📼 🔍 🔎 🕯️ 🔦 🏮 🪔 📔 📕 📖 📗 📘 📙 📚 📓 📒 📃",
    "📜 📄 📰 🗞️ 📑 🔖 🏷️ 💰 🪙 💴 💵 💶 💷 💸 💳 🧾 💹 ✉️ 📧 📨 📩 📤 📥 📦",
    "📫 📪 📬 📭 📮 🗳️ ✏️ ✒️ 🖋️ 🖊️ 🖌️ 🖍️ 📝 💼 📁 📂 🗂️ 📅 📆 🗒️ 🗓️ 📇 📈 📉",
    "📊 📋 📌 📍 📎 🖇️ 📏 📐 ✂️ 🗃️ 🗄️ 🗑️ 🔒 🔓 🔏 🔐 🔑 🗝️ 🔨 🪓 ⛏️ ⚒️ 🛠️ 🗡️",
    "⚔️ 💣 🪃 🏹 🛡️ 🪚 🔧 🪛 🔩 ⚙️ 🗜️ ⚖️ 🦯 🔗 ⛓️ 🪝 🧰 🧲 🪜 ⚗️ 🧪 🧫 🧬 🔬",
    "🔭 📡"
  ].join(" ").split(" ") },
  { head: "❤️", emoji: [
    "❤️ 💌 💘 💝 💖 💗 💓 💞 💕 💟 ❣️ 💔 ❤️‍🔥 ❤️‍🩹 🩷 🧡 💛 💚 💙 🩵 💜 🤎 🖤 🩶",
    "🤍 🏧 🚮 🚰 ♿ 🚹 🚺 🚻 🚼 🚾 🛂 🛃 🛄 🛅 ⚠️ 🚸 ⛔ 🚫 🚳 🚭 🚯 🚱 🚷 📵",
    "🔞 ☢️ ☣️ ⬆️ ↗️ ➡️ ↘️ ⬇️ ↙️ ⬅️ ↖️ ↕️ ↔️ ↩️ ↪️ ⤴️ ⤵️ 🔃 🔄 🔙 🔚 🔛 🔜 🔝",
    "🛐 ⚛️ 🕉️ ✡️ ☸️ ☯️ ✝️ ☦️ ☪️ ☮️ 🕎 🔯 🪯 ♈ ♉ ♊ ♋ ♌ ♍ ♎ ♏ ♐ ♑ ♒",
    "♓ ⛎ 🔀 🔁 🔂 ▶️ ⏩ ⏭️ ⏯️ ◀️ ⏪ ⏮️ 🔼 ⏫ 🔽 ⏬ ⏸️ ⏹️ ⏺️ ⏏️ 🎦 🔅 🔆 📶",
    "🛜 📳 📴 ♀️ ♂️ ⚧️ ✖️ ➕ ➖ ➗ 🟰 ♾️ ‼️ ⁉️ ❓ ❔ ❕ ❗ 〰️ 💱 💲 ⚕️ ♻️ ⚜️",
    "🔱 📛 🔰 ⭕ ✅ ☑️ ✔️ ❌ ❎ ➰ ➿ 〽️ ✳️ ✴️ ❇️ ©️ ®️ ™️ #️⃣ *️⃣ 0️⃣ 1️⃣ 2️⃣ 3️⃣",
    "4️⃣ 5️⃣ 6️⃣ 7️⃣ 8️⃣ 9️⃣ 🔟 🔠 🔡 🔢 🔣 🔤 🅰️ 🆎 🅱️ 🆑 🆒 🆓 ℹ️ 🆔 Ⓜ️ 🆕 🆖 🅾️",
    "🆗 🅿️ 🆘 🆙 🆚 🈁 🈂️ 🈷️ 🈶 🈯 🉐 🈹 🈚 🈲 🉑 🈸 🈴 🈳 ㊗️ ㊙️ 🈺 🈵 🔴 🟠",
    "🟡 🟢 🔵 🟣 🟤 ⚫ ⚪ 🟥 🟧 🟨 🟩 🟦 🟪 🟫 ⬛ ⬜ ◼️ ◻️ ◾ ◽ ▪️"
  ].join(" ").split(" ") }
];
// emoji-grid: end

// --- pure rules (also run as tables under node) ---

// Where the emoji panel stands for an emoji button `button` ({top, right}) in a window `width` by `height`:
// {left, top, width, height}. Above the button, its right edge on the button's but kept 12 px inside the
// window, at least 64 px from the top.
function emojiPanelRect(button, width, height) {
  void height;
  var boxWidth = Math.min(EMOJI_PANEL_WIDTH, width - 2 * EMOJI_PANEL_EDGE);
  var boxHeight = Math.min(EMOJI_PANEL_HEIGHT, Math.max(EMOJI_PANEL_MIN_HEIGHT, button.top - EMOJI_PANEL_HEAD_ROOM));
  var left = Math.max(EMOJI_PANEL_EDGE, Math.min(button.right - boxWidth, width - EMOJI_PANEL_EDGE - boxWidth));
  return {
    left: left,
    top: Math.max(EMOJI_PANEL_TOP_MIN, button.top - boxHeight - EMOJI_PANEL_GAP),
    width: boxWidth,
    height: boxHeight
  };
}

// Whether a meme's address ends in an animated picture's extension (gif or webp), query and fragment aside.
function memeAnimates(url) {
  var path = String(url === undefined || url === null ? "" : url).split(/[?#]/)[0];
  return /\.(gif|webp)$/i.test(path);
}

// The status line of an online answer: `favorites` lists, else a cached answer, none found, or the total.
function onlineEmojiStatus(answer, favorites, count) {
  if (favorites) return kEmojiFavoritesTitle;
  if (answer && answer.cached === true) return kEmojiCached;
  if (count === 0) return kEmojiNoMatch;
  var total = answer && answer.total !== undefined && answer.total !== null ? String(answer.total) : String(count);
  return kEmojiFoundHead + total + kEmojiFoundTail;
}

// The status line of a sticker list of `count` entries for `search` under `tab`.
function stickerListStatus(count, search, tab) {
  if (count > 0) return count + kStickerCountTail;
  if (String(search || "").trim() !== "") return kStickerNoMatch;
  if (tab === "favorites") return kStickerNoFavorites;
  if (tab === "recent") return kStickerNoRecent;
  return kStickerEmpty;
}

// Where the sticker menu opens for a pointer at (x, y) in a window `width` by `height`: {left, top}.
function stickerMenuPosition(x, y, width, height) {
  return {
    left: Math.max(MENU_MARGIN, Math.min(x, width - STICKER_MENU_WIDTH)),
    top: Math.max(MENU_MARGIN, Math.min(y, height - STICKER_MENU_HEIGHT))
  };
}

// --- the page ---

var emojiPanel = {
  mode: "system",
  request: 0,
  query: "",
  page: 1,
  hasMore: false,
  tab: 0,
  painted: false,
  sending: false,
  frame: null,
  list: null // the online list now shown: {queue, cards}
};

var previewsInFlight = 0;

var stickers = {
  revision: 0,
  items: [],
  selected: null,
  tab: "all",
  busy: false,
  sending: false,
  menu: null, // {record, part} of the open sticker menu
  menuElement: null
};

function emojiPanelElement() {
  return byId("emojiPanel");
}

function emojiPanelOpen() {
  var panel = emojiPanelElement();
  return !panel.hidden && panel.classList.contains("show");
}

function stickerPanelOpen() {
  return !byId("stickerPanel").hidden;
}

function nativeApi() {
  return typeof haldmereNative === "undefined" ? null : haldmereNative;
}

function onlineStatus(text) {
  byId("onlineEmojiStatus").textContent = text;
}

function stickerStatus(text) {
  byId("stickerStatus").textContent = text;
}

// A data address of image bytes of `type`.
function imageDataUrl(type, bytes) {
  return "data:" + type + ";base64," + NativeBridge.bytesToBase64(bytes);
}

// Whether a room may receive a meme or sticker now: open, not concealed, another member, sending allowed.
function panelSendAllowed() {
  return composerUsable() && otherMemberCount() >= 1 && sendingAllowed();
}

// The ids of the recipients an answer reports as failed (its own list and its receipt's).
function failedRecipientIds(answer) {
  return unionIds(answer && answer.failedRecipients, answer && answer.receipt && answer.receipt.failedRecipients);
}

// --- placing ---

function placeEmojiPanels() {
  emojiPanel.frame = null;
  var button = byId("emojiBtn").getBoundingClientRect();
  var rect = emojiPanelRect(button, window.innerWidth, window.innerHeight);
  var panel = emojiPanelElement();
  panel.style.position = "fixed";
  panel.style.left = rect.left + "px";
  panel.style.top = rect.top + "px";
  panel.style.bottom = "auto";
  panel.style.width = rect.width + "px";
  panel.style.height = rect.height + "px";
  panel.style.maxHeight = rect.height + "px";
  var library = byId("stickerPanel");
  var besideLeft = emojiPanelOpen() ? rect.left + rect.width + EMOJI_PANEL_EDGE : rect.left;
  var room = window.innerWidth - EMOJI_PANEL_EDGE - besideLeft;
  var left = room >= STICKER_PANEL_MIN_WIDTH ? besideLeft : rect.left;
  library.style.position = "fixed";
  library.style.left = left + "px";
  library.style.top = rect.top + "px";
  library.style.bottom = "auto";
  library.style.width = Math.min(STICKER_PANEL_WIDTH, window.innerWidth - EMOJI_PANEL_EDGE - left) + "px";
  library.style.height = rect.height + "px";
}

// Places the panels again at the next frame (once, however many changes come before it).
function scheduleEmojiPlacement() {
  if (emojiPanel.frame !== null || (!emojiPanelOpen() && !stickerPanelOpen())) return;
  emojiPanel.frame = requestAnimationFrame(placeEmojiPanels);
}

// --- opening, closing and modes ---

function toggleEmojiPanel() {
  if (emojiPanelOpen()) {
    closeEmojiPanels();
    focusComposer();
    return;
  }
  if (!mayFocusComposer()) return;
  focusComposer();
  var panel = emojiPanelElement();
  panel.hidden = false;
  panel.classList.add("show");
  byId("emojiBtn").setAttribute("aria-expanded", "true");
  placeEmojiPanels();
  setEmojiMode(emojiPanel.mode);
}

// Closes the emoji panel and the sticker panel; pending online requests no longer count.
function closeEmojiPanels() {
  var panel = emojiPanelElement();
  var wasOpen = panel.classList.contains("show");
  emojiPanel.request += 1;
  stopEmojiAnimations();
  emojiPanel.list = null;
  panel.classList.remove("show");
  byId("emojiBtn").setAttribute("aria-expanded", "false");
  closeStickerPanel();
  return wasOpen;
}

function setEmojiMode(mode) {
  var next = EMOJI_MODES.indexOf(mode) >= 0 ? mode : "system";
  emojiPanel.mode = next;
  emojiPanel.request += 1;
  stopEmojiAnimations();
  emojiPanel.list = null;
  closeStickerPanel();
  var panel = emojiPanelElement();
  panel.querySelectorAll(".emojiModes [data-mode]").forEach(function (button) {
    var selected = button.dataset.mode === next;
    button.classList.toggle("active", selected);
    button.setAttribute("aria-pressed", selected ? "true" : "false");
  });
  byId("onlineEmojiGrid").replaceChildren();
  onlineStatus("");
  byId("onlineEmojiMore").hidden = true;
  emojiPanel.hasMore = false;
  panel.querySelector(".emojiSystem").hidden = next !== "system";
  byId("onlineEmojiSection").hidden = next === "system";
  byId("onlineEmojiForm").hidden = next !== "search";
  if (next === "system") {
    paintEmojiGrid();
  } else if (next === "search") {
    onlineStatus(kEmojiSearchHint);
    byId("onlineEmojiQuery").focus();
  } else {
    openStickerPanel();
    loadOnlineEmoji(1);
  }
}

// --- the built-in grid ---

function paintEmojiTabs() {
  var tabs = byId("emojiTabs");
  var made = EMOJI_GRID.map(function (category, index) {
    var tab = element("button", "emojiTab", category.head);
    tab.type = "button";
    tab.setAttribute("role", "tab");
    tab.addEventListener("click", function () {
      emojiPanel.tab = index;
      paintEmojiGrid();
    });
    return tab;
  });
  tabs.replaceChildren.apply(tabs, made);
}

function paintEmojiGrid() {
  if (!emojiPanel.painted) {
    paintEmojiTabs();
    emojiPanel.painted = true;
  }
  Array.from(byId("emojiTabs").children).forEach(function (tab, index) {
    var selected = index === emojiPanel.tab;
    tab.classList.toggle("active", selected);
    tab.setAttribute("aria-selected", selected ? "true" : "false");
  });
  var grid = byId("emojiGrid");
  var cells = EMOJI_GRID[emojiPanel.tab].emoji.map(function (emoji) {
    var cell = element("button", "emojiCell", emoji);
    cell.type = "button";
    cell.dataset.emoji = emoji;
    return cell;
  });
  grid.replaceChildren.apply(grid, cells);
}

// Puts `emoji` in place of the input's selection, the caret after it, as typing would.
function insertEmoji(emoji) {
  if (!mayFocusComposer()) return;
  var input = composerInput();
  var start = input.selectionStart === null ? input.value.length : input.selectionStart;
  var end = input.selectionEnd === null ? start : input.selectionEnd;
  input.focus();
  composer.ownsFocus = true;
  input.setRangeText(emoji, start, end, "end");
  input.dispatchEvent(new Event("input"));
}

function openSystemEmoji() {
  closeEmojiPanels();
  focusComposer();
  var api = nativeApi();
  if (api === null || typeof api.systemEmoji !== "function") return;
  Promise.resolve(api.systemEmoji()).catch(function () {});
}

// --- online search and favourites ---

function onlineRequestCurrent(request, epoch) {
  return request === emojiPanel.request && epoch === sessionEpoch && emojiPanelOpen();
}

function memeName(item) {
  var keywords = item && Array.isArray(item.keywords) ? item.keywords : [];
  return typeof keywords[0] === "string" && keywords[0] !== "" ? keywords[0] : "";
}

function searchOnlineEmoji() {
  var query = byId("onlineEmojiQuery").value.trim();
  if (query === "") return;
  emojiPanel.query = query;
  loadOnlineEmoji(1);
}

// Loads page `page` of the current mode's online list: a first page replaces the grid, a later one appends.
async function loadOnlineEmoji(page) {
  var api = nativeApi();
  var favorites = emojiPanel.mode === "favorites";
  if (api === null || emojiPanel.mode === "system" || (!favorites && emojiPanel.query === "")) return;
  emojiPanel.request += 1;
  var request = emojiPanel.request;
  var epoch = sessionEpoch;
  var hadMore = emojiPanel.hasMore;
  emojiPanel.page = page;
  onlineStatus(kEmojiSearching);
  byId("onlineEmojiMore").hidden = true;
  try {
    var answer = favorites ? await api.emojiFavorites() : await api.searchEmoji(emojiPanel.query, page);
    if (!onlineRequestCurrent(request, epoch)) return;
    var items = Array.isArray(answer) ? answer : answer && Array.isArray(answer.items) ? answer.items : [];
    items = items.filter(function (item) {
      return item && typeof item === "object" && typeof item.id === "string";
    });
    if (page === 1 || emojiPanel.list === null) {
      stopEmojiAnimations();
      byId("onlineEmojiGrid").replaceChildren();
      emojiPanel.list = { queue: [], cards: [] };
    }
    var list = emojiPanel.list;
    items.forEach(function (item) {
      var card = memeCard(item, favorites);
      byId("onlineEmojiGrid").appendChild(card.element);
      list.queue.push(card);
      list.cards.push(card);
    });
    var shown = byId("onlineEmojiGrid").children.length;
    onlineStatus(onlineEmojiStatus(Array.isArray(answer) ? null : answer, favorites, shown));
    emojiPanel.hasMore = !favorites && Boolean(answer && answer.has_more === true);
    byId("onlineEmojiMore").hidden = !emojiPanel.hasMore;
    pumpPreviews();
  } catch (error) {
    if (!onlineRequestCurrent(request, epoch)) return;
    onlineStatus(cleanError(error, kEmojiLoadFailed));
    // A failed next page leaves the page where it was, so the next press asks for it again.
    if (page > 1) {
      emojiPanel.page = page - 1;
      emojiPanel.hasMore = hadMore;
      byId("onlineEmojiMore").hidden = !hadMore;
    }
  }
}

// One card: {element, item, image, send}.
function memeCard(item, favorites) {
  var name = memeName(item);
  var card = element("div", "emojiCard");
  var send = element("button", "emojiSend");
  send.type = "button";
  send.setAttribute("aria-label", kEmojiSendHead + (name || kEmojiFallbackName));
  send.title = name || kEmojiSendTip;
  var image = element("img", "emojiThumb");
  image.alt = name || kEmojiFallbackName;
  var caption = element("span", "emojiCaption", name || kEmojiFallbackName);
  send.append(image, caption);
  var star = element("button", "emojiStar", favorites ? kStarOn : kStarOff);
  star.type = "button";
  star.title = favorites ? kStarRemove : kStarAdd;
  star.setAttribute("aria-label", star.title);
  card.append(send, star);
  var made = { element: card, item: item, image: image, send: send, timer: null, animation: null, overlay: null,
    hovering: false };
  send.addEventListener("click", function () {
    sendMeme(item);
  });
  star.addEventListener("click", function () {
    favoriteMeme(made, star, favorites);
  });
  if (memeAnimates(item.url)) {
    ["pointerenter", "focus"].forEach(function (type) {
      send.addEventListener(type, function () {
        startMemeAnimation(made);
      });
    });
    ["pointerleave", "blur"].forEach(function (type) {
      send.addEventListener(type, function () {
        stopMemeAnimation(made);
      });
    });
  }
  return made;
}

async function favoriteMeme(card, star, favorites) {
  var api = nativeApi();
  if (api === null) return;
  var request = emojiPanel.request;
  var epoch = sessionEpoch;
  star.disabled = true;
  try {
    await api.favoriteEmoji(card.item, !favorites);
    if (!onlineRequestCurrent(request, epoch)) return;
    if (favorites) {
      stopMemeAnimation(card);
      card.element.remove();
      if (emojiPanel.list !== null) {
        emojiPanel.list.queue = emojiPanel.list.queue.filter(function (queued) {
          return queued !== card;
        });
      }
      return;
    }
    star.textContent = kStarOn;
    star.title = kStarRemove;
    star.setAttribute("aria-label", kStarRemove);
  } catch (error) {
    if (!onlineRequestCurrent(request, epoch)) return;
    star.disabled = false;
    onlineStatus(cleanError(error, kEmojiLoadFailed));
  }
}

// Starts preview fetches of the shown list's cards, in card order, while fewer than four run.
function pumpPreviews() {
  var list = emojiPanel.list;
  var api = nativeApi();
  if (list === null || api === null) return;
  while (previewsInFlight < EMOJI_PREVIEW_WORKERS && list.queue.length > 0) {
    fetchPreview(api, list, list.queue.shift());
  }
}

async function fetchPreview(api, list, card) {
  var epoch = sessionEpoch;
  previewsInFlight += 1;
  try {
    var url = await api.emojiPreview(card.item.id);
    if (emojiPanel.list !== list || epoch !== sessionEpoch) return;
    if (typeof url !== "string" || !/^data:image\//.test(url)) throw new Error(kEmojiLoadFailed);
    card.image.src = url;
    card.image.classList.add("hasPreview");
  } catch (error) {
    if (emojiPanel.list !== list || epoch !== sessionEpoch) return;
    card.image.alt = kPreviewRetry;
    card.image.title = cleanError(error, kEmojiLoadFailed);
  } finally {
    previewsInFlight -= 1;
    pumpPreviews();
  }
}

function startMemeAnimation(card) {
  card.hovering = true;
  if (card.timer !== null) return;
  card.timer = setTimeout(function () {
    card.timer = null;
    playMeme(card);
  }, EMOJI_ANIMATION_DELAY_MS);
}

async function playMeme(card) {
  var list = emojiPanel.list;
  var epoch = sessionEpoch;
  if (card.animation === null) {
    var api = nativeApi();
    if (api === null) return;
    card.animation = (async function () {
      var image = await api.emojiImage(card.item.id);
      var bytes = image && image.data instanceof Uint8Array ? image.data : null;
      try {
        var type = image && typeof image.type === "string" ? image.type : "";
        if (bytes === null || STICKER_TYPES.indexOf(type) < 0) throw new Error(kAnimationFailed);
        return imageDataUrl(type, bytes);
      } finally {
        zeroBytes(bytes);
      }
    })();
  }
  var url;
  try {
    url = await card.animation;
  } catch (error) {
    card.animation = null;
    if (emojiPanel.list === list && epoch === sessionEpoch) card.send.title = kAnimationFailed;
    return;
  }
  if (emojiPanel.list !== list || epoch !== sessionEpoch || !card.hovering) return;
  if (card.overlay === null) {
    card.overlay = element("img", "emojiAnimation");
    card.overlay.alt = "";
    card.overlay.src = url;
    card.send.appendChild(card.overlay);
  }
  card.send.classList.add("playing");
}

function stopMemeAnimation(card) {
  card.hovering = false;
  if (card.timer !== null) clearTimeout(card.timer);
  card.timer = null;
  card.send.classList.remove("playing");
  if (card.overlay !== null) card.overlay.remove();
  card.overlay = null;
}

// Stops every hover timer and animation of the online grid.
function stopEmojiAnimations() {
  if (emojiPanel.list !== null) emojiPanel.list.cards.forEach(stopMemeAnimation);
}

// Sends a meme as an image message: fetched whole, sealed, sent with one attachment and drawn as own.
async function sendMeme(item) {
  var api = nativeApi();
  if (api === null || emojiPanel.sending || composer.sending || !panelSendAllowed()) return;
  var epoch = sessionEpoch;
  emojiPanel.sending = true;
  onlineStatus(kMemeSending);
  var bytes = null;
  var part = null;
  var view = null;
  try {
    var image = await api.emojiImage(item.id);
    if (epoch !== sessionEpoch) return;
    bytes = image && image.data instanceof Uint8Array ? image.data : null;
    var type = image && typeof image.type === "string" ? image.type : "";
    if (bytes === null || bytes.length === 0 || STICKER_TYPES.indexOf(type) < 0) throw new Error(kSendFailed);
    var name = image && typeof image.name === "string" && image.name !== "" ? image.name
      : memeName(item) || kEmojiFallbackName;
    // Nothing is sent when the picture cannot be sealed.
    part = await sealFileBytes(sessionKey, bytes, { name: name, type: type });
    var answer = await api.sendMessage({ text: "", attachments: [{ name: name, type: type, data: bytes }],
      replyTo: null, mentions: [] });
    if (epoch !== sessionEpoch) return;
    var failed = failedRecipientIds(answer);
    var descriptor = answer && Array.isArray(answer.attachments) ? answer.attachments[0] : null;
    view = Object.assign({}, answer, {
      out: true,
      text: "",
      attachments: [descriptor && descriptor.lazy === true ? Object.assign({ size: bytes.length }, descriptor)
        : { name: name, type: type, data: bytes }]
    });
    var status = failed.length > 0 ? kPartlyUndelivered : kQueuedForDelivery;
    var record = await renderMessage(view, { status: status });
    if (record && record.out && record.statusElement) record.statusElement.textContent = status;
    if (epoch !== sessionEpoch) return;
    closeEmojiPanels();
    focusComposer();
    showToast(kEmojiQueued);
  } catch (error) {
    if (epoch === sessionEpoch) onlineStatus(cleanError(error, kSendFailed));
  } finally {
    zeroBytes(bytes);
    wipePart(part);
    if (view !== null) eraseView(view);
    emojiPanel.sending = false;
  }
}

// --- the sticker panel ---

function stickerRequestCurrent(revision, epoch) {
  return revision === stickers.revision && epoch === sessionEpoch && stickerPanelOpen();
}

function openStickerPanel() {
  if (!composerUsable()) return;
  var panel = byId("stickerPanel");
  panel.hidden = false;
  byId("stickersBtn").setAttribute("aria-expanded", "true");
  concealMessages();
  placeEmojiPanels();
  selectSticker(null);
  loadStickers();
  byId("stickerSearch").focus();
}

function closeStickerPanel(returnFocus) {
  var panel = byId("stickerPanel");
  var wasOpen = !panel.hidden;
  stickers.revision += 1;
  panel.hidden = true;
  byId("stickersBtn").setAttribute("aria-expanded", "false");
  stickers.selected = null;
  byId("stickerDetail").hidden = true;
  if (wasOpen && returnFocus === true) byId("stickersBtn").focus();
}

function toggleStickerPanel() {
  if (stickerPanelOpen()) closeStickerPanel(true);
  else openStickerPanel();
}

function validSticker(entry) {
  var sticker = entry && entry.sticker;
  return Boolean(entry && typeof entry.id === "string" && sticker && typeof sticker === "object" &&
    STICKER_TYPES.indexOf(sticker.mime) >= 0 && typeof sticker.data === "string" &&
    /^[A-Za-z0-9+/]*={0,2}$/.test(sticker.data));
}

function stickerName(entry) {
  return typeof entry.sticker.name === "string" && entry.sticker.name !== "" ? entry.sticker.name : kEmojiFallbackName;
}

// Loads the library for the search text and tab; `after` (when given) sets the status once it is shown.
async function loadStickers(after) {
  var api = nativeApi();
  if (api === null) return;
  stickers.revision += 1;
  var revision = stickers.revision;
  var epoch = sessionEpoch;
  var search = byId("stickerSearch").value;
  var tab = stickers.tab;
  try {
    var list = await api.listStickers(search, tab);
    if (!stickerRequestCurrent(revision, epoch)) return;
    stickers.items = (Array.isArray(list) ? list : []).filter(validSticker);
    paintStickers();
    stickerStatus(stickerListStatus(stickers.items.length, search, tab));
    if (typeof after === "string" && after !== "") stickerStatus(after);
  } catch (error) {
    if (!stickerRequestCurrent(revision, epoch)) return;
    stickerStatus(cleanError(error, kStickerUnreadable));
  }
}

function stickerTile(entry) {
  var name = stickerName(entry);
  var tile = element("button", "stickerTile");
  tile.type = "button";
  tile.setAttribute("aria-label", name);
  tile.title = name;
  var image = element("img", "stickerImage");
  image.alt = "";
  image.src = "data:" + entry.sticker.mime + ";base64," + entry.sticker.data;
  var label = element("span", "stickerLabel", (entry.favorite === true ? kStickerFavoriteName : "") + name);
  tile.append(image, label);
  tile.addEventListener("click", function () {
    sendStickerEntry(entry);
  });
  tile.addEventListener("contextmenu", function (event) {
    event.preventDefault();
    selectSticker(entry);
  });
  return tile;
}

function paintStickers() {
  var grid = byId("stickerGrid");
  grid.replaceChildren.apply(grid, stickers.items.map(stickerTile));
}

// The tab buttons of the library, in the order of STICKER_TABS.
function stickerTabButtons() {
  return [byId("stickerAll"), byId("stickerFavorites"), byId("stickerRecent")];
}

function setStickerTab(tab) {
  stickers.tab = STICKER_TABS.indexOf(tab) >= 0 ? tab : "all";
  stickerTabButtons().forEach(function (button, index) {
    var selected = STICKER_TABS[index] === stickers.tab;
    button.classList.toggle("active", selected);
    button.setAttribute("aria-selected", selected ? "true" : "false");
  });
}

// Shows `entry` (or nothing) in the editing detail.
function selectSticker(entry) {
  stickers.selected = entry && validSticker(entry) ? entry : null;
  var detail = byId("stickerDetail");
  if (stickers.selected === null) {
    detail.hidden = true;
    byId("stickerPreview").removeAttribute("src");
    return;
  }
  var chosen = stickers.selected;
  byId("stickerPreview").src = "data:" + chosen.sticker.mime + ";base64," + chosen.sticker.data;
  byId("stickerName").value = typeof chosen.sticker.name === "string" ? chosen.sticker.name : "";
  byId("stickerTags").value = typeof chosen.tags === "string" ? chosen.tags : "";
  detail.hidden = false;
  paintStickerDetail();
}

function paintStickerDetail() {
  var chosen = stickers.selected;
  if (chosen === null) return;
  byId("stickerFavorite").textContent = chosen.favorite === true ? kStickerIsFavorite : kStickerMakeFavorite;
  var room = roomSession.room !== null && typeof roomSession.room.name === "string" && roomSession.room.name !== ""
    ? roomSession.room.name : kStickerCurrentRoom;
  var send = byId("stickerSend");
  send.textContent = kStickerSendHead + room + kStickerSendTail;
  send.disabled = stickers.busy || stickers.sending || otherMemberCount() < 1 || !sendingAllowed();
  [byId("stickerSave"), byId("stickerFavorite"), byId("stickerDelete")].forEach(function (button) {
    button.disabled = stickers.busy;
  });
}

// Runs `work` as the panel's one import or edit at a time.
async function stickerTask(work) {
  if (stickers.busy || stickers.sending) return;
  stickers.busy = true;
  byId("stickerImport").disabled = true;
  paintStickerDetail();
  try {
    await work();
  } finally {
    stickers.busy = false;
    byId("stickerImport").disabled = false;
    paintStickerDetail();
  }
}

function importStickerFiles() {
  var api = nativeApi();
  if (api === null) return;
  var epoch = sessionEpoch;
  stickerTask(async function () {
    try {
      var answer = await api.importStickers();
      if (epoch !== sessionEpoch || !stickerPanelOpen()) return;
      var added = answer && Number.isSafeInteger(answer.added) ? answer.added : 0;
      var errors = (answer && Array.isArray(answer.errors) ? answer.errors : []).map(String);
      var text = errors.length > 0 ? kStickerImportedHead + added + kStickerImportedTail + errors.join(kStickerErrorJoin)
        : added > 0 ? kStickerImportedHead + added + kStickerImportedEdit : "";
      setStickerTab("all");
      selectSticker(null);
      await loadStickers(text);
    } catch (error) {
      if (epoch === sessionEpoch && stickerPanelOpen()) stickerStatus(cleanError(error, kStickerUnreadable));
    }
  });
}

// Sends `change` for the selected sticker; the answer becomes the selection and the list reloads.
function changeSticker(change) {
  var api = nativeApi();
  var chosen = stickers.selected;
  if (api === null || chosen === null) return;
  var epoch = sessionEpoch;
  stickerTask(async function () {
    try {
      var entry = await api.updateSticker(chosen.id, change);
      if (epoch !== sessionEpoch || !stickerPanelOpen()) return;
      selectSticker(entry);
      await loadStickers();
    } catch (error) {
      if (epoch === sessionEpoch && stickerPanelOpen()) stickerStatus(cleanError(error, kStickerUnreadable));
    }
  });
}

function removeSticker() {
  var api = nativeApi();
  var chosen = stickers.selected;
  if (api === null || chosen === null) return;
  var epoch = sessionEpoch;
  stickerTask(async function () {
    var accepted = await askActionConfirmation({ title: kStickerRemoveTitle, description: kStickerRemoveDescription,
      accept: kStickerRemoveAccept });
    if (!accepted || epoch !== sessionEpoch || !stickerPanelOpen()) return;
    try {
      await api.deleteSticker(chosen.id);
      if (epoch !== sessionEpoch || !stickerPanelOpen()) return;
      selectSticker(null);
      await loadStickers();
    } catch (error) {
      if (epoch === sessionEpoch && stickerPanelOpen()) stickerStatus(cleanError(error, kStickerUnreadable));
    }
  });
}

// Sends the sticker `entry` into the open room: drawn as own, the panels closed and a toast.
async function sendStickerEntry(entry) {
  var api = nativeApi();
  if (api === null || stickers.busy || stickers.sending || composer.sending || !panelSendAllowed()) return;
  var epoch = sessionEpoch;
  stickers.sending = true;
  paintStickerDetail();
  stickerStatus(kStickerSending);
  var view = null;
  try {
    var answer = await api.sendSticker(entry.id);
    if (epoch !== sessionEpoch) {
      eraseView(answer);
      return;
    }
    view = Object.assign({}, answer, { out: true });
    var failed = failedRecipientIds(answer);
    var status = failed.length > 0 ? kStickerUndeliveredHead + failed.length + kStickerUndeliveredTail
      : kQueuedForDelivery;
    var record = await renderMessage(view, { status: status });
    if (record && record.out && record.statusElement) record.statusElement.textContent = status;
    if (epoch !== sessionEpoch) return;
    closeEmojiPanels();
    closeStickerPanel();
    showToast(failed.length > 0 ? kStickerSomeUndelivered : kEmojiQueued);
  } catch (error) {
    if (epoch === sessionEpoch && stickerPanelOpen()) stickerStatus(cleanError(error, kSendFailed));
  } finally {
    if (view !== null) eraseView(view);
    stickers.sending = false;
    paintStickerDetail();
  }
}

// --- saving from a message ---

function stickerMenuElement() {
  if (stickers.menuElement !== null) return stickers.menuElement;
  var menu = element("div", "stickerMenu");
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", kStickerMenuLabel);
  menu.hidden = true;
  var save = element("button", "", kStickerMenuSave);
  save.type = "button";
  save.setAttribute("role", "menuitem");
  save.dataset.action = "save";
  var quote = element("button", "", kStickerMenuQuote);
  quote.type = "button";
  quote.setAttribute("role", "menuitem");
  quote.dataset.action = "quote";
  save.addEventListener("click", function () {
    var open = stickers.menu;
    if (open === null) return;
    saveStickerFromMessage(open.record, open.part).finally(closeStickerMenu);
  });
  quote.addEventListener("click", function () {
    var open = stickers.menu;
    if (open === null) return;
    quoteMessage(open.record);
    closeStickerMenu();
  });
  menu.append(save, quote);
  menu.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    closeStickerMenu();
  });
  byId("messageMenu").after(menu);
  stickers.menuElement = menu;
  return menu;
}

// Opens the sticker menu of an incoming image `part` of the revealed `record` at the pointer of `event`.
function openStickerMenu(record, part, event) {
  if (!record.revealed || !canReadMessages() || !recordCurrent(record)) return;
  var menu = stickerMenuElement();
  var place = stickerMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
  menu.style.left = place.left + "px";
  menu.style.top = place.top + "px";
  menu.dataset.messageId = record.id;
  stickers.menu = { record: record, part: part };
  menu.hidden = false;
}

// Closes the sticker menu; the message is concealed again unless it shows by itself.
function closeStickerMenu() {
  var menu = stickers.menuElement;
  var open = stickers.menu;
  stickers.menu = null;
  if (menu === null || menu.hidden) return;
  menu.hidden = true;
  delete menu.dataset.messageId;
  if (open !== null && open.record.revealed && !automaticApplies()) concealRow(open.record);
}

// Saves the image or sticker `part` of the revealed, held `record` into the sticker library.
async function saveStickerFromMessage(record, part) {
  var api = nativeApi();
  if (api === null || !part || !record.revealed || !canReadMessages() || !recordCurrent(record)) return;
  var opened = null;
  try {
    opened = await openFile(part);
    var name = typeof opened.name === "string" && opened.name !== "" ? opened.name : kEmojiFallbackName;
    if (part.sticker) {
      await api.saveSticker({ v: 1, name: name, width: part.sticker.width, height: part.sticker.height,
        mime: part.sticker.mime || opened.type, data: NativeBridge.bytesToBase64(opened.bytes) });
    } else {
      await api.saveImageSticker({ name: name, type: opened.type, data: opened.bytes });
    }
    showToast(kStickerSaved);
  } catch (error) {
    showToast(cleanError(error, kStickerSaveFailed));
  } finally {
    if (opened !== null) zeroBytes(opened.bytes);
  }
}

// --- wiring ---

function wireEmojiPanels() {
  var panel = emojiPanelElement();
  byId("emojiBtn").setAttribute("aria-expanded", "false");
  byId("emojiBtn").addEventListener("click", toggleEmojiPanel);
  panel.querySelectorAll(".emojiModes [data-mode]").forEach(function (button) {
    button.addEventListener("click", function () {
      setEmojiMode(button.dataset.mode);
    });
  });
  byId("emojiGrid").addEventListener("click", function (event) {
    var cell = event.target.closest ? event.target.closest(".emojiCell") : null;
    if (cell !== null) insertEmoji(cell.dataset.emoji);
  });
  byId("nativeEmojiPicker").addEventListener("click", openSystemEmoji);
  byId("onlineEmojiForm").addEventListener("submit", function (event) {
    event.preventDefault();
    searchOnlineEmoji();
  });
  byId("onlineEmojiMore").addEventListener("click", function () {
    loadOnlineEmoji(emojiPanel.page + 1);
  });
  byId("stickersBtn").addEventListener("click", toggleStickerPanel);
  byId("stickerSearch").addEventListener("input", function () {
    selectSticker(null);
    loadStickers();
  });
  stickerTabButtons().forEach(function (button, index) {
    button.addEventListener("click", function () {
      setStickerTab(STICKER_TABS[index]);
      selectSticker(null);
      loadStickers();
    });
  });
  byId("stickerImport").addEventListener("click", importStickerFiles);
  byId("stickerSave").addEventListener("click", function () {
    changeSticker({ name: byId("stickerName").value, tags: byId("stickerTags").value });
  });
  byId("stickerFavorite").addEventListener("click", function () {
    if (stickers.selected !== null) changeSticker({ favorite: stickers.selected.favorite !== true });
  });
  byId("stickerDelete").addEventListener("click", removeSticker);
  byId("stickerSend").addEventListener("click", function () {
    if (stickers.selected !== null) sendStickerEntry(stickers.selected);
  });
  byId("stickerPanel").addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    closeStickerPanel(true);
    if (document.activeElement === null || document.activeElement === document.body) focusComposer();
  });
  document.addEventListener("pointerdown", function (event) {
    var menu = stickers.menuElement;
    if (menu !== null && !menu.hidden && !menu.contains(event.target)) closeStickerMenu();
  });
  // A press outside closes the panels on its mouse-down, after the double-click lock's capture-phase check
  // has seen them open (a press that closes a panel is no first half of a lock).
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (!emojiPanelOpen() && !stickerPanelOpen()) return;
    var inside = [panel, byId("emojiBtn"), byId("stickerPanel"), byId("stickersBtn"), byId("actionConfirm")]
      .some(function (area) {
        return area.contains(target);
      });
    if (!inside) closeEmojiPanels();
  });
  document.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    if (stickers.menuElement !== null && !stickers.menuElement.hidden) {
      closeStickerMenu();
      return;
    }
    if (!emojiPanelOpen() && !stickerPanelOpen()) return;
    closeEmojiPanels();
    focusComposer();
  });
  window.addEventListener("resize", scheduleEmojiPlacement);
  if (typeof ResizeObserver !== "undefined") {
    new ResizeObserver(scheduleEmojiPlacement).observe(byId("roomComposer"));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Message list and private reading
// ---------------------------------------------------------------------------------------------------------

// Rows are drawn from the vault's records and stay concealed (mask, no sender) until the user reveals them:
// by hovering a run of one sender, by keyboard, by clicking, by scrolling, or automatically when the room's
// text display is "automatic". Outside text reaches the rows only through textContent and DOM attributes.

var PINNED_PX = 48;
var PAGE_TRIGGER_PX = 100;
var HOVER_AFTER_SCROLL_MS = 180;
var SCROLL_REVEAL_MS = 1000;
var VISIBLE_ENOUGH_PX = 80;
var UNREAD_NOTICE_MS = 5000;
var UNREAD_FADE_MS = 220;
var ACK_SPACING_MS = 1000;
var TRIM_SPACING_MS = 1000;
var TRIM_MAX_MESSAGES = 160;
var TRIM_MAX_BYTES = 24 * 1024 * 1024;
var IMAGE_LOADS = 2;
var QUOTE_CHARS = 180;
var MENTION_MAX_ENTRIES = 32;
var ZOOM_MIN = 0.5;
var ZOOM_MAX = 4;
var ZOOM_STEP = 0.25;
var VIEWER_MARGIN_W = 100;
var VIEWER_MARGIN_H = 160;
var ALL_MEMBERS_ID = "__all_members__";

var kConcealedLabel = "消息已隐藏，鼠标移入或按 Enter 查看；进入房间即标记已读";
var kRevealedLabel = "消息内容";
var kQuoteGone = "原消息已不在当前记录中";
var kQuotedImage = "[图片]";
var kQuoteSeparator = "：";
var kMentionAll = "提到了所有人";
var kMentionMe = "有人提到了你";
var kMentionOther = "提到房间成员";
var kImageAlt = "图片";
var kImageOpenLabel = "放大查看图片";
var kImageFailed = "图片暂时无法读取，点击重试";
var kFileMark = "📎";
var kStickerMenuHint = "右键添加到收藏";
var kSaveStickerLabel = "☆ 收藏表情";
var kQuoteThumbAlt = "引用的图片，点击放大";
var kViewerLoading = "正在载入图片 · ";
var kOlderUnreadable = "更早的记录暂时无法读取，请稍后重试";
var kReceiveFailed = "接收消息失败";
var kUnreadNotice = " 条未读消息 ↓";
var kStatusSent = "已发送";
var kStatusRead = "已读";
var kStatusWaiting = "等待阅读";
var kDisplaySaveFailed = "无法保存展示设置，请重试";
var kHintAutomatic = "进入房间即标记全部消息已读。";
var kHintHover = "鼠标移入查看同一发送者连续发送的消息，移出该组后隐藏；进入房间即标记已读。";
var kEmptyMark = "◌";
var kEmptyHeadingMany = "开始聊天吧";
var kEmptyHeadingAlone = "房间已就绪";
var kEmptyTextMany = "发一句话，开启你们的对话。";
var kEmptyTextOffline = "邀请身边的人加入，双方保持 Wi-Fi 开启。";
var kEmptyTextAlone = "邀请对方加入后，就可以开始聊天。";
var kEmptyInvite = "邀请成员";
var kStickerName = "表情";
var kDefaultAttachmentName = "Attachment";
var kUnknownAvatar = "🐾";
var kNamelessMember = "匿名成员";

// --- pure rules (also run as tables under node) ---

// The box an image is drawn in before it loads: its raw size (240 × 180 when unknown), scaled down, never up,
// to fit 320 × 240, or 200 × 200 for a sticker.
function imageBox(width, height, isSticker) {
  var w = typeof width === "number" && isFinite(width) && width > 0 ? width : 0;
  var h = typeof height === "number" && isFinite(height) && height > 0 ? height : 0;
  if (w === 0 || h === 0) {
    w = 240;
    h = 180;
  }
  var maxW = isSticker ? 200 : 320;
  var maxH = isSticker ? 200 : 240;
  var scale = Math.min(1, maxW / w, maxH / h);
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

// The size of a file as a card shows it: bytes below 1 KiB, else KiB or MiB with one decimal.
function fileSizeText(bytes) {
  var size = typeof bytes === "number" && isFinite(bytes) && bytes > 0 ? Math.floor(bytes) : 0;
  if (size < 1024) return size + " B";
  if (size < 1024 * 1024) return (size / 1024).toFixed(1) + " KB";
  return (size / (1024 * 1024)).toFixed(1) + " MB";
}

// A quoted text as a quote block shows it: white space collapsed to single spaces, at most 180 characters.
function quoteSnippet(text) {
  var collapsed = String(text === undefined || text === null ? "" : text).replace(/\s+/g, " ").trim();
  var characters = Array.from(collapsed);
  return characters.length > QUOTE_CHARS ? characters.slice(0, QUOTE_CHARS).join("") : collapsed;
}

var MENTION_ID = /^[A-Za-z0-9_-]{8,64}$/;
var MENTION_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

// The mentions of `text` that may be shown or sent: of the first 32 entries those with a valid member id, a
// safe-integer start ≥ 0 and a length of 2 to 96 inside the text, "@" first and no control character or line
// break inside; sorted by start, an entry overlapping an earlier one dropped. Each as {peerId, start, length}.
function normalizeMentions(text, mentions) {
  var value = typeof text === "string" ? text : "";
  if (!Array.isArray(mentions)) return [];
  var kept = [];
  mentions.slice(0, MENTION_MAX_ENTRIES).forEach(function (entry) {
    if (!entry || typeof entry !== "object") return;
    var id = entry.peerId;
    var start = entry.start;
    var length = entry.length;
    if (typeof id !== "string" || !MENTION_ID.test(id)) return;
    if (!Number.isSafeInteger(start) || start < 0) return;
    if (!Number.isSafeInteger(length) || length < 2 || length > 96 || start + length > value.length) return;
    var covered = value.slice(start, start + length);
    if (covered.charAt(0) !== "@" || MENTION_FORBIDDEN.test(covered)) return;
    kept.push({ peerId: id, start: start, length: length });
  });
  kept.sort(function (a, b) {
    return a.start - b.start;
  });
  var result = [];
  kept.forEach(function (entry) {
    var last = result[result.length - 1];
    if (last && entry.start < last.start + last.length) return;
    result.push(entry);
  });
  return result;
}

// The index of the first of `count` rows (bottoms ascending, read through `bottomAt`) whose bottom lies below
// `top`; `count` when none does. Reads only the rows the bisection probes.
function bisectRows(count, bottomAt, top) {
  var low = 0;
  var high = count;
  while (low < high) {
    var middle = (low + high) >> 1;
    if (bottomAt(middle) > top) high = middle;
    else low = middle + 1;
  }
  return low;
}

// firstVisibleIndex of row bottoms given as a list.
function firstVisibleIndex(bottoms, top) {
  return bisectRows(bottoms.length, function (i) {
    return bottoms[i];
  }, top);
}

// The pieces of `text` with its (normalised) mentions marked: [{text, mention: {peerId}|null}].
function mentionSegments(text, mentions) {
  var pieces = [];
  var at = 0;
  normalizeMentions(text, mentions).forEach(function (mention) {
    if (mention.start > at) pieces.push({ text: text.slice(at, mention.start), mention: null });
    pieces.push({ text: text.slice(mention.start, mention.start + mention.length), mention: mention });
    at = mention.start + mention.length;
  });
  if (at < text.length) pieces.push({ text: text.slice(at), mention: null });
  return pieces;
}

// --- the list's state ---

var messageList = {
  counter: 0, // the running arrival counter
  tie: 0,
  inserted: [], // records whose rows are in the list, in order
  textDisplay: "hover",
  displayRevision: 0,
  restoring: false,
  paging: false,
  hoverGroup: null,
  lastScrollAt: -Infinity,
  movedSinceScroll: false,
  scrollRevealed: new Set(),
  scrollTimer: null,
  automaticFrame: false,
  labelsKey: "",
  noticeIds: new Set(),
  noticeTimer: null,
  fadeTimer: null,
  ack: { running: null, queued: false, lastAttempt: -Infinity },
  acknowledged: new Set(),
  lastTrim: -Infinity,
  loads: [],
  activeLoads: 0,
  observer: null,
  viewer: { record: null, index: 0, zoom: 1, url: null, revision: 0, size: null },
  touch: false
};

function listScroller() {
  return byId("chat").parentElement;
}

function roomIsOpen() {
  return roomSession.room !== null && roomSession.ready;
}

function recordCurrent(record) {
  return heldRecords.get(record.id) === record && !expiredIds.has(record.id);
}

function atBottom(margin) {
  var scroller = listScroller();
  return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= margin;
}

function scrollToBottom() {
  var scroller = listScroller();
  scroller.scrollTop = scroller.scrollHeight;
}

// The arrival order of a message: its native order when that is a safe integer (the counter follows it),
// else the next counter value.
function reserveOrder(native) {
  if (Number.isSafeInteger(native)) {
    messageList.counter = Math.max(messageList.counter, native);
    return native;
  }
  messageList.counter += 1;
  return messageList.counter;
}

function ordersBefore(a, b) {
  if (a.listOrder !== b.listOrder) return a.listOrder < b.listOrder;
  return a.listTie < b.listTie;
}

function senderKey(record) {
  if (record.out) return "\u0000own";
  var profile = record.profile || {};
  return typeof profile.peerId === "string" ? profile.peerId : typeof record.from === "string" ? record.from : "";
}

function senderDisplayName(record) {
  if (record.out) return "我";
  var peer = senderKey(record);
  var named = memberName(peer);
  if (typeof named === "string" && named !== "") return named;
  var profile = record.profile || {};
  return typeof profile.alias === "string" && profile.alias.trim() !== "" ? profile.alias : kNamelessMember;
}

// --- rows ---

function paintAvatar(record) {
  var avatar = record.avatarElement;
  var profile = record.profile || {};
  avatar.replaceChildren();
  if (typeof profile.avatarImage === "string" && /^data:image\/(png|jpeg|webp|gif);base64,/.test(profile.avatarImage)) {
    var image = element("img");
    image.alt = "";
    image.src = profile.avatarImage;
    avatar.appendChild(image);
  } else {
    avatar.textContent = typeof profile.avatar === "string" && profile.avatar !== "" ? profile.avatar : kUnknownAvatar;
  }
}

// Builds the row of `record` (not yet in the list): hidden time, avatar, name, surface with its payload,
// the quote block when quoting and the meta line.
function buildMessageRow(record) {
  var row = element("div", "messageRow concealed");
  row.dataset.messageId = record.id;
  if (record.out) row.classList.add("own", "out");
  var time = element("time", "messageTime");
  time.hidden = true;
  var sent = typeof record.sentAt === "number" && isFinite(record.sentAt) ? new Date(record.sentAt) : null;
  if (sent !== null) time.dateTime = sent.toISOString();
  var avatar = element("span", "messageAvatar");
  avatar.inert = true;
  avatar.setAttribute("aria-hidden", "true");
  var column = element("div", "messageColumn");
  var name = element("div", "senderName", kAnonymous);
  var surface = element("div", "bubble noMotion");
  surface.tabIndex = 0;
  surface.setAttribute("role", "group");
  surface.setAttribute("aria-label", kConcealedLabel);
  var payload = element("div", "messagePayload");
  payload.inert = true;
  var text = element("div", "messageText");
  payload.appendChild(text);
  surface.appendChild(payload);
  column.append(name, surface);
  if (record.quoteRef !== null || record.quoteWithdrawn) {
    var quote = element("div", "messageQuote");
    quote.inert = true;
    record.quoteElement = quote;
    column.appendChild(quote);
  }
  var meta = element("div", "messageMeta");
  column.appendChild(meta);
  row.append(time, avatar, column);
  record.row = row;
  record.avatarElement = avatar;
  record.nameElement = name;
  record.surface = surface;
  record.payload = payload;
  record.textElement = text;
  record.metaElement = meta;
  record.senderName = kAnonymous;
  record.revealed = false;
  record.revealPainted = false;
  record.hoverEpoch = 0;
  record.rendered = false;
  record.mediaItems = [];
  record.mediaRevision = 0;
  record.timeLabel = null;
  paintAvatar(record);
  // Two frames after it is drawn the surface may animate its mask; before, no transition plays.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      surface.classList.remove("noMotion");
    });
  });
  return row;
}

// Puts the record's status, receipt button and countdown into its meta line, as the vault made them.
function placeMeta(record) {
  if (!record.metaElement) return;
  var wanted = [record.statusElement, record.receiptButton, record.countdown].filter(Boolean);
  var current = Array.from(record.metaElement.children);
  if (wanted.length === current.length && wanted.every(function (node, i) {
    return current[i] === node;
  })) {
    return;
  }
  record.metaElement.replaceChildren.apply(record.metaElement, wanted);
}

function setIncomingStatus(record, text) {
  if (record.out) return;
  if (record.statusElement === null) record.statusElement = element("span", "readStatus");
  if (!record.destroyStarted) record.statusElement.textContent = text;
  placeMeta(record);
}

// The element a row is placed by: its time label when it has one.
function rowLead(record) {
  return record.timeLabel !== null && record.timeLabel.parentNode !== null ? record.timeLabel : record.row;
}

// Inserts the row of `record` before the first inserted row that orders after it. `batched`: one of a batch
// whose caller clears the placeholders before it and orders the held records once after it (each insert
// doing both made a restored page cost the square of its size).
function insertRow(record, batched) {
  var list = messageList.inserted;
  var low = 0;
  var high = list.length;
  while (low < high) {
    var middle = (low + high) >> 1;
    if (ordersBefore(record, list[middle])) high = middle;
    else low = middle + 1;
  }
  var chat = byId("chat");
  if (!batched) removeListPlaceholders(chat);
  if (low < list.length) chat.insertBefore(record.row, rowLead(list[low]));
  else chat.appendChild(record.row);
  list.splice(low, 0, record);
  record.staged = false;
  if (!batched && low < list.length - 1) sortHeldRecords();
}

function removeListPlaceholders(chat) {
  chat.querySelectorAll(".chatPlaceholder, .emptyRoom, .roomLanding").forEach(function (node) {
    node.remove();
  });
}

// Keeps the map of held records in list order (staged ones at their order too).
function sortHeldRecords() {
  var records = Array.from(heldRecords.values());
  records.sort(function (a, b) {
    return ordersBefore(a, b) ? -1 : ordersBefore(b, a) ? 1 : 0;
  });
  heldRecords.clear();
  records.forEach(function (record) {
    heldRecords.set(record.id, record);
  });
}

// Removes the row of message `id` from the document and the list.
function removeMessageRow(id) {
  var index = messageList.inserted.findIndex(function (record) {
    return record.id === id;
  });
  var record = index >= 0 ? messageList.inserted[index] : null;
  if (index >= 0) messageList.inserted.splice(index, 1);
  if (record === null) {
    var row = byId("chat").querySelector('[data-message-id="' + CSS.escape(String(id)) + '"]');
    if (row) row.remove();
    return;
  }
  if (messageList.hoverGroup && messageList.hoverGroup.records.indexOf(record) >= 0) messageList.hoverGroup = null;
  messageList.scrollRevealed.delete(record);
  messageList.noticeIds.delete(id);
  releaseRowMedia(record);
  if (record.timeLabel) record.timeLabel.remove();
  record.timeLabel = null;
  if (record.row) record.row.remove();
  refreshGroups();
  replanTimeLabels();
  paintUnreadNotice(false);
}

// Groups: consecutive inserted rows of one sender; a row continuing a group is `grouped`.
function refreshGroups() {
  var group = null;
  var previous = null;
  messageList.inserted.forEach(function (record) {
    var continues = previous !== null && senderKey(previous) === senderKey(record);
    if (!continues) {
      group = { records: [] };
    }
    group.records.push(record);
    record.group = group;
    record.row.classList.toggle("grouped", continues);
    previous = record;
  });
  replanTimeLabels();
}

// Re-plans the time labels of the inserted rows; labels appearing or vanishing above the reading position
// keep the first visible bubble in place (not while a history page is inserted).
function replanTimeLabels() {
  var list = messageList.inserted;
  var now = Date.now();
  messageList.labelsKey = MorvelMessageTimes.contextKey(now);
  var labels = MorvelMessageTimes.plan(list.map(function (record) {
    return record.sentAt;
  }), now);
  var scroller = listScroller();
  var anchor = messageList.paging ? null : firstVisibleRecord();
  var before = anchor ? anchor.row.getBoundingClientRect().top : 0;
  list.forEach(function (record, i) {
    var text = labels[i];
    if (text === null || text === undefined) {
      if (record.timeLabel) record.timeLabel.remove();
      record.timeLabel = null;
      return;
    }
    if (record.timeLabel === null) record.timeLabel = element("div", "timeSeparator");
    if (record.timeLabel.textContent !== text) record.timeLabel.textContent = text;
    record.timeLabel.title = MorvelMessageTimes.full(record.sentAt);
    if (record.timeLabel.nextSibling !== record.row) record.row.parentNode.insertBefore(record.timeLabel, record.row);
  });
  if (anchor && anchor.row.isConnected) {
    var moved = anchor.row.getBoundingClientRect().top - before;
    if (moved !== 0) scroller.scrollTop += moved;
  }
}

// The first inserted record whose row reaches below the top of the viewport, or null.
function firstVisibleRecord() {
  var list = messageList.inserted;
  if (list.length === 0) return null;
  var top = listScroller().getBoundingClientRect().top;
  var index = bisectRows(list.length, function (i) {
    return list[i].row.getBoundingClientRect().bottom;
  }, top);
  return index < list.length ? list[index] : null;
}

// --- decrypting into the row ---

async function openJsonPart(part) {
  if (!part) return null;
  var text = await openText(part);
  try {
    return JSON.parse(text);
  } catch (error) {
    return null;
  }
}

function paintQuote(record, quote) {
  var block = record.quoteElement;
  if (!block) return;
  block.replaceChildren();
  record.quoteThumbnails = [];
  if (record.quoteWithdrawn || (quote && quote.withdrawn === true)) {
    block.textContent = kQuoteWithdrawn;
    return;
  }
  var given = quote && typeof quote === "object" ? quote : {};
  var author = kAnonymous;
  if (record.revealed) {
    var quoted = heldRecords.get(record.quoteRef);
    var authorId = typeof given.from === "string" ? given.from : null;
    var named = quoted ? senderDisplayName(quoted) : authorId !== null ? memberName(authorId) : null;
    if (typeof named === "string" && named !== "") author = named;
  }
  var hasImage = given.hasImage === true || given.mediaIndex !== undefined ||
    (given.text === undefined || given.text === "") && given.image === true;
  var line = author + kQuoteSeparator + (hasImage && !given.text ? kQuotedImage : quoteSnippet(given.text));
  block.appendChild(element("span", "quoteText", line));
  if (hasImage) {
    var thumb = element("img", "quoteThumb");
    thumb.alt = kQuoteThumbAlt;
    thumb.width = 32;
    thumb.height = 32;
    record.quoteThumbnails.push(thumb);
    record.quoteMediaIndex = Number.isInteger(given.mediaIndex) ? given.mediaIndex : null;
    block.appendChild(thumb);
  }
}

// The part a quote's thumbnail shows: the quote's media index, else −1 for a held sticker, else 0.
function quotedPart(record) {
  var quoted = heldRecords.get(record.quoteRef);
  if (!quoted) return null;
  var index = record.quoteMediaIndex !== null && record.quoteMediaIndex !== undefined ? record.quoteMediaIndex
    : quoted.stickerPart ? -1 : 0;
  if (index === -1) return quoted.stickerPart || null;
  return quoted.files[index] || null;
}

function quoteClicked(record) {
  if (!record.revealed) return;
  var quoted = heldRecords.get(record.quoteRef);
  if (quoted && record.quoteThumbnails.length > 0) {
    var part = quotedPart(record);
    var index = quoted.mediaItems.findIndex(function (item) {
      return item.part === part;
    });
    if (index >= 0) {
      openImageViewer(quoted, index);
      return;
    }
  }
  if (record.quoteRef !== null && scrollToMessage(record.quoteRef)) return;
  showToast(kQuoteGone);
}

function paintText(record, text, mentions) {
  var target = record.textElement;
  target.replaceChildren();
  target.hidden = text === "";
  if (text === "") return;
  var own = ownMemberId();
  mentionSegments(text, mentions).forEach(function (piece) {
    if (piece.mention === null) {
      target.appendChild(document.createTextNode(piece.text));
      return;
    }
    var span = element("span", "mention", piece.text);
    var id = piece.mention.peerId;
    if (id === ALL_MEMBERS_ID) span.title = kMentionAll;
    else if (own !== null && id === own) span.title = kMentionMe;
    else span.title = kMentionOther;
    if (id === ALL_MEMBERS_ID || (own !== null && id === own)) span.classList.add("isMe");
    target.appendChild(span);
  });
}

function mediaItem(record, part, image, index) {
  return { record: record, part: part, image: image, index: index, url: null, loading: null, revision: 0,
    mediaRevision: record.mediaRevision, queued: false, visible: false };
}

function imageElement(record, part, meta, isSticker, index) {
  var box = imageBox(meta.width, meta.height, isSticker);
  var image = element("img", "messageImage pending");
  image.alt = kImageAlt;
  image.width = box.width;
  image.height = box.height;
  image.tabIndex = 0;
  image.setAttribute("role", "button");
  image.setAttribute("aria-label", kImageOpenLabel);
  image.setAttribute("aria-busy", "true");
  var item = mediaItem(record, part, image, index);
  image.addEventListener("keydown", function (event) {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    event.stopPropagation();
    imageActivated(item);
  });
  if (!record.out) {
    image.title = kStickerMenuHint;
    image.addEventListener("contextmenu", function (event) {
      if (!record.revealed) return;
      event.preventDefault();
      event.stopPropagation();
      openStickerMenu(record, part, event);
    });
  }
  record.mediaItems.push(item);
  if (messageList.observer) messageList.observer.observe(image);
  return image;
}

function imageActivated(item) {
  var record = item.record;
  if (!record.revealed) {
    revealExplicitly(record);
    return;
  }
  if (item.image.dataset.failed === "true") {
    delete item.image.dataset.failed;
    item.image.alt = kImageAlt;
    loadMedia(item);
    return;
  }
  openImageViewer(record, record.mediaItems.indexOf(item));
}

async function paintAttachments(record) {
  var payload = record.payload;
  Array.from(payload.querySelectorAll(".messageImage, .fileCard, .saveSticker")).forEach(function (node) {
    node.remove();
  });
  releaseRowMedia(record);
  record.mediaItems = [];
  record.mediaRevision += 1;
  var images = 0;
  var others = 0;
  if (record.stickerPart) {
    var sticker = record.stickerPart.sticker || {};
    payload.appendChild(imageElement(record, record.stickerPart, sticker, true, -1));
    images += 1;
    if (!record.out) {
      var save = element("button", "saveSticker", kSaveStickerLabel);
      save.type = "button";
      save.addEventListener("click", function (event) {
        event.stopPropagation();
        if (record.revealed) saveStickerFromMessage(record, record.stickerPart);
      });
      payload.appendChild(save);
    }
  }
  for (var i = 0; i < record.files.length; i++) {
    var part = record.files[i];
    var meta = await readPartMeta(part);
    if (!recordCurrent(record)) return false;
    var info = part.mediaMeta || part.sizeHint || {};
    if (/^image\//.test(String(meta.type))) {
      payload.appendChild(imageElement(record, part, { width: info.width, height: info.height }, false, i));
      images += 1;
    } else {
      var card = element("div", "fileCard");
      card.append(element("span", "fileMark", kFileMark), element("span", "fileName", meta.name),
                  element("span", "fileSize", fileSizeText(meta.size)));
      payload.appendChild(card);
      others += 1;
    }
  }
  var mediaOnly = images > 0 && others === 0 && record.textElement.hidden;
  record.surface.classList.toggle("media-only", mediaOnly);
  record.surface.classList.toggle("bare", mediaOnly);
  return true;
}

// Decrypts the record's text, quote, mentions and attachments into its row (concealed first).
async function decryptIntoRow(record) {
  concealRow(record);
  record.rendered = false;
  var epoch = sessionEpoch;
  var display = displayEpoch;
  try {
    var text = await openText(record.textPart);
    var mentions = await openJsonPart(record.mentionsPart);
    var quote = await openJsonPart(record.quotePart);
    if (epoch !== sessionEpoch || display !== displayEpoch || !recordCurrent(record)) return false;
    paintText(record, text, mentions);
    if (record.quoteElement) paintQuote(record, quote);
    if (!(await paintAttachments(record))) return false;
    if (epoch !== sessionEpoch || display !== displayEpoch || !recordCurrent(record)) return false;
  } catch (error) {
    if (epoch === sessionEpoch && recordCurrent(record)) {
      record.textElement.hidden = false;
      record.textElement.textContent = kPartUnreadable;
    }
    return false;
  }
  record.rendered = true;
  if (automaticApplies() || record.row.matches(":hover")) tryReveal(record, "explicit");
  return true;
}

// Empties a record's row in the document: its text, images, attachments and quote; its sender by its
// `senderName`.
function blankMessageRow(record) {
  if (!record || !record.row) return;
  releaseRowMedia(record);
  record.mediaItems = [];
  record.rendered = false;
  record.textElement.replaceChildren();
  Array.from(record.payload.querySelectorAll(".messageImage, .fileCard, .saveSticker")).forEach(function (node) {
    node.remove();
  });
  if (record.quoteElement) record.quoteElement.replaceChildren();
  record.quoteThumbnails = [];
  record.nameElement.textContent = record.senderName || kAnonymous;
}

// Draws every held record into its row again; resolves once they are drawn.
function redrawMessageRows() {
  return Promise.all(Array.from(heldRecords.values()).filter(function (record) {
    return record.row && !record.staged;
  }).map(decryptIntoRow)).then(function () {});
}

// --- image loading ---

function releaseItem(item) {
  item.revision += 1;
  item.queued = false;
  if (item.url !== null) {
    URL.revokeObjectURL(item.url);
    var at = item.record.mediaUrls.indexOf(item.url);
    if (at >= 0) item.record.mediaUrls.splice(at, 1);
    item.url = null;
  }
  if (item.image.isConnected || item.image.getAttribute("src") !== null) {
    item.image.removeAttribute("src");
    item.image.classList.add("pending");
    item.image.setAttribute("aria-busy", "true");
  }
  // An image the native side keeps goes back to its lazy form.
  if (item.part && item.part.historyMedia && !item.part.disposed) dropPartCipher(item.part);
}

function releaseRowMedia(record) {
  (record.mediaItems || []).forEach(function (item) {
    if (messageList.observer) messageList.observer.unobserve(item.image);
    releaseItem(item);
  });
  (record.quoteThumbnails || []).forEach(function (image) {
    var source = image.getAttribute("src");
    if (source && source.indexOf("blob:") === 0) URL.revokeObjectURL(source);
    image.removeAttribute("src");
  });
}

function inViewer(item) {
  var viewer = messageList.viewer;
  return viewer.record === item.record && viewer.record.mediaItems[viewer.index] === item && viewerShown();
}

// Whether `item` may be decrypted now.
function mayLoad(item) {
  var record = item.record;
  return !item.part.disposed && roomIsOpen() && !isConcealed() && record.row && record.row.isConnected &&
    recordCurrent(record) && !record.staged && item.mediaRevision === record.mediaRevision &&
    (inViewer(item) || (record.revealed && canReadMessages())) && roomSession.windowActive && !document.hidden &&
    document.hasFocus() && (item.visible || inViewer(item));
}

function loadMedia(item) {
  if (item.url !== null || item.queued || !mayLoad(item)) return;
  item.queued = true;
  messageList.loads.push(item);
  pumpLoads();
}

function pumpLoads() {
  while (messageList.activeLoads < IMAGE_LOADS && messageList.loads.length > 0) {
    var item = messageList.loads.shift();
    if (!item.queued) continue;
    item.queued = false;
    if (!mayLoad(item)) continue;
    runLoad(item);
  }
}

async function runLoad(item) {
  messageList.activeLoads += 1;
  var revision = ++item.revision;
  var epoch = sessionEpoch;
  var display = displayEpoch;
  var bytes = null;
  try {
    var file = await openFile(item.part);
    bytes = file.bytes;
    if (revision !== item.revision || epoch !== sessionEpoch || display !== displayEpoch || !mayLoad(item)) return;
    var url = URL.createObjectURL(new Blob([bytes], { type: file.type || kDefaultImageType }));
    item.url = url;
    item.record.mediaUrls.push(url);
    item.image.src = url;
    item.image.classList.remove("pending");
    item.image.removeAttribute("aria-busy");
    if (inViewer(item)) paintViewer();
  } catch (error) {
    if (revision === item.revision && epoch === sessionEpoch && recordCurrent(item.record)) {
      item.image.dataset.failed = "true";
      item.image.alt = kImageFailed;
      item.image.title = kImageFailed;
      item.image.removeAttribute("aria-busy");
    }
  } finally {
    zeroBytes(bytes);
    messageList.activeLoads -= 1;
    pumpLoads();
  }
}

function loadVisibleMedia(record) {
  (record.mediaItems || []).forEach(loadMedia);
  loadQuoteThumbnail(record);
}

async function loadQuoteThumbnail(record) {
  var thumb = record.quoteThumbnails[0];
  if (!thumb || thumb.getAttribute("src") !== null || !record.revealed) return;
  var part = quotedPart(record);
  if (!part) return;
  var epoch = sessionEpoch;
  var display = displayEpoch;
  var bytes = null;
  try {
    var file = await openFile(part);
    bytes = file.bytes;
    if (epoch !== sessionEpoch || display !== displayEpoch || !record.revealed || !recordCurrent(record)) return;
    thumb.src = URL.createObjectURL(new Blob([bytes], { type: file.type || kDefaultImageType }));
  } catch (error) {
    thumb.alt = kQuoteImageGone;
  } finally {
    zeroBytes(bytes);
  }
}

function observeMedia(entries) {
  entries.forEach(function (entry) {
    var record = null;
    var item = null;
    heldRecords.forEach(function (candidate) {
      if (item !== null || !candidate.mediaItems) return;
      var found = candidate.mediaItems.find(function (each) {
        return each.image === entry.target;
      });
      if (found) {
        item = found;
        record = candidate;
      }
    });
    if (item === null) return;
    item.visible = entry.isIntersecting;
    if (item.visible) {
      if (record.revealed) loadMedia(item);
    } else if (!inViewer(item)) {
      releaseItem(item);
    }
  });
}

// --- revealing and concealing ---

function viewportRect() {
  var scroller = listScroller();
  var rect = scroller.getBoundingClientRect();
  return { top: rect.top, bottom: rect.top + scroller.clientHeight, left: rect.left, right: rect.right };
}

// Whether the row shows enough of itself: at least min(half its height, 80 px) inside the viewport (any
// overlap during a scroll reveal).
function visibleEnough(rect, view, anyOverlap) {
  var inside = Math.min(rect.bottom, view.bottom) - Math.max(rect.top, view.top);
  if (anyOverlap) return inside > 0;
  return rect.height > 0 && inside >= Math.min(rect.height / 2, VISIBLE_ENOUGH_PX);
}

function automaticApplies() {
  return messageList.textDisplay === "automatic" && canReadMessages();
}

// The conditions of revealing that hold for the whole list: messages readable, no touch pointer, the room
// unexpired (else it ends) and due messages destroyed.
function listMayReveal() {
  if (!canReadMessages() || messageList.touch) return false;
  if (checkRoomExpiry()) return false;
  destroyDueRecords();
  return true;
}

// Whether `record` may be revealed now (`kind`: "hover", "explicit" or "scroll"); `rect` given when read
// beforehand, `listChecked` when listMayReveal() just held for a batch of rows.
function mayReveal(record, kind, rect, listChecked) {
  if (record.staged || !record.rendered || !recordCurrent(record)) return false;
  if (!listChecked && !listMayReveal()) return false;
  if (!recordCurrent(record)) return false;
  var box = rect || record.row.getBoundingClientRect();
  return visibleEnough(box, viewportRect(), kind === "scroll");
}

function revealRow(record) {
  if (record.revealed) return;
  record.revealed = true;
  record.hoverEpoch += 1;
  var epoch = record.hoverEpoch;
  record.row.classList.remove("concealed");
  record.row.classList.add("revealed");
  record.avatarElement.inert = false;
  record.avatarElement.removeAttribute("aria-hidden");
  record.senderName = senderDisplayName(record);
  record.nameElement.textContent = record.senderName;
  record.payload.inert = false;
  if (record.quoteElement) {
    record.quoteElement.inert = false;
    if (!record.quoteWithdrawn) openJsonPart(record.quotePart).then(function (quote) {
      if (record.revealed && recordCurrent(record)) {
        paintQuote(record, quote);
        loadQuoteThumbnail(record);
      }
    }, function () {});
  }
  record.surface.setAttribute("aria-label", kRevealedLabel);
  loadVisibleMedia(record);
  // Painted two frames later, unless concealed, covered or left meanwhile.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      if (record.hoverEpoch !== epoch || !record.revealed) return;
      if (!recordCurrent(record) || !canReadMessages() || !record.row.isConnected) {
        concealRow(record);
        return;
      }
      record.revealPainted = true;
    });
  });
}

function tryReveal(record, kind, rect, listChecked) {
  if (!mayReveal(record, kind, rect, listChecked)) return false;
  revealRow(record);
  return true;
}

function concealRow(record) {
  if (!record.row) return;
  var selection = window.getSelection ? window.getSelection() : null;
  if (selection && selection.rangeCount > 0 && !selection.isCollapsed &&
      record.row.contains(selection.getRangeAt(0).commonAncestorContainer)) {
    selection.removeAllRanges();
  }
  document.querySelectorAll(".stickerMenu").forEach(function (menu) {
    if (menu.dataset.messageId === record.id) {
      menu.hidden = true;
      delete menu.dataset.messageId;
    }
  });
  var was = record.revealed;
  record.revealed = false;
  record.revealPainted = false;
  if (was) record.hoverEpoch += 1;
  record.row.classList.add("concealed");
  record.row.classList.remove("revealed");
  record.avatarElement.inert = true;
  record.avatarElement.setAttribute("aria-hidden", "true");
  record.senderName = kAnonymous;
  record.nameElement.textContent = kAnonymous;
  record.payload.inert = true;
  if (record.quoteElement) {
    record.quoteElement.inert = true;
    var author = record.quoteElement.querySelector(".quoteText");
    if (author && !record.quoteWithdrawn) {
      var line = author.textContent;
      var cut = line.indexOf(kQuoteSeparator);
      if (cut >= 0) author.textContent = kAnonymous + line.slice(cut);
    }
  }
  record.surface.setAttribute("aria-label", kConcealedLabel);
  messageList.scrollRevealed.delete(record);
}

// Covers every revealed message of the list.
function concealMessages() {
  messageList.hoverGroup = null;
  if (messageList.scrollTimer !== null) clearTimeout(messageList.scrollTimer);
  messageList.scrollTimer = null;
  heldRecords.forEach(function (record) {
    if (record.revealed) concealRow(record);
  });
  messageList.scrollRevealed.clear();
}

function revealExplicitly(record) {
  if (record.revealed) return;
  if (tryReveal(record, "explicit")) messageList.hoverGroup = null;
}

// Hover mode: the pointer over a row reveals its whole group.
function hoverRow(record, event) {
  if (messageList.textDisplay !== "hover") return;
  if (event && event.pointerType === "touch") {
    messageList.touch = true;
    return;
  }
  messageList.touch = false;
  var sinceScroll = performance.now() - messageList.lastScrollAt;
  if (sinceScroll < HOVER_AFTER_SCROLL_MS && !messageList.movedSinceScroll) return;
  var group = record.group;
  if (!group) return;
  if (messageList.hoverGroup !== null && messageList.hoverGroup !== group) concealGroup(messageList.hoverGroup);
  messageList.hoverGroup = group;
  var view = viewportRect();
  var allowed = listMayReveal();
  group.records.forEach(function (member) {
    var rect = member.row.getBoundingClientRect();
    if (member.revealed && !visibleEnough(rect, view, false)) concealRow(member);
    else if (!member.revealed && allowed) tryReveal(member, "hover", rect, true);
  });
}

function concealGroup(group) {
  group.records.forEach(concealRow);
  if (messageList.hoverGroup === group) messageList.hoverGroup = null;
}

// The band of a group: from its first row's top to its last row's bottom, clipped to the viewport.
function insideBand(group, x, y) {
  var view = viewportRect();
  var first = group.records[0].row.getBoundingClientRect();
  var last = group.records[group.records.length - 1].row.getBoundingClientRect();
  var top = Math.max(first.top, view.top);
  var bottom = Math.min(last.bottom, view.bottom);
  return y >= top && y <= bottom && x >= view.left && x <= view.right;
}

function recordOfNode(node) {
  var row = node && node.closest ? node.closest(".messageRow") : null;
  return row ? heldRecords.get(row.dataset.messageId) || null : null;
}

function leaveRow(record, event) {
  if (messageList.textDisplay !== "hover" || messageList.hoverGroup === null) return;
  var group = messageList.hoverGroup;
  var into = recordOfNode(event.relatedTarget);
  if (into && into.group === group) return;
  if (into === null && insideBand(group, event.clientX, event.clientY)) return;
  concealGroup(group);
}

function pointerMovedInList(event) {
  messageList.movedSinceScroll = true;
  var group = messageList.hoverGroup;
  if (group === null || messageList.textDisplay !== "hover") return;
  var over = recordOfNode(event.target);
  if (over && over.group === group) return;
  if (over === null && insideBand(group, event.clientX, event.clientY)) return;
  concealGroup(group);
}

// Scroll reveal: every row crossing the viewport is revealed, rows that left it concealed; everything is
// concealed again a second after the last scroll.
function scrollReveal() {
  var list = messageList.inserted;
  var view = viewportRect();
  var start = bisectRows(list.length, function (i) {
    return list[i].row.getBoundingClientRect().bottom;
  }, view.top);
  var seen = new Set();
  var allowed = listMayReveal();
  for (var i = start; i < list.length; i++) {
    var rect = list[i].row.getBoundingClientRect();
    if (rect.top >= view.bottom) break;
    seen.add(list[i]);
    if (list[i].revealed || (allowed && tryReveal(list[i], "scroll", rect, true))) {
      messageList.scrollRevealed.add(list[i]);
    }
  }
  Array.from(messageList.scrollRevealed).forEach(function (record) {
    if (!seen.has(record)) {
      concealRow(record);
      releaseRowMedia(record);
    }
  });
  if (messageList.scrollTimer !== null) clearTimeout(messageList.scrollTimer);
  messageList.scrollTimer = setTimeout(function () {
    messageList.scrollTimer = null;
    if (messageList.textDisplay === "hover") concealMessages();
  }, SCROLL_REVEAL_MS);
}

// Automatic mode: once per frame, every visible-enough row revealed and every other one concealed; all
// geometry is read before any class changes.
function scheduleAutomatic() {
  if (messageList.automaticFrame || messageList.textDisplay !== "automatic") return;
  messageList.automaticFrame = true;
  requestAnimationFrame(function () {
    messageList.automaticFrame = false;
    if (messageList.textDisplay !== "automatic") return;
    if (!canReadMessages()) {
      concealMessages();
      return;
    }
    var view = viewportRect();
    var decisions = messageList.inserted.map(function (record) {
      var rect = record.row.getBoundingClientRect();
      return { record: record, rect: rect, visible: visibleEnough(rect, view, false) };
    });
    var allowed = listMayReveal();
    decisions.forEach(function (decision) {
      if (decision.visible) {
        if (!decision.record.revealed && allowed) tryReveal(decision.record, "explicit", decision.rect, true);
      } else if (decision.record.revealed) {
        concealRow(decision.record);
      }
    });
  });
}

// --- the text display preference ---

function paintTextDisplay() {
  var select = byId("textDisplaySelect");
  select.value = messageList.textDisplay;
  byId("readingHint").textContent = messageList.textDisplay === "automatic" ? kHintAutomatic : kHintHover;
}

// The room's text display: "hover" or "automatic".
function currentTextDisplay() {
  return messageList.textDisplay;
}

// Applies the room's text display; anything but "automatic" or "hover" asks the native side (hover meanwhile
// and on failure).
function applyTextDisplay(value) {
  var next = value === "automatic" || value === "hover" ? value : "hover";
  var previous = messageList.textDisplay;
  messageList.textDisplay = next;
  if (previous === "automatic" && next === "hover") {
    concealMessages();
    cancelReply();
  }
  paintTextDisplay();
  refreshComposer();
  if (next === "automatic") scheduleAutomatic();
  if (value !== "automatic" && value !== "hover" && roomSession.room !== null) {
    var epoch = sessionEpoch;
    var revision = ++messageList.displayRevision;
    Promise.resolve().then(function () {
      return haldmereNative.getTextDisplay();
    }).then(function (answer) {
      var read = answer && typeof answer === "object" ? answer.value : answer;
      if (epoch === sessionEpoch && revision === messageList.displayRevision && read === "automatic") {
        applyTextDisplay("automatic");
      }
    }, function () {});
  }
}

async function changeTextDisplay(value) {
  var select = byId("textDisplaySelect");
  var next = value === "automatic" ? "automatic" : "hover";
  var previous = messageList.textDisplay;
  var revision = ++messageList.displayRevision;
  var epoch = sessionEpoch;
  if (next === "hover") applyTextDisplay("hover");
  select.disabled = true;
  try {
    await haldmereNative.setTextDisplay(next);
    if (revision !== messageList.displayRevision || epoch !== sessionEpoch) return;
    applyTextDisplay(next);
  } catch (error) {
    if (revision !== messageList.displayRevision || epoch !== sessionEpoch) return;
    applyTextDisplay(previous);
    showToast(kDisplaySaveFailed);
  } finally {
    if (revision === messageList.displayRevision) select.disabled = false;
  }
}

// --- rendering a message ---

// Zeroes the byte arrays of a native message view and empties its plaintext fields.
function eraseView(view) {
  if (!view || typeof view !== "object") return;
  if (typeof view.text === "string") view.text = "";
  (Array.isArray(view.attachments) ? view.attachments : []).forEach(function (item) {
    if (!item || typeof item !== "object") return;
    if (item.data instanceof Uint8Array) item.data.fill(0);
    else if (typeof item.data === "string") item.data = "";
  });
  if (view.sticker && typeof view.sticker === "object") {
    if (view.sticker.data instanceof Uint8Array) view.sticker.data.fill(0);
    else if (typeof view.sticker.data === "string") view.sticker.data = "";
  }
  if (view.quote && typeof view.quote === "object" && typeof view.quote.text === "string") view.quote.text = "";
}

// Seals a view whose attachment bytes may be byte arrays: those are sealed here, the rest by the vault.
async function recordFromBytesView(view) {
  var attachments = Array.isArray(view.attachments) ? view.attachments : [];
  var byteIndexes = [];
  var shallow = Object.assign({}, view, {
    attachments: attachments.map(function (item, i) {
      if (item && item.data instanceof Uint8Array) {
        byteIndexes.push(i);
        return { name: item.name, type: item.type, size: item.data.length, width: item.width, height: item.height };
      }
      return item;
    })
  });
  var record = await recordFromView(shallow);
  if (record === null) return null;
  try {
    for (var k = 0; k < byteIndexes.length; k++) {
      var i = byteIndexes[k];
      var given = attachments[i];
      var sealed = await sealFileBytes(sessionKey, given.data, {
        name: given.name || kDefaultAttachmentName, type: given.type || kOctetStream });
      wipePart(record.files[i]);
      sealed.mediaMeta = undefined;
      record.files[i] = sealed;
    }
    // The sealed parts keep no picture size: the box an image is drawn in comes from the view.
    attachments.forEach(function (item, index) {
      if (item && record.files[index] && !record.files[index].mediaMeta) {
        record.files[index].sizeHint = { width: item.width, height: item.height };
      }
    });
  } catch (error) {
    wipeRecordParts(record);
    throw error;
  }
  return record;
}

// Renders a message view: its order reserved, sealed into a record, its row built, wired and inserted (unless
// `options.staged`) and decrypted into. Answers the record (an existing one for an id already held), or null.
async function renderMessage(view, options) {
  var given = options || {};
  var order = reserveOrder(view.arrivalOrder);
  var tie = ++messageList.tie;
  var pinned = atBottom(PINNED_PX) && !messageList.restoring && !messageList.paging;
  destroyDueRecords();
  var id = typeof view.messageId === "string" ? view.messageId : view.id;
  if (expiredIds.has(id)) {
    eraseView(view);
    return null;
  }
  var epoch = sessionEpoch;
  var record = await recordFromBytesView(view);
  if (record === null || epoch !== sessionEpoch) {
    if (record !== null) wipeRecordParts(record);
    return null;
  }
  var existing = heldRecords.get(record.id);
  if (existing) {
    wipeRecordParts(record);
    return existing;
  }
  if (given.profile) record.profile = given.profile;
  record.listOrder = given.order !== undefined ? given.order : order;
  record.listTie = tie;
  record.staged = given.staged === true;
  if (record.stickerPart && record.stickerPart.mediaMeta) record.stickerPart.mediaMeta.name = kStickerName;
  buildMessageRow(record);
  wireRow(record);
  if (!recordRendered(record)) {
    record.row.remove();
    return null;
  }
  if (!record.staged) {
    insertRow(record);
    if (!messageList.restoring && !messageList.paging) refreshGroups();
  }
  var accepted = record.out || given.read === true || messageList.acknowledged.has(record.id) || record.readAcked;
  if (!record.out) {
    record.readAccepted = accepted;
    setIncomingStatus(record, accepted ? kStatusRead : given.status || kStatusWaiting);
  }
  placeMeta(record);
  await decryptIntoRow(record);
  if (!recordCurrent(record)) return null;
  if (!record.staged && (record.out || pinned)) scrollToBottom();
  if (!record.staged) {
    renderEmptyRoom();
    paintUnreadNotice(!record.out && !record.readAccepted);
  }
  return record;
}

function wireRow(record) {
  var row = record.row;
  row.addEventListener("contextmenu", function (event) {
    if (!record.revealed) {
      event.preventDefault();
      return;
    }
    event.preventDefault();
    openMessageMenu(record, event);
  });
  row.addEventListener("pointerenter", function (event) {
    hoverRow(record, event);
  });
  row.addEventListener("pointermove", function (event) {
    if (event.pointerType === "touch") return;
    messageList.movedSinceScroll = true;
    if (!record.revealed) hoverRow(record, event);
  });
  row.addEventListener("pointerleave", function (event) {
    leaveRow(record, event);
  });
  row.addEventListener("pointercancel", function (event) {
    leaveRow(record, event);
  });
  row.addEventListener("click", function (event) {
    var image = event.target.closest ? event.target.closest(".messageImage") : null;
    var item = image ? record.mediaItems.find(function (each) {
      return each.image === image;
    }) : null;
    if (item) {
      imageActivated(item);
      return;
    }
    if (record.quoteElement && record.quoteElement.contains(event.target) && record.revealed) {
      quoteClicked(record);
      return;
    }
    revealExplicitly(record);
  });
  record.surface.addEventListener("keydown", function (event) {
    if (event.target !== record.surface) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (record.revealed) concealRow(record);
      else revealExplicitly(record);
    } else if (event.key === "Escape" && record.revealed) {
      event.preventDefault();
      concealRow(record);
    }
  });
}

// --- incoming messages ---

async function receiveMessage(event) {
  var view = event && typeof event === "object" ? event : {};
  try {
    var id = typeof view.messageId === "string" ? view.messageId : typeof view.id === "string" ? view.id : null;
    if (!roomIsOpen() || id === null || expiredIds.has(id) || heldRecords.has(id) || receivingIds.has(id)) return;
    acknowledgeRoomRead(true);
    var peer = typeof view.from === "string" ? view.from : view.profile && view.profile.peerId;
    var profile = { peerId: peer };
    var named = memberName(peer);
    if (typeof named === "string" && named !== "") profile.alias = named;
    else if (view.profile && typeof view.profile === "object") {
      profile.alias = view.profile.alias;
      profile.avatarIndex = view.profile.avatarIndex;
      profile.avatarImage = view.profile.avatarImage;
      profile.avatar = view.profile.avatar;
    } else {
      profile.avatar = kUnknownAvatar;
    }
    var shown = Object.assign({}, view, { out: false, messageId: id });
    if (view.sticker) shown.text = "";
    await renderMessage(shown, { status: kStatusWaiting, profile: profile });
  } catch (error) {
    showToast(kReceiveFailed);
  } finally {
    eraseView(view);
  }
}

// --- history ---

// Restores a batch of stored messages (the first page, an older page, the page around a message): staged,
// then inserted in order with the reading position kept.
async function restoreHistoryPage(page, options) {
  var given = options || {};
  var epoch = sessionEpoch;
  var messages = page && Array.isArray(page.messages) ? page.messages : [];
  var staged = [];
  messageList.restoring = true;
  try {
    var smallest = messageList.counter;
    messageList.inserted.forEach(function (record) {
      smallest = Math.min(smallest, record.listOrder);
    });
    var nextLow = smallest - messages.length - 1;
    for (var i = 0; i < messages.length; i++) {
      var view = messages[i];
      if (!view || typeof view !== "object") continue;
      var id = typeof view.messageId === "string" ? view.messageId : view.id;
      if (view.withdrawn === true) {
        applyWithdrawal({ messageId: id, from: view.from }, view.out === true);
        continue;
      }
      if (heldRecords.has(id) || receivingIds.has(id)) continue;
      var order = Number.isSafeInteger(view.arrivalOrder) ? undefined : nextLow++;
      var shown = Object.assign({}, view, { messageId: id });
      if (typeof shown.sentAt !== "number" && typeof view.savedAt === "number") shown.sentAt = view.savedAt;
      if (shown.sticker) shown.text = "";
      var read = view.out === true || view.read === true || messageList.acknowledged.has(id);
      var profile = Object.assign({}, view.profile || {}, { peerId: view.from });
      var record = await renderMessage(shown, {
        staged: true, order: order, read: read, profile: profile,
        status: view.out === true ? kStatusSent : read ? kStatusRead : kStatusWaiting
      });
      if (epoch !== sessionEpoch) return;
      if (record !== null && record.staged) staged.push(record);
    }
    insertStaged(staged, given);
  } finally {
    messages.forEach(eraseView);
    staged.forEach(function (record) {
      if (record.staged && heldRecords.get(record.id) === record) {
        heldRecords.delete(record.id);
        wipeRecordParts(record);
      }
    });
    messageList.restoring = false;
  }
  if (epoch !== sessionEpoch) return;
  refreshGroups();
  if (given.initial || given.keepBottom) scrollToBottom();
  renderEmptyRoom();
  paintUnreadNotice(false);
  scheduleAutomatic();
}

// Inserts staged records, keeping the first row below the viewport's top where it was (without one, the
// distance from the bottom).
function insertStaged(staged, options) {
  if (staged.length === 0) return;
  var scroller = listScroller();
  var anchor = firstVisibleRecord();
  var anchorTop = anchor ? anchor.row.getBoundingClientRect().top : 0;
  var fromBottom = scroller.scrollHeight - scroller.scrollTop;
  staged.sort(function (a, b) {
    return ordersBefore(a, b) ? -1 : ordersBefore(b, a) ? 1 : 0;
  });
  var current = staged.filter(recordCurrent);
  if (current.length > 0) removeListPlaceholders(byId("chat"));
  current.forEach(function (record) {
    insertRow(record, true);
  });
  sortHeldRecords();
  refreshGroups();
  if (options && (options.initial || options.keepBottom)) return;
  if (anchor && anchor.row.isConnected) scroller.scrollTop += anchor.row.getBoundingClientRect().top - anchorTop;
  else scroller.scrollTop = scroller.scrollHeight - fromBottom;
}

async function loadOlderHistory() {
  if (messageList.paging || messageList.restoring || !roomIsOpen() || isConcealed() || !roomSession.historyHasMore) {
    return;
  }
  var epoch = sessionEpoch;
  messageList.paging = true;
  try {
    var page = await haldmereNative.getHistoryPage({ before: roomSession.historyBefore });
    if (epoch !== sessionEpoch) return;
    await restoreHistoryPage(page, { older: true });
    if (epoch !== sessionEpoch) return;
    roomSession.historyBefore = page && page.before !== undefined ? page.before : null;
    roomSession.historyHasMore = Boolean(page && page.hasMore);
  } catch (error) {
    if (epoch === sessionEpoch) showToast(kOlderUnreadable);
  } finally {
    messageList.paging = false;
  }
}

// The sealed bytes of file parts held: what the trimming counts against its limit.
function heldImageBytes() {
  var total = 0;
  heldRecords.forEach(function (record) {
    record.files.concat(record.stickerPart ? [record.stickerPart] : []).forEach(function (part) {
      if (part && part.cipher instanceof Uint8Array) total += part.cipher.length;
    });
  });
  return total;
}

// Drops the oldest messages of a room kept until deleted while more than 160 or more than 24 MiB of image
// ciphertext are held; at most once a second, only at the bottom and not while history moves.
function trimMessageCache() {
  var now = performance.now();
  if (now - messageList.lastTrim < TRIM_SPACING_MS) return;
  messageList.lastTrim = now;
  if (!roomIsOpen() || vaultRoomRetention() !== "room" || messageList.paging || messageList.restoring) return;
  if (isConcealed() || !atBottom(PINNED_PX)) return;
  var dropped = false;
  while (messageList.inserted.length > 1 &&
         (heldRecords.size > TRIM_MAX_MESSAGES || heldImageBytes() > TRIM_MAX_BYTES)) {
    var oldest = messageList.inserted[0];
    if (messageList.viewer.record === oldest && viewerShown()) break;
    if (receiptDialogId === oldest.id || oldest.destroyStarted || oldest.replying === true) break;
    releaseRowMedia(oldest);
    releaseRecordMedia(oldest);
    wipeRecordParts(oldest);
    heldRecords.delete(oldest.id);
    removeMessageRow(oldest.id);
    dropped = true;
  }
  if (!dropped || messageList.inserted.length === 0) return;
  var first = messageList.inserted[0];
  roomSession.historyBefore = Number.isSafeInteger(first.arrivalOrder) ? first.arrivalOrder : first.listOrder;
  roomSession.historyHasMore = true;
  messageList.cursor = { id: first.id, sentAt: first.sentAt };
}

// --- the unread notice ---

function unreadRecords() {
  return messageList.inserted.filter(function (record) {
    return !record.out && !record.readAccepted;
  });
}

// Shows the unread count; `fresh` (a new unread id turned up) shows it again for 5 s.
function paintUnreadNotice(fresh) {
  var notice = byId("unreadJumpBtn");
  var unread = unreadRecords();
  if (unread.length === 0) {
    notice.hidden = true;
    notice.classList.remove("dismissing");
    messageList.noticeIds.clear();
    clearTimeout(messageList.noticeTimer);
    clearTimeout(messageList.fadeTimer);
    return;
  }
  var renewed = false;
  unread.forEach(function (record) {
    if (!messageList.noticeIds.has(record.id)) {
      messageList.noticeIds.add(record.id);
      renewed = true;
    }
  });
  notice.textContent = unread.length + kUnreadNotice;
  if (!fresh || !renewed) return;
  notice.hidden = false;
  notice.classList.remove("dismissing");
  clearTimeout(messageList.noticeTimer);
  clearTimeout(messageList.fadeTimer);
  messageList.noticeTimer = setTimeout(function () {
    notice.classList.add("dismissing");
    messageList.fadeTimer = setTimeout(function () {
      notice.hidden = true;
      notice.classList.remove("dismissing");
    }, UNREAD_FADE_MS);
  }, UNREAD_NOTICE_MS);
}

// --- the read acknowledgement ---

function acknowledgementAllowed() {
  return !feedbackSheetOpen() && !entryAnimationRunning() && roomIsOpen() && !messageList.restoring &&
    !roomSession.roomEntryPreparing && !isConcealed() && !startupScreenShown() && !serviceOverlayShown() &&
    byId("codeGate").hidden && roomSession.windowActive && !document.hidden && document.hasFocus();
}

// Acknowledges the open room as read: one request at a time; a forced call while one runs queues exactly one
// more, an unforced one within a second of the last attempt is dropped.
function acknowledgeRoomRead(force) {
  var ack = messageList.ack;
  if (!acknowledgementAllowed()) return Promise.resolve();
  if (ack.running !== null) {
    if (force) ack.queued = true;
    return ack.running;
  }
  var now = performance.now();
  if (!force && now - ack.lastAttempt < ACK_SPACING_MS) return Promise.resolve();
  ack.lastAttempt = now;
  var epoch = sessionEpoch;
  var run = Promise.resolve()
    .then(function () {
      return haldmereNative.markRoomRead();
    })
    .then(function (answer) {
      if (epoch !== sessionEpoch || !answer || typeof answer !== "object") return;
      if (answer.unreadState) applyUnreadState(answer.unreadState);
      (Array.isArray(answer.readIds) ? answer.readIds : []).forEach(function (id) {
        if (typeof id !== "string") return;
        if (messageList.acknowledged.size < 4096) messageList.acknowledged.add(id);
        var record = heldRecords.get(id);
        if (record && !record.out && !record.readAccepted) {
          record.readAccepted = true;
          setIncomingStatus(record, kStatusRead);
        }
      });
      paintUnreadNotice(false);
    }, function () {})
    .finally(function () {
      ack.running = null;
      if (ack.queued) {
        ack.queued = false;
        acknowledgeRoomRead(true);
      }
    });
  ack.running = run;
  return run;
}

// --- the empty room ---

function renderEmptyRoom() {
  var chat = byId("chat");
  var existing = chat.querySelector(".emptyRoom");
  if (!roomIsOpen() || heldRecords.size > 0 || messageList.inserted.length > 0) {
    if (existing) existing.remove();
    return;
  }
  if (existing) existing.remove();
  var others = otherMemberCount();
  var panel = element("section", "emptyRoom");
  var mark = element("div", "emptyRoomMark", kEmptyMark);
  mark.setAttribute("aria-hidden", "true");
  var heading = element("h2", "", others > 0 ? kEmptyHeadingMany : kEmptyHeadingAlone);
  var offline = roomSession.room && roomSession.room.mode === "offline";
  var text = element("p", "", others > 0 ? kEmptyTextMany : offline ? kEmptyTextOffline : kEmptyTextAlone);
  panel.append(mark, heading, text);
  if (others === 0) {
    var invite = element("button", "emptyRoomInvite", kEmptyInvite);
    invite.type = "button";
    invite.addEventListener("click", function () {
      if (roomSession.room !== null) showInvite(activeRoomCode());
    });
    panel.appendChild(invite);
  }
  chat.querySelectorAll(".chatPlaceholder").forEach(function (node) {
    node.remove();
  });
  chat.appendChild(panel);
}

// --- scrolling ---

// Scrolls the message's row to the centre; whether the row exists.
function scrollToMessage(id) {
  var record = heldRecords.get(id);
  if (!record || record.staged || !record.row || !record.row.isConnected) return false;
  record.row.scrollIntoView({ block: "center" });
  return true;
}

// Shows the latest message: the list at its bottom.
function revealLatest() {
  scrollToBottom();
  scheduleAutomatic();
}

function listScrolled() {
  messageList.lastScrollAt = performance.now();
  messageList.movedSinceScroll = false;
  if (listScroller().scrollTop < PAGE_TRIGGER_PX) loadOlderHistory();
  if (messageList.textDisplay === "automatic") {
    scheduleAutomatic();
    return;
  }
  if (privacy.pointerInList && canReadMessages()) scrollReveal();
  else if (messageList.hoverGroup !== null) {
    var view = viewportRect();
    messageList.hoverGroup.records.forEach(function (record) {
      if (record.revealed && !visibleEnough(record.row.getBoundingClientRect(), view, false)) concealRow(record);
    });
  }
}

// --- the image viewer ---

function viewerShown() {
  return !byId("imageViewer").hidden;
}

function openImageViewer(record, index) {
  if (!record || !record.revealed || !recordCurrent(record) || record.mediaItems.length === 0) return;
  var viewer = messageList.viewer;
  var dialog = byId("imageViewer");
  viewer.record = record;
  viewer.index = Math.max(0, Math.min(index, record.mediaItems.length - 1));
  viewer.zoom = 1;
  viewer.returnFocus = document.activeElement;
  dialog.dataset.messageId = record.id;
  dialog.hidden = false;
  syncOverlayInteraction();
  showViewerImage();
  byId("closeImageViewer").focus();
}

function showViewerImage() {
  var viewer = messageList.viewer;
  viewer.zoom = 1;
  viewer.size = null;
  var item = viewer.record.mediaItems[viewer.index];
  var many = viewer.record.mediaItems.length > 1;
  byId("previousImage").hidden = !many;
  byId("nextImage").hidden = !many;
  var image = byId("imageViewerImage");
  image.removeAttribute("src");
  if (item.url === null) loadMedia(item);
  paintViewer();
}

// The viewer's image fitted into the window less 100 × 160 px, never enlarged, times the zoom.
function paintViewer() {
  var viewer = messageList.viewer;
  if (viewer.record === null || !viewerShown()) return;
  var item = viewer.record.mediaItems[viewer.index];
  if (!item) return;
  var image = byId("imageViewerImage");
  if (item.url !== null && image.getAttribute("src") !== item.url) {
    image.src = item.url;
    viewer.size = null;
  }
  var ready = item.url !== null;
  var count = viewer.record.mediaItems.length;
  byId("imageViewerCaption").textContent = (ready ? "" : kViewerLoading) + (viewer.index + 1) + " / " + count;
  byId("imageZoomReset").textContent = Math.round(viewer.zoom * 100) + "%";
  byId("imageZoomOut").disabled = viewer.zoom <= ZOOM_MIN;
  byId("imageZoomIn").disabled = viewer.zoom >= ZOOM_MAX;
  var natural = ready && image.naturalWidth > 0 ? { width: image.naturalWidth, height: image.naturalHeight }
    : { width: item.image.width, height: item.image.height };
  var fit = Math.min(1, Math.max(1, window.innerWidth - VIEWER_MARGIN_W) / natural.width,
                     Math.max(1, window.innerHeight - VIEWER_MARGIN_H) / natural.height);
  image.style.width = Math.round(natural.width * fit * viewer.zoom) + "px";
  image.style.height = Math.round(natural.height * fit * viewer.zoom) + "px";
}

function stepViewer(delta) {
  var viewer = messageList.viewer;
  if (viewer.record === null) return;
  var count = viewer.record.mediaItems.length;
  if (count < 2) return;
  viewer.index = (viewer.index + delta + count) % count;
  showViewerImage();
}

function zoomViewer(delta) {
  var viewer = messageList.viewer;
  if (delta === 0) viewer.zoom = 1;
  else viewer.zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round((viewer.zoom + delta) * 4) / 4));
  paintViewer();
}

function closeImageViewer() {
  var dialog = byId("imageViewer");
  var viewer = messageList.viewer;
  var record = viewer.record;
  var wasShown = !dialog.hidden;
  dialog.hidden = true;
  delete dialog.dataset.messageId;
  byId("imageViewerImage").removeAttribute("src");
  viewer.record = null;
  if (record) {
    record.mediaItems.forEach(function (item) {
      if (!item.visible || !record.revealed) releaseItem(item);
    });
  }
  if (wasShown) {
    syncOverlayInteraction();
    var back = viewer.returnFocus;
    viewer.returnFocus = null;
    if (back && document.contains(back) && typeof back.focus === "function") back.focus();
  }
}

function viewerKey(event) {
  if (event.key === "Escape") {
    event.preventDefault();
    closeImageViewer();
  } else if (event.key === "ArrowLeft") {
    event.preventDefault();
    stepViewer(-1);
  } else if (event.key === "ArrowRight") {
    event.preventDefault();
    stepViewer(1);
  } else if (event.key === "Tab") {
    var buttons = Array.from(byId("imageViewer").querySelectorAll("button")).filter(function (button) {
      return !button.hidden && !button.disabled;
    });
    if (buttons.length === 0) return;
    event.preventDefault();
    var at = buttons.indexOf(document.activeElement);
    var next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
    buttons[next].focus();
  }
}

// --- wiring ---

function messageListTick() {
  var key = MorvelMessageTimes.contextKey(Date.now());
  if (messageList.labelsKey !== "" && key !== messageList.labelsKey) replanTimeLabels();
  messageList.inserted.forEach(placeMeta);
  if (messageList.textDisplay === "automatic") scheduleAutomatic();
}

function wireMessageList() {
  var scroller = listScroller();
  if (typeof IntersectionObserver === "function") {
    messageList.observer = new IntersectionObserver(observeMedia, { root: scroller });
  }
  scroller.addEventListener("scroll", listScrolled, { passive: true });
  scroller.addEventListener("pointermove", pointerMovedInList);
  scroller.addEventListener("pointerleave", function () {
    if (messageList.textDisplay === "hover") concealMessages();
  });
  byId("textDisplaySelect").addEventListener("change", function (event) {
    changeTextDisplay(event.target.value);
  });
  byId("unreadJumpBtn").addEventListener("click", function () {
    var first = unreadRecords()[0];
    if (first) scrollToMessage(first.id);
  });
  var viewer = byId("imageViewer");
  viewer.addEventListener("keydown", viewerKey);
  viewer.addEventListener("click", function (event) {
    if (event.target === viewer) closeImageViewer();
  });
  byId("closeImageViewer").addEventListener("click", closeImageViewer);
  byId("previousImage").addEventListener("click", function () {
    stepViewer(-1);
  });
  byId("nextImage").addEventListener("click", function () {
    stepViewer(1);
  });
  byId("imageZoomOut").addEventListener("click", function () {
    zoomViewer(-ZOOM_STEP);
  });
  byId("imageZoomIn").addEventListener("click", function () {
    zoomViewer(ZOOM_STEP);
  });
  byId("imageZoomReset").addEventListener("click", function () {
    zoomViewer(0);
  });
  byId("imageViewerImage").addEventListener("load", function () {
    paintViewer();
  });
  window.addEventListener("resize", function () {
    paintViewer();
    scheduleAutomatic();
  });
  window.addEventListener("focus", scheduleAutomatic);
  document.addEventListener("visibilitychange", scheduleAutomatic);
  onTick(messageListTick);
  haldmereNative.onMessage(receiveMessage);
}

// ---------------------------------------------------------------------------------------------------------
// Privacy lock, idle concealment and overlay control
// ---------------------------------------------------------------------------------------------------------

var IDLE_SECONDS = 60;
var SYSTEM_IDLE_ASK_MS = 1000;
var MAINTENANCE_MS = 1000;
var READING_ANCHORS = 6;
var DRAG_BAND = 54;
var DRAG_RESERVED = 90; // the window's own buttons at the left of the band
var DRAG_MARGIN = 5;
var DRAG_MIN_GAP = 12;
var DRAG_TOP_MIN = 4;
var DRAG_TOP_MAX = 8;

var kIdleSuffix = "s 后隐蔽";
var kLockTitle = "藏好咯";
var kLockHint = "使用 Touch ID 或 Mac 登录密码验证后继续聊天。";
var kUnlockLabel = "芝麻开门";
var kUnlockAgainLabel = "重新解锁";
var kUnlockWaiting = "等待系统验证…";
var kUnlockRestoring = "正在恢复会话…";
var kUnlockUnavailable = "请更新应用以使用系统解锁";
var kUnlockIncomplete = "验证未完成，聊天保持锁定。";
var kAnonymous = "Anonymous";

// --- pure rules (also run as tables under node) ---

// What must hold for messages to show, and what must not: each names one flag of the readability rule.
var READABLE_NEEDS = ["roomOpen", "windowActive", "pageVisible", "pageFocused"];
var READABLE_BLOCKERS = ["sheetOpen", "entryAnimation", "restoring", "viewerOpen", "pickerOpen",
  "sidePanelCovers", "narrowSidebarOpen", "stickerPanelOpen", "startupScreen", "confirmOpen",
  "connectionOpen", "concealed", "gateShown", "inviteOpen", "renameOpen", "receiptOpen", "profileOpen", "updateDialogBlocks",
  "serviceOverlay"];
// Conditions of the readability rule that do not keep the composer from taking focus.
var COMPOSER_IGNORES = ["restoring", "narrowSidebarOpen"];

function readableExcept(flags, ignored) {
  var given = flags || {};
  return READABLE_NEEDS.every(function (name) {
    return given[name] === true;
  }) && READABLE_BLOCKERS.every(function (name) {
    return ignored.indexOf(name) >= 0 || given[name] !== true;
  });
}

// Whether messages may be shown under `flags` (every condition named; a missing need counts as unmet).
function messagesReadable(flags) {
  return readableExcept(flags, []);
}

// Whether the composer may take focus: the readability rule without the restoring and narrow-sidebar
// conditions, never while sending, and not during an input-method composition unless `options` allow it.
function composerMayFocus(flags, options) {
  var given = flags || {};
  if (given.sending === true) return false;
  if (given.composing === true && !(options && options.allowComposition === true)) return false;
  return readableExcept(given, COMPOSER_IGNORES);
}

// Whole seconds without input at `nowMs`: from the page's last input, or, with a system answer
// {seconds, takenAtMs} taken after that input, the answer plus the whole seconds since it was taken (an
// answer older than the page's own input no longer describes the user).
function idleSeconds(nowMs, lastActivityMs, systemIdle) {
  var own = Math.max(0, Math.floor((nowMs - lastActivityMs) / 1000));
  if (!systemIdle || !Number.isFinite(systemIdle.seconds) || !Number.isFinite(systemIdle.takenAtMs) ||
      systemIdle.seconds < 0 || systemIdle.takenAtMs < lastActivityMs) {
    return own;
  }
  return Math.floor(systemIdle.seconds) + Math.max(0, Math.floor((nowMs - systemIdle.takenAtMs) / 1000));
}

// The strips of the top band of a window `width` wide by which the window may be dragged, {x, width,
// height}: never over the window's own buttons (0-90) or over a control of `rects` ({left, right, top,
// bottom}, visible ones) reaching into the band, widened by 5 px a side; gaps narrower than 12 px are left
// out. When the topmost control starts 4 px or more below the top, the space above it (at most 8 px) is a
// full-width strip.
function dragStrips(width, rects) {
  var strips = [];
  if (!(width > DRAG_RESERVED)) return strips;
  var blocked = [[0, DRAG_RESERVED]];
  var topmost = Infinity;
  (rects || []).forEach(function (rect) {
    if (!rect || !(rect.right > rect.left) || !(rect.bottom > rect.top)) return;
    if (rect.top >= DRAG_BAND || rect.bottom <= 0) return;
    blocked.push([Math.max(0, rect.left - DRAG_MARGIN), Math.min(width, rect.right + DRAG_MARGIN)]);
    topmost = Math.min(topmost, Math.max(0, rect.top));
  });
  blocked.sort(function (a, b) {
    return a[0] - b[0];
  });
  var reach = 0;
  blocked.forEach(function (range) {
    if (range[0] - reach >= DRAG_MIN_GAP) {
      strips.push({ x: reach, width: range[0] - reach, height: DRAG_BAND });
    }
    reach = Math.max(reach, range[1]);
  });
  if (width - reach >= DRAG_MIN_GAP) strips.push({ x: reach, width: width - reach, height: DRAG_BAND });
  if (topmost !== Infinity && topmost >= DRAG_TOP_MIN) {
    strips.push({ x: 0, width: width, height: Math.floor(Math.min(topmost, DRAG_TOP_MAX)) });
  }
  return strips;
}

// --- the page's state ---

var privacy = {
  applicationLocked: false,
  concealed: false,
  lockRevision: 0, // every concealment raises it: an unlock begun before cannot complete after it
  unlocking: false,
  restoreMarker: null, // the session epoch of an unlock that completed while communication was paused
  readingPosition: null,
  hint: kLockHint,
  lastActivity: 0,
  systemIdle: null, // {seconds, takenAtMs}
  systemIdleAskedAt: -Infinity,
  lastMaintenance: -Infinity,
  dateKey: "",
  tickBusy: false,
  composing: false,
  pointerInList: false,
  firstPressEligible: false,
  secondPressEligible: false,
  modalWasOpen: false,
  returnFocus: null,
  lastOutsideFocus: null,
  confirmFocus: null,
  dragFrame: false,
  dragPainted: ""
};

function isConcealed() {
  return privacy.concealed;
}

// Whether an overlay of the page shows: dialogs built on .overlay show through their class, the others
// through their hidden attribute.
function layerShown(element) {
  if (element === null || element.hidden) return false;
  if (element.classList.contains("overlay") || element.id === "actionConfirm") {
    return element.classList.contains("show");
  }
  return true;
}

function docked(element) {
  return element.getAttribute("data-docked") === "true";
}

// The avatar crop dialog: made by the members' section when it is written; null until then.
function avatarCropDialog() {
  return document.querySelector("#avatarCropOverlay");
}

function sidePanelMounted() {
  return typeof morvelSidePanel !== "undefined" && morvelSidePanel.isMounted;
}

function entryAnimationRunning() {
  return typeof MorvelStellarPortal !== "undefined" && MorvelStellarPortal.active === true;
}

function serviceOverlayShown() {
  return layerShown(byId("forcedControl"));
}

// The flags of the readability rule as the page stands now.
function readabilityFlags() {
  var update = byId("updateOverlay");
  return {
    sheetOpen: feedbackSheetOpen(),
    entryAnimation: entryAnimationRunning(),
    restoring: roomSession.roomEntryPreparing,
    viewerOpen: layerShown(byId("imageViewer")),
    pickerOpen: layerShown(byId("protectionOverlay")),
    sidePanelCovers: sidePanelMounted() && morvelSidePanel.blocksChat(),
    narrowSidebarOpen: roomSession.sidebarOpen && narrowWindow(),
    stickerPanelOpen: layerShown(byId("stickerPanel")),
    startupScreen: startupScreenShown(),
    confirmOpen: pendingConfirmation !== null,
    connectionOpen: layerShown(byId("connectionOverlay")),
    roomOpen: roomSession.room !== null && roomSession.ready,
    concealed: privacy.concealed,
    windowActive: roomSession.windowActive,
    pageVisible: !document.hidden,
    pageFocused: document.hasFocus(),
    gateShown: !byId("codeGate").hidden,
    inviteOpen: layerShown(byId("inviteOverlay")),
    renameOpen: layerShown(byId("renameOverlay")),
    receiptOpen: layerShown(byId("receiptOverlay")),
    profileOpen: layerShown(byId("profileOverlay")),
    updateDialogBlocks: layerShown(update) && !docked(update),
    serviceOverlay: serviceOverlayShown()
  };
}

// Whether messages may be shown now.
function canReadMessages() {
  return messagesReadable(readabilityFlags());
}

// Whether the composer may take focus now; `options.allowComposition` lets it during an input-method
// composition.
function canFocusComposer(options) {
  var flags = readabilityFlags();
  flags.sending = composerSending();
  flags.composing = privacy.composing;
  return composerMayFocus(flags, options);
}

// --- the lock screen ---

// Paints the lock screen as the page stands: shown over a hidden main area while concealed.
function paintLock() {
  var covered = privacy.concealed;
  var overlay = byId("privacyOverlay");
  overlay.classList.toggle("show", covered);
  byId("mainArea").hidden = covered;
  byId("screenLockTitle").textContent = kLockTitle;
  byId("screenLockHint").textContent = privacy.hint;
  if (!privacy.unlocking) {
    byId("unlockBtn").textContent = covered && privacy.hint !== kLockHint ? kUnlockAgainLabel : kUnlockLabel;
  }
  syncOverlayInteraction();
}

// --- the reading position ---

function messageScroller() {
  return byId("chat").parentElement;
}

function messageRows() {
  return Array.from(byId("chat").querySelectorAll("[data-message-id]"));
}

// Remembers where the open room's list stands: at the bottom, or the first visible rows and their offsets.
function rememberReadingPosition() {
  if (roomSession.room === null) {
    privacy.readingPosition = null;
    return;
  }
  var scroller = messageScroller();
  var top = scroller.getBoundingClientRect().top;
  var bottom = top + scroller.clientHeight;
  var anchors = [];
  messageRows().forEach(function (row) {
    if (anchors.length >= READING_ANCHORS) return;
    var rect = row.getBoundingClientRect();
    if (rect.bottom <= top || rect.top >= bottom || rect.height === 0) return;
    anchors.push({ id: row.dataset.messageId, offset: rect.top - top });
  });
  privacy.readingPosition = {
    epoch: sessionEpoch,
    room: activeRoomCode(),
    atBottom: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 1,
    scrollTop: scroller.scrollTop,
    anchors: anchors
  };
}

function rowOf(id) {
  return messageRows().find(function (row) {
    return row.dataset.messageId === id;
  }) || null;
}

// Puts the list back where it stood at the lock (only for the same session and room).
function restoreReadingPosition() {
  var position = privacy.readingPosition;
  privacy.readingPosition = null;
  if (position === null || position.epoch !== sessionEpoch || position.room !== activeRoomCode()) return;
  var scroller = messageScroller();
  if (position.atBottom) {
    scroller.scrollTop = scroller.scrollHeight;
    return;
  }
  for (var i = 0; i < position.anchors.length; i++) {
    var row = rowOf(position.anchors[i].id);
    if (row === null) continue;
    var offset = row.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    scroller.scrollTop += offset - position.anchors[i].offset;
    return;
  }
  scroller.scrollTop = position.anchors.length > 0 ? scroller.scrollHeight : position.scrollTop;
}

// --- concealing ---

function askLockApplication() {
  Promise.resolve()
    .then(function () {
      return haldmereNative.lockApplication();
    })
    .catch(function () {});
}

// Closes every layer that may show a message or act for the room.
function closeLayersForLock() {
  closeProtectionPicker(true);
  closeUpdateDialog();
  closeEmojiPanels();
  closeComposerMenus();
  byId("appSettings").open = false;
  byId("roomMore").open = false;
  closeImageViewer();
  closeMessageMenu();
  cancelReply();
  byId("stickerPanel").hidden = true;
  if (layerShown(byId("inviteOverlay"))) closeInvite();
  closeReceiptDialog();
  byId("renameOverlay").classList.remove("show");
  byId("profileOverlay").classList.remove("show");
  byId("identityList").replaceChildren();
}

// Conceals the page: every layer closed, every message emptied from the document, the lock screen shown.
// Persisting (the default) also asks the program to lock; a lock the program already holds is only painted.
function conceal(options) {
  var persist = !(options && options.persist === false);
  if (typeof MorvelStellarPortal !== "undefined") MorvelStellarPortal.cancel();
  privacy.lockRevision += 1;
  if (privacy.concealed) {
    paintLock();
    return;
  }
  rememberReadingPosition();
  privacy.applicationLocked = true;
  closeLayersForLock();
  concealMessages();
  privacy.concealed = true;
  privacy.hint = kLockHint;
  if (persist) askLockApplication();
  byId("connectionOverlay").classList.remove("show");
  displayEpoch += 1;
  heldRecords.forEach(function (record) {
    releaseRecordMedia(record);
    releaseQuotedThumbnails(record.id);
    record.senderName = kAnonymous;
    blankMessageRow(record);
  });
  paintLock();
  byId("unlockBtn").focus();
}

// Asks the program whether it is locked: locked covers the page (without asking to lock again) and answers
// true; a failed question counts as locked. Otherwise answers the page's own lock flag.
async function refreshPrivacyLock() {
  var state;
  try {
    state = await haldmereNative.getPrivacyLockState();
  } catch (error) {
    state = { locked: true };
  }
  if (!state || state.locked === true) {
    conceal({ persist: false });
    return true;
  }
  return privacy.applicationLocked;
}

// --- unlocking ---

// Uncovers the page: flags cleared, the room told, the lock screen gone.
function liftLock() {
  privacy.concealed = false;
  privacy.applicationLocked = false;
  privacy.hint = kLockHint;
  if (roomSession.room !== null) {
    Promise.resolve()
      .then(function () {
        return haldmereNative.setConcealed(false);
      })
      .catch(function () {});
  }
  paintLock();
}

function afterUnlock() {
  if (roomSession.room !== null && canFocusComposer({ allowComposition: true })) byId("messageInput").focus();
  applyTextDisplay(currentTextDisplay());
  acknowledgeRoomRead(true);
  openPendingSavedRoom();
  locatePendingMessage();
}

// The unlock button: the system's authentication, then the room's messages drawn again where they stood.
async function unlockPage() {
  if (!privacy.concealed || privacy.unlocking) return;
  if (checkRoomExpiry()) return;
  destroyDueRecords();
  var revision = privacy.lockRevision;
  var epoch = sessionEpoch;
  var stale = function () {
    return revision !== privacy.lockRevision || epoch !== sessionEpoch;
  };
  var button = byId("unlockBtn");
  privacy.unlocking = true;
  button.disabled = true;
  button.textContent = kUnlockWaiting;
  var unlocked = false;
  try {
    var withRoom = roomSession.room !== null;
    var operation = withRoom ? haldmereNative.unlockSession : haldmereNative.unlockApplication;
    if (typeof operation !== "function") throw new Error(kUnlockUnavailable);
    await operation.call(haldmereNative);
    if (stale()) return;
    if (!localCommunicationAllowed()) {
      liftLock();
      refreshSafetyState();
      privacy.restoreMarker = sessionEpoch;
      unlocked = true;
      return;
    }
    button.textContent = kUnlockRestoring;
    await redrawMessageRows();
    if (stale()) return;
    if (checkRoomExpiry()) return;
    destroyDueRecords();
    liftLock();
    // The list is measured only once the main area shows again.
    restoreReadingPosition();
    privacy.lastActivity = Date.now();
    unlocked = true;
    if (!withRoom) showLanding();
  } catch (error) {
    if (stale()) return;
    askLockApplication();
    privacy.hint = cleanError(error, kUnlockIncomplete);
  } finally {
    privacy.unlocking = false;
    button.disabled = false;
    button.textContent = privacy.concealed ? kUnlockAgainLabel : kUnlockLabel;
    if (privacy.concealed) byId("screenLockHint").textContent = privacy.hint;
    if (unlocked && !privacy.concealed) afterUnlock();
  }
}

// --- the tick ---

function noteActivity() {
  privacy.lastActivity = Date.now();
}

async function askSystemIdle() {
  var now = Date.now();
  if (now - privacy.systemIdleAskedAt < SYSTEM_IDLE_ASK_MS) return;
  privacy.systemIdleAskedAt = now;
  try {
    var seconds = await haldmereNative.getSystemIdleTime();
    if (typeof seconds === "number" && Number.isFinite(seconds) && seconds >= 0) {
      privacy.systemIdle = { seconds: seconds, takenAtMs: Date.now() };
    }
  } catch (error) {
    // The last answer stays; without any the page's own input counts.
  }
}

function localDateKey() {
  var now = new Date();
  return now.getFullYear() + "-" + now.getMonth() + "-" + now.getDate();
}

async function idleStep() {
  await askSystemIdle();
  destroyDueRecords();
  if (roomSession.room === null || checkRoomExpiry()) return;
  var idle = idleSeconds(Date.now(), privacy.lastActivity, privacy.systemIdle);
  byId("idlePill").textContent = Math.max(0, IDLE_SECONDS - idle) + kIdleSuffix;
  if (idle >= IDLE_SECONDS && !privacy.concealed) conceal({ persist: true });
  paintRoomPills();
  var now = Date.now();
  if (now - privacy.lastMaintenance >= MAINTENANCE_MS) {
    privacy.lastMaintenance = now;
    trimMessageCache();
    var key = localDateKey();
    if (key !== privacy.dateKey) {
      if (privacy.dateKey !== "") replanTimeLabels();
      privacy.dateKey = key;
    }
  }
  acknowledgeRoomRead(false);
}

// The page's tick: hints, concealing what may not show, destruction, expiry, then (never twice at once)
// the idle count and the lock it leads to.
function privacyTick() {
  refreshReconnectHint();
  offerReadyUpdate();
  if (!canReadMessages()) concealMessages();
  destroyDueRecords();
  if (roomSession.room === null || checkRoomExpiry()) return;
  if (privacy.tickBusy) return;
  privacy.tickBusy = true;
  idleStep()
    .catch(function (error) {
      setTimeout(function () {
        throw error;
      }, 0);
    })
    .finally(function () {
      privacy.tickBusy = false;
    });
}

// --- the double-click lock ---

var LOCK_CLICK_EXCLUDED = ".bubble, .avatar, .systemLine, button, a, input, textarea, select, summary, " +
  "img, video, label, [role='button'], [contenteditable='true']";

// Whether `target` is the empty message canvas: the list, its scroll container, or a row's gutter.
function emptyCanvas(target) {
  if (!(target instanceof Element)) return false;
  var chat = byId("chat");
  if (target === chat || target === messageScroller()) return true;
  if (!chat.contains(target) || target.closest(LOCK_CLICK_EXCLUDED) !== null) return false;
  return target.closest("[data-message-id]") !== null;
}

function otherLayerOpen() {
  return (layerShown(byId("emojiPanel")) && byId("emojiPanel").classList.contains("show")) ||
    layerShown(byId("mentionPicker")) || layerShown(byId("stickerPanel")) ||
    layerShown(byId("messageMenu")) || byId("roomMore").open;
}

function lockPressEligible(event) {
  var selection = window.getSelection();
  return event.button === 0 && !event.defaultPrevented && emptyCanvas(event.target) &&
    roomSession.room !== null && roomSession.ready && !privacy.concealed && !roomSession.roomEntryPreparing &&
    byId("codeGate").hidden &&
    !privacy.composing && !byId("appSettings").open && !byId("app").inert && !otherLayerOpen() &&
    (selection === null || selection.isCollapsed || selection.toString() === "");
}

// Taken in the capture phase, before click-away handlers close what the press dismissed.
function notePress(event) {
  if (event.detail <= 1) {
    privacy.firstPressEligible = lockPressEligible(event);
    privacy.secondPressEligible = false;
  } else if (event.detail === 2) {
    privacy.secondPressEligible = privacy.firstPressEligible && lockPressEligible(event);
    // The second press would select a word of the canvas.
    if (privacy.secondPressEligible) event.preventDefault();
  }
}

function lockOnDoubleClick(event) {
  var eligible = privacy.secondPressEligible;
  privacy.firstPressEligible = false;
  privacy.secondPressEligible = false;
  if (!eligible || event.button !== 0 || event.defaultPrevented || !emptyCanvas(event.target)) return;
  event.preventDefault();
  conceal({ persist: true });
}

// --- window and page changes ---

function closeForInattention() {
  closeImageViewer();
  closeMessageMenu();
  if (currentTextDisplay() !== "automatic") cancelReply();
  concealMessages();
}

function windowActiveChanged(active) {
  if (!active) {
    closeComposerMenus();
    closeForInattention();
    byId("stickerPanel").hidden = true;
  }
  destroyDueRecords();
  refreshReconnectHint();
  if (checkRoomExpiry()) return;
  if (active) {
    refreshComposer();
    acknowledgeRoomRead(true);
  }
}

function visibilityChanged() {
  if (document.hidden) {
    closeForInattention();
    destroyDueRecords();
    checkRoomExpiry();
    return;
  }
  destroyDueRecords();
  if (checkRoomExpiry()) return;
  refreshComposer();
  acknowledgeRoomRead(false);
}

function windowBlurred() {
  privacy.pointerInList = false;
  closeComposerMenus();
  closeForInattention();
}

function windowFocused() {
  destroyDueRecords();
  if (checkRoomExpiry()) return;
  refreshComposer();
  acknowledgeRoomRead(false);
}

// --- overlay control ---

// The dialogs that make the rest of the page inert unless docked in the side panel.
function modalDialogs() {
  var dialogs = [byId("inviteOverlay"), byId("renameOverlay"), byId("receiptOverlay"), byId("profileOverlay"),
    byId("connectionOverlay"), byId("protectionOverlay"), byId("recordLockOverlay")];
  var crop = avatarCropDialog();
  if (crop !== null) dialogs.push(crop);
  return dialogs;
}

// The window's chrome that no dialog may leave usable.
function chromeControls() {
  return [byId("updateEntry"), byId("diagnosticEntry"), byId("appSettings"), byId("sidebarToggle"),
    byId("captureModeBtn")];
}

function visibleAndLive(element) {
  return element !== null && document.contains(element) && element.closest("[inert]") === null &&
    element.getClientRects().length > 0;
}

var overlaySyncing = false;

// Makes the rest of the page inert under what blocks it, closes what a block closes and returns focus when
// the last dialog closes. Run after every change of a layer.
function syncOverlayInteraction() {
  if (overlaySyncing) return;
  overlaySyncing = true;
  try {
    var blocked = !localCommunicationAllowed() || privacy.concealed;
    var primaryBlocked = startupScreenShown() || pendingConfirmation !== null || blocked ||
      entryAnimationRunning();
    if (primaryBlocked) cancelAvatarCrop();
    var crop = avatarCropDialog();
    var cropping = crop !== null && layerShown(crop);
    var modal = layerShown(byId("imageViewer")) || modalDialogs().some(function (dialog) {
      return layerShown(dialog) && !docked(dialog);
    });
    var sheetOpen = feedbackSheetOpen();
    if (typeof morvelBackside !== "undefined" && typeof morvelBackside.setBlocked === "function") {
      morvelBackside.setBlocked(primaryBlocked || modal);
    }
    var covered = primaryBlocked || modal || sheetOpen;
    byId("app").inert = covered;
    byId("mainArea").inert = covered || (roomSession.sidebarOpen && narrowWindow());
    modalDialogs().forEach(function (dialog) {
      dialog.inert = primaryBlocked || (cropping && dialog !== crop);
    });
    byId("imageViewer").inert = primaryBlocked;
    chromeControls().forEach(function (control) {
      control.inert = covered;
    });
    document.body.classList.toggle("modal-open", covered);
    if (modal || primaryBlocked) {
      if (sidePanelMounted() && morvelSidePanel.active !== "") morvelSidePanel.close({ focus: false });
      byId("appSettings").open = false;
      byId("roomMore").open = false;
    }
    if (modal && !privacy.modalWasOpen) privacy.returnFocus = privacy.lastOutsideFocus;
    if (!modal && !primaryBlocked && privacy.modalWasOpen) {
      var back = privacy.returnFocus;
      privacy.returnFocus = null;
      if (visibleAndLive(back)) back.focus();
      else if (roomSession.room !== null) byId("messageInput").focus();
    }
    privacy.modalWasOpen = modal;
  } finally {
    overlaySyncing = false;
  }
}

// The layers that hold the keyboard, topmost first.
function containedLayers() {
  return [byId("forcedControl"), byId("startupScreen"), byId("actionConfirm"), byId("privacyOverlay"),
    avatarCropDialog(), byId("imageViewer"), byId("inviteOverlay"), byId("renameOverlay"),
    byId("receiptOverlay"), byId("profileOverlay"), byId("connectionOverlay"), byId("protectionOverlay"),
    byId("recordLockOverlay")]
    .filter(function (layer) {
      return layer !== null;
    });
}
var FOCUSABLE = "button, [href], input, select, textarea, summary, [tabindex]:not([tabindex='-1'])";

// The topmost layer that holds the keyboard, or null.
function keyboardLayer() {
  return containedLayers().find(function (layer) {
    return layerShown(layer) && !layer.inert && layer.closest("[inert]") === null && !docked(layer);
  }) || null;
}

function containTab(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  var toUnlock = !serviceOverlayShown() && !startupScreenShown() && !layerShown(byId("updateOverlay"));
  if (privacy.concealed && toUnlock) {
    event.preventDefault();
    byId("unlockBtn").focus();
    return;
  }
  var layer = keyboardLayer();
  if (layer === null) return;
  var controls = Array.from(layer.querySelectorAll(FOCUSABLE)).filter(function (control) {
    return !control.disabled && visibleAndLive(control);
  });
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  var first = controls[0];
  var last = controls[controls.length - 1];
  var inside = layer.contains(document.activeElement);
  if (!inside || (event.shiftKey && document.activeElement === first) ||
      (!event.shiftKey && document.activeElement === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

function insideLayer(element) {
  return containedLayers().some(function (layer) {
    return layer.contains(element);
  });
}

// --- the side panel and the feedback sheet ---

// The mounted side panel changed its view (`kind`, "" when closed).
function sidePanelChanged(kind) {
  if (kind !== "room") {
    var form = byId("roomNicknameForm");
    form.reset();
    form.hidden = true;
    byId("roomNicknameError").textContent = "";
  }
  concealMessages();
  if (kind !== "" && narrowWindow() && roomSession.sidebarOpen) setSidebar(false, false);
  syncOverlayInteraction();
  scheduleDragStrips();
}

function configureFeedbackSheet() {
  if (typeof morvelBackside === "undefined" || typeof morvelBackside.configure !== "function") return;
  morvelBackside.configure({
    beforeOpen: function () {
      concealMessages();
      closeComposerMenus();
      closeEmojiPanels();
      closeImageViewer();
      closeMessageMenu();
      if (sidePanelMounted() && morvelSidePanel.active !== "") morvelSidePanel.close({ focus: false });
    },
    onChange: function () {
      concealMessages();
      syncOverlayInteraction();
      scheduleDragStrips();
    }
  });
}

function sidebarChanged() {
  if (typeof morvelBackside !== "undefined" && typeof morvelBackside.setSidebarOpen === "function") {
    morvelBackside.setSidebarOpen(roomSession.sidebarOpen);
  }
  syncOverlayInteraction();
  scheduleDragStrips();
}

// --- the window drag strips ---

function dragChrome() {
  return [byId("sidebarToggle"), byId("captureModeBtn"), byId("utilityBar"), byId("roomNameBtn"),
    byId("storageLockBanner"), byId("closeSidePanel"), byId("sidePanelBack"),
    byId("roomMore").querySelector("summary"), byId("codeGate").querySelector(".gateTabs")]
    .filter(function (element) {
      return element !== null;
    });
}

function paintDragStrips() {
  var rects = dragChrome().filter(function (element) {
    return element.getClientRects().length > 0;
  }).map(function (element) {
    return element.getBoundingClientRect();
  });
  var strips = dragStrips(window.innerWidth, rects);
  var painted = JSON.stringify(strips);
  if (painted === privacy.dragPainted) return;
  privacy.dragPainted = painted;
  byId("windowDragRegion").replaceChildren.apply(byId("windowDragRegion"), strips.map(function (strip) {
    var span = document.createElement("span");
    span.style.left = strip.x + "px";
    span.style.width = strip.width + "px";
    span.style.height = strip.height + "px";
    return span;
  }));
}

// Recomputes the strips once in the next frame, however often it is asked before.
function scheduleDragStrips() {
  if (privacy.dragFrame) return;
  privacy.dragFrame = true;
  requestAnimationFrame(function () {
    privacy.dragFrame = false;
    paintDragStrips();
  });
}

// --- wiring ---

function wirePrivacyLock() {
  wireActionConfirmation();
  privacy.lastActivity = Date.now();
  ["pointerdown", "mousemove", "keydown", "wheel", "touchstart"].forEach(function (type) {
    document.addEventListener(type, noteActivity, { capture: true, passive: true });
  });
  document.addEventListener("compositionstart", function () {
    privacy.composing = true;
  }, true);
  document.addEventListener("compositionend", function () {
    privacy.composing = false;
  }, true);
  document.addEventListener("focusin", function (event) {
    if (!insideLayer(event.target)) privacy.lastOutsideFocus = event.target;
  }, true);
  document.addEventListener("keydown", containTab, true);
  document.addEventListener("mousedown", notePress, true);
  document.addEventListener("dblclick", lockOnDoubleClick);
  var scroller = messageScroller();
  scroller.addEventListener("pointerenter", function () {
    privacy.pointerInList = true;
  });
  scroller.addEventListener("pointerleave", function () {
    privacy.pointerInList = false;
  });
  byId("unlockBtn").addEventListener("click", unlockPage);
  window.addEventListener("blur", windowBlurred);
  window.addEventListener("focus", windowFocused);
  document.addEventListener("visibilitychange", visibilityChanged);
  window.addEventListener("resize", function () {
    refreshComposer();
    scheduleDragStrips();
  });
  // Every section opens and closes its own layers; the control follows them here.
  var layers = new MutationObserver(function () {
    syncOverlayInteraction();
    scheduleDragStrips();
  });
  var observed = containedLayers().concat([byId("updateOverlay"), byId("codeGate"), byId("stellarPortal")]);
  observed.forEach(function (layer) {
    layers.observe(layer, {
      attributes: true,
      attributeFilter: ["class", "hidden", "data-docked", "data-stage"]
    });
  });
  new MutationObserver(sidebarChanged).observe(byId("app"), {
    attributes: true,
    attributeFilter: ["data-sidebar"]
  });
  if (typeof ResizeObserver === "function") {
    var sizes = new ResizeObserver(scheduleDragStrips);
    dragChrome().forEach(function (element) {
      sizes.observe(element);
    });
  }
  configureFeedbackSheet();
  var native = haldmereNative;
  native.onPrivacyLockState(function (state) {
    if (!state || state.locked === true) conceal({ persist: false });
  });
  native.onConceal(function (payload) {
    if (payload !== false) conceal({ persist: true });
  });
  native.onWindowActive(function (active) {
    windowActiveChanged(active === true);
  });
  native.onWindowLayoutChanged(function () {
    scheduleDragStrips();
  });
  onTick(privacyTick);
  scheduleDragStrips();
  syncOverlayInteraction();
}

// ---------------------------------------------------------------------------------------------------------
// Settings, updates and service notices
// ---------------------------------------------------------------------------------------------------------

var APPEARANCE_KEY = "morvel.appearance";
var APPEARANCES = ["white", "light", "dark", "system"];
var MB_DECIMAL = 1000000;
var PAUSE_RETRY_SECONDS = 2;
var GUIDE_LEAVE_MS = 360;

var kAppearanceNotSaved = "本次外观已切换，暂时无法保存设置";
var kActionIncomplete = "操作未完成，请重试";
var kNoticeUnsupported = "当前系统无法显示消息通知";
var kNoticeFailed = "消息已收到，系统通知未显示。请检查 Ro Kalmet 的通知设置。";
var SOUND_TEXTS = {
  idle: "提示音已开启。",
  muted: "提示音已关闭，仍可试听。",
  playing: "正在播放…",
  played: "播放已完成。若没听见，请检查系统音量和输出设备。",
  failed: "播放失败，请检查系统声音输出后重试。",
  "settings-error": "无法读取提示音设置，请重新开启。",
  cancelled: "播放已停止。"
};
var kSoundOn = "提示音已开启。";
var kSoundOff = "提示音已关闭。";
var kSoundUnreadable = "无法读取提示音设置，请重新打开应用。";
var kSoundSaveFailed = "保存失败，请重试。";
var kSoundTestFailed = "播放失败，请重试。";
var kWakePrefix = "联网提醒：";
var kWakeOn = "已开启";
var kWakeOff = "已关闭";
var kWakeAvailable = "正文保持原通道；只向已开启提醒的手机发送有声提示。";
var kWakeUnavailable = "提醒服务尚未配置。";
var kProtectionBasic = "基础保护 · 文件与密钥同存本机。";
var kProtectionLocked = "钥匙串保护 · 本机记录待解锁。";
var kProtectionUnlocked = "钥匙串保护 · 本次使用已解锁。";
var kProtectionUnreadable = "暂时无法读取保护设置。";
var kProtectionStillLocked = "本机记录尚未解锁，请完成系统授权后重试。";
var kPickerReading = "正在读取当前设置…";
var kPickerUnreadable = "暂时无法读取保护设置，请关闭后重试。";
var kPickerBusy = "正在处理…";
var kPickerUnlockChange = "解锁并更改";
var kPickerUnlockUse = "解锁并使用";
var kPickerSave = "保存更改";
var kPickerHintLocked = "请先完成这一次系统授权，才能保留现有密钥；取消不会改变原保护方式。";
var kPickerHintToBasic = "切换后不再为读取记录密钥请求钥匙串授权。密钥与记录若一起被复制，记录可能被解开；缺失的旧密钥不会因此恢复。";
var kPickerHintToKeychain = "系统可能请求本机密码；取消授权会保留原保护方式。";
var kPickerHintDefault = "只影响本机记录，聊天传输始终端到端加密。";
var kProtectionUpdated = "已更新本机记录保护";
var kProtectionChangeFailed = "暂时无法更改保护方式，请重试。";
var MODEL_BADGES = { disabled: "已关闭", waiting: "等待下载", downloading: "下载中", verifying: "正在校验",
  loading: "正在启动", ready: "已就绪", paused: "已暂停" };
var MODEL_STATUS = {
  disabled: "为保证聊天流畅，本版已关闭 AI 检测；消息加密不受影响。",
  waiting: "联网后自动准备，聊天照常使用。",
  downloading: "后台下载中，可以继续聊天。",
  verifying: "正在校验模型完整性，聊天照常使用。",
  loading: "模型已下载，正在启动本地检测。",
  ready: "模型已下载 · 输入停顿时在本机检测。",
  paused: "下载已暂停，聊天照常使用。"
};
var kModelBadgeOther = "暂不可用";
var kModelStatusOther = "本地检测暂不可用，聊天照常使用。";
var kModelName = "本地文字检测";
var kModelUsing = "本机占用 ";
var kModelPauseFailed = "暂时无法暂停，请重试。";
var kModelRetryFailed = "暂时无法开始下载，请重试。";
var kModelContinue = "继续下载";
var kModelRetry = "重试下载";
var kModelLicenseFallback = "OpenRAIL++ · 请通过模型来源查看许可。";
var kTitleUpdateRequired = "请升级后继续使用";
var kTitleConnecting = "正在连接服务…";
var kTitleBusy = "服务暂时繁忙，正在自动恢复";
var kTitleRetrying = "多次连接未成功，正在重试";
var kTitlePaused = "通信已暂停";
var kReasonVerification = "本机使用状态无法验证，请联网重新检查。";
var kReasonUpdate = "发布者已停止支持当前版本，请向发布者获取新版安装包。";
var kReasonPaused = "发布者已暂停此客户端的通信，请联系发布者了解恢复安排。";
var kVersionQuiet = "请稍候，正在后台尝试可用入口。";
var kVersionVerification = "后台会自动重试，无需反复点击。更新下载和安装仍然可用。";
var kVersionPaused = "此状态来自已验证的管理指令或本机验证状态。";
var kGateBlocked = "通信已停用，请按提示处理。";
var kGateLocalTransport = "公网正在恢复，局域网与附近连接可继续使用。";
var kGateRecovering = "网络正在恢复，本机记录可查看，消息可加入待发队列。";
var kGateChecking = "通信可用 · 本地文字检测已就绪";
var kGatePreparing = "通信可用 · 本地模型准备期间照常聊天";
var kGateRoomDisabled = "发布者已暂停此版本通信，已有文件未删除。";
var kSettingsLocalTransport = "本地连接可用 · 公网恢复中";
var kSettingsRecovering = "正在重连 · 本机记录可用";
var kSettingsBlocked = "通信已停用";
var kSettingsUsable = "通信可用";
var kRefreshing = "正在核对签名状态…";
var kRefreshRecovered = "已恢复，可重新加入房间。";
var kRefreshVerification = "后台会自动重试；你仍可安装已下载的更新。";
var kRefreshStill = "限制仍然生效，请按上方说明处理。";
var kRefreshFailed = "未能确认状态，请检查网络后重试。";
var kRefreshToast = "暂时无法确认状态";
var kNoQualifyingRelease = "发布者尚未提供符合要求的下载信息，请重新检查或联系发布者。";
var kUpdateNow = "立即更新";
var kUpdateFound = "发现新版，查看更新";
var kUpdateCheckLabel = "检查更新";
var kUpdateFoundTip = "发现新版 ";
var kUpdateReadyTitle = "新版本已就绪";
var kUpdateDownloadedTitle = "新版本已下载完毕，是否更新？";
var kUpdateChecking = "正在检查更新…";
var kUpdateCheckFailedTitle = "暂时无法检查更新";
var kUpdateNone = "当前没有可用更新";
var kUpdateNotesDefault = "发布新版本后，这里会展示更新内容和下载入口。";
var kProduct = "Ro Kalmet";
var kUpdateHintReadyPrefix = "Ro Kalmet ";
var kUpdateHintReadySuffix = " 已下载并校验完成，是否安装？";
var kUpdateHintDownloaded = "选择立即更新会重新启动Ro Kalmet，也可以下次启动时安装。";
var kUpdateHintAvailable = "更新在后台下载并校验，不影响当前使用。可手动安装；下载完成后，退出并重新打开时也会自动安装。";
var kInstallLater = "下次启动时安装";
var kCheckWhileDownloading = "当前下载完成后可再次检查新版本";
var kInstallNow = "立即安装";
var kUpdateWorking = "正在处理更新…";
var kContinueDownload = "继续下载";
var kDownloadUpdate = "下载更新";
var kUpdateCheckFailed = "暂时无法检查更新，请稍后重试。";
var kUpdateConfirming = "正在确认更新信息…";
var kUpdateFailed = "更新失败，请重试";
var kUpdateFileFailed = "暂时无法打开安装包，请重试";
var kTransferDownloading = "正在下载 ";
var kTransferVerifying = "下载完成，正在校验安装包…";
var kTransferReady = "安装包已下载并校验完成。";
var kTransferInstalling = "正在准备安装，Ro Kalmet将退出并重新打开…";
var kTransferPaused = "网络暂时不稳，已保留 ";
var kOnboardingFailed = "暂时无法保存首次使用设置，请检查本机存储后重试。";

// --- pure rules (also run as tables under node) ---

// The document's theme for the stored appearance: white, light and dark as they are, anything else (system
// among them) by the system's preference.
function resolveTheme(stored, systemDark) {
  if (stored === "white" || stored === "light" || stored === "dark") return stored;
  return systemDark ? "dark" : "light";
}

// What the publisher's control state allows: {localAllowed, recovering, blocked, sendingAllowed}. No control
// state yet stops nothing.
function safetyDerived(control) {
  if (control === null || typeof control !== "object") {
    return { localAllowed: true, recovering: false, blocked: false, sendingAllowed: true };
  }
  var allowed = control.allowed === true;
  var localAllowed = allowed || control.localAllowed === true;
  return {
    localAllowed: localAllowed,
    recovering: !allowed && control.localAllowed === true,
    blocked: !localAllowed,
    sendingAllowed: localAllowed
  };
}

function presentText(value) {
  return typeof value === "string" && value !== "";
}

// The service overlay's texts for a control state: {dialog, className, title, reason, version}.
function serviceOverlayTexts(control) {
  var c = control && typeof control === "object" ? control : {};
  var verification = c.reason === "verification-required";
  var updateRequired = c.reason === "update-required";
  var quiet = verification && (c.showFailure !== true || c.phase === "checking" || c.phase === "retrying");
  var title = kTitlePaused;
  var reason = kReasonPaused;
  var version = kVersionPaused;
  if (updateRequired) {
    title = kTitleUpdateRequired;
    reason = kReasonUpdate;
    version = "当前版本 " + (presentText(c.currentVersion) ? c.currentVersion : "—") + " · 需要 " +
      (presentText(c.minVersion) ? c.minVersion : "—") + " 或更新版本";
  } else if (verification) {
    title = quiet ? kTitleConnecting : c.serviceIssue === "quota-exceeded" ? kTitleBusy : kTitleRetrying;
    reason = kReasonVerification;
    version = quiet ? kVersionQuiet : kVersionVerification;
  }
  return {
    dialog: verification ? "dialog" : "alertdialog",
    className: verification ? "serviceUnavailable" : "",
    title: title,
    reason: presentText(c.notice) ? c.notice : reason,
    version: version
  };
}

// The safety lines of a safety state: {gate, settings}.
function safetyLines(state) {
  var s = state && typeof state === "object" ? state : {};
  var control = s.control && typeof s.control === "object" ? s.control : null;
  var derived = safetyDerived(control);
  var gate;
  var settingsLine;
  var localTransport = control !== null && control.localTransportAllowed === true;
  if (derived.blocked) {
    gate = kGateBlocked;
    settingsLine = kSettingsBlocked;
  } else if (derived.recovering) {
    gate = localTransport ? kGateLocalTransport : kGateRecovering;
    settingsLine = localTransport ? kSettingsLocalTransport : kSettingsRecovering;
  } else {
    gate = s.contentChecking === true ? kGateChecking : kGatePreparing;
    settingsLine = kSettingsUsable;
  }
  if (control !== null && presentText(control.error)) gate += " " + control.error;
  return { gate: gate, settings: settingsLine };
}

// Whether `version` meets `minimum`: both exactly three integer parts, and the first differing part larger or
// all parts equal.
function meetsMinimumVersion(version, minimum) {
  var shape = /^\d+\.\d+\.\d+$/;
  if (typeof version !== "string" || typeof minimum !== "string") return false;
  if (!shape.test(version) || !shape.test(minimum)) return false;
  var a = version.split(".").map(Number);
  var b = minimum.split(".").map(Number);
  for (var i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return a[i] > b[i];
  }
  return true;
}

function knownNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// The line of an update transfer, as the dialog and the overlay show it ("" when idle).
function transferLine(transfer) {
  var t = transfer && typeof transfer === "object" ? transfer : {};
  var received = fileSizeText(t.received);
  var error = presentText(t.error) ? t.error : "";
  switch (t.stage) {
    case "downloading": {
      var line = kTransferDownloading;
      if (knownNumber(t.percent)) line += Math.round(t.percent) + "% · ";
      line += received;
      if (knownNumber(t.total) && t.total > 0) line += " / " + fileSizeText(t.total);
      if (knownNumber(t.bytesPerSecond) && t.bytesPerSecond > 0) line += " · " + fileSizeText(t.bytesPerSecond) + "/秒";
      if (knownNumber(t.remainingSeconds) && t.remainingSeconds > 0) {
        line += t.remainingSeconds < 60 ? " · 约 " + Math.ceil(t.remainingSeconds) + " 秒"
          : " · 约 " + Math.ceil(t.remainingSeconds / 60) + " 分钟";
      }
      return line;
    }
    case "verifying":
      return kTransferVerifying;
    case "ready":
      return error !== "" ? error : kTransferReady;
    case "installing":
      return kTransferInstalling;
    case "paused":
      return kTransferPaused + received + "；" + (knownNumber(t.retryInSeconds) ? t.retryInSeconds : PAUSE_RETRY_SECONDS) +
        " 秒后自动继续。";
    case "error":
      return (error !== "" ? error : kUpdateFailed) +
        (knownNumber(t.received) && t.received > 0 ? " · 已保留 " + received + "，可继续下载" : "");
    default:
      return "";
  }
}

// The message sound's status text.
function soundStatusText(state) {
  var s = state && typeof state === "object" ? state : {};
  if (Object.prototype.hasOwnProperty.call(SOUND_TEXTS, s.status)) return SOUND_TEXTS[s.status];
  return s.enabled === true ? kSoundOn : kSoundOff;
}

function decimalMegabytes(bytes) {
  return ((knownNumber(bytes) && bytes > 0 ? bytes : 0) / MB_DECIMAL).toFixed(1) + " MB";
}

// The local model panel of a model state: {name, badge, status, progress (whole percent or null), size, meta}.
function modelPanel(state) {
  var s = state && typeof state === "object" ? state : { status: "waiting" };
  var status = s.status;
  var own = function (table) {
    return Object.prototype.hasOwnProperty.call(table, status);
  };
  var progress = null;
  if ((status === "downloading" || status === "paused") && knownNumber(s.totalBytes) && s.totalBytes > 0) {
    var downloaded = knownNumber(s.downloadedBytes) ? s.downloadedBytes : 0;
    progress = Math.max(0, Math.min(100, Math.floor((downloaded * 100) / s.totalBytes)));
  }
  var size = status === "ready" ? kModelUsing + decimalMegabytes(s.totalBytes)
    : decimalMegabytes(s.downloadedBytes) + " / " + decimalMegabytes(s.totalBytes);
  var meta = [s.architecture, s.revision, s.license].filter(presentText).join(" · ");
  return {
    name: presentText(s.name) ? s.name : kModelName,
    badge: own(MODEL_BADGES) ? MODEL_BADGES[status] : kModelBadgeOther,
    status: own(MODEL_STATUS) ? MODEL_STATUS[status] : kModelStatusOther,
    progress: progress,
    size: size,
    meta: meta
  };
}

// The protection picker's controls for the loaded state (null: none), the selected mode and whether a change
// runs: {choicesEnabled, saveEnabled, saveLabel, hint}.
function protectionPicker(state, selected, busy) {
  var usable = state !== null && typeof state === "object" && (state.mode === "basic" || state.mode === "keychain") &&
    !presentText(state.error);
  var locked = usable && state.locked === true;
  var chosen = selected === "basic" || selected === "keychain" ? selected : null;
  var saveLabel = kPickerSave;
  if (busy === true) saveLabel = kPickerBusy;
  else if (locked && chosen === "basic") saveLabel = kPickerUnlockChange;
  else if (locked && chosen === "keychain") saveLabel = kPickerUnlockUse;
  var hint = kPickerHintDefault;
  if (locked) hint = kPickerHintLocked;
  else if (usable && chosen === "basic" && state.mode === "keychain") hint = kPickerHintToBasic;
  else if (usable && chosen === "keychain" && state.mode === "basic") hint = kPickerHintToKeychain;
  return {
    choicesEnabled: usable && busy !== true,
    saveEnabled: usable && busy !== true && chosen !== null && (chosen !== state.mode || locked),
    saveLabel: saveLabel,
    hint: hint
  };
}

// --- the section's state ---

var settings = {
  appearance: "system",
  notificationBusy: false,
  warnedEpoch: -1,
  warned: [],
  pendingWarning: null,
  sound: null,
  soundBusy: false,
  wake: null,
  protection: null,
  unlocking: false,
  picker: { open: false, busy: false, state: null, selected: null, revision: 0, fromSettings: false, fromPanel: false },
  model: null,
  safety: null,
  blocked: false,
  recovering: false,
  overlayShown: false,
  guideClosing: null,
  guideReview: false // the start-up screen shows the guide's review, and keys go to the guide
};

var updates = {
  state: null,
  transfer: { stage: "idle" },
  open: false,
  compact: false,
  checking: false,
  downloading: false,
  checkFailed: false,
  offered: new Set(),
  requested: new Set(),
  dismissed: null,
  later: new Set(),
  error: ""
};

function releaseKey(version, revision) {
  return String(version) + "#" + String(revision);
}

// --- appearance ---

function systemDark() {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

// The theme the document shows now; the unlock commands are given the appearance's name.
function currentTheme() {
  return resolveTheme(settings.appearance, systemDark());
}

function applyAppearance() {
  document.documentElement.setAttribute("data-theme", currentTheme());
  document.documentElement.setAttribute("data-appearance", settings.appearance);
  byId("appearanceSelect").value = settings.appearance;
}

function chooseAppearance(value) {
  settings.appearance = APPEARANCES.indexOf(value) >= 0 ? value : "system";
  applyAppearance();
  try {
    localStorage.setItem(APPEARANCE_KEY, settings.appearance);
  } catch (error) {
    showToast(kAppearanceNotSaved);
  }
}

function loadAppearance() {
  var stored = null;
  try {
    stored = localStorage.getItem(APPEARANCE_KEY);
  } catch (error) {
    stored = null;
  }
  settings.appearance = APPEARANCES.indexOf(stored) >= 0 ? stored : "system";
  applyAppearance();
}

// --- desktop notifications ---

function notificationSwitchOn(status) {
  return status !== null && typeof status === "object" &&
    (status.status === "authorized" || status.status === "provisional") && status.enabled !== false;
}

async function readDesktopNotifications() {
  if (settings.notificationBusy) return;
  var box = byId("desktopNotificationEnabled");
  try {
    var status = await haldmereNative.getDesktopNotificationStatus();
    if (settings.notificationBusy) return;
    box.checked = notificationSwitchOn(status);
    box.disabled = false;
  } catch (error) {
    box.checked = false;
    box.disabled = true;
  }
}

async function changeDesktopNotifications() {
  var box = byId("desktopNotificationEnabled");
  var wanted = box.checked;
  settings.notificationBusy = true;
  box.disabled = true;
  try {
    var status = await haldmereNative.setDesktopNotificationEnabled(wanted);
    box.checked = status && typeof status === "object" ? notificationSwitchOn(status) : wanted;
  } catch (error) {
    box.checked = !wanted;
    showToast(cleanError(error, kActionIncomplete));
  } finally {
    settings.notificationBusy = false;
    box.disabled = false;
  }
}

// --- notification warnings ---

// A notification status of the open room (answer of its question or its event).
function applyNotificationStatus(status) {
  if (roomSession.room === null) return;
  var value = status && typeof status === "object" ? status.status : status;
  if (settings.warnedEpoch !== sessionEpoch) {
    settings.warnedEpoch = sessionEpoch;
    settings.warned = [];
    settings.pendingWarning = null;
  }
  if (value === "shown") {
    if (settings.pendingWarning === "failed") settings.pendingWarning = null;
    settings.warned = settings.warned.filter(function (warned) {
      return warned !== "failed";
    });
    return;
  }
  if (value !== "failed" && value !== "unsupported") return;
  if (settings.warned.indexOf(value) >= 0) return;
  settings.pendingWarning = value;
  showPendingWarning();
}

function showPendingWarning() {
  var warning = settings.pendingWarning;
  if (warning === null || settings.warnedEpoch !== sessionEpoch || roomSession.room === null) return;
  if (!canReadMessages()) return;
  settings.pendingWarning = null;
  settings.warned.push(warning);
  showToast(warning === "unsupported" ? kNoticeUnsupported : kNoticeFailed);
}

// --- the message sound and wake reminders ---

function paintSound() {
  var s = settings.sound;
  var box = byId("soundEnabled");
  if (s !== null) box.checked = s.enabled === true;
  box.disabled = settings.soundBusy || s === null;
  byId("soundTestBtn").disabled = settings.soundBusy || (s !== null && s.status === "playing");
}

function applySoundState(state) {
  if (!state || typeof state !== "object") return;
  settings.sound = state;
  byId("soundStatus").textContent = soundStatusText(state);
  paintSound();
}

async function readSound() {
  try {
    applySoundState(await haldmereNative.getSoundState());
  } catch (error) {
    byId("soundStatus").textContent = kSoundUnreadable;
  }
}

async function changeSound() {
  var box = byId("soundEnabled");
  var wanted = box.checked;
  settings.soundBusy = true;
  paintSound();
  try {
    var answer = await haldmereNative.setSoundEnabled(wanted);
    settings.soundBusy = false;
    if (answer && typeof answer === "object") applySoundState(answer);
  } catch (error) {
    settings.soundBusy = false;
    box.checked = !wanted;
    byId("soundStatus").textContent = cleanError(error, kSoundSaveFailed);
  }
  paintSound();
}

async function testSoundNow() {
  settings.soundBusy = true;
  paintSound();
  try {
    var answer = await haldmereNative.testSound();
    settings.soundBusy = false;
    if (answer && typeof answer === "object") applySoundState(answer);
  } catch (error) {
    settings.soundBusy = false;
    byId("soundStatus").textContent = cleanError(error, kSoundTestFailed);
  }
  paintSound();
}

function applyWakeState(state) {
  var s = state && typeof state === "object" ? state : { enabled: false, available: false, error: "" };
  settings.wake = s;
  var button = byId("wakeToggleBtn");
  button.textContent = kWakePrefix + (s.enabled === true ? kWakeOn : kWakeOff);
  button.disabled = s.available !== true;
  byId("wakeStatus").textContent = presentText(s.error) ? s.error : s.available === true ? kWakeAvailable : kWakeUnavailable;
}

async function readWake() {
  try {
    applyWakeState(await haldmereNative.getWakeState());
  } catch (error) {
    applyWakeState(null);
    byId("wakeStatus").textContent = cleanError(error, kWakeUnavailable);
  }
}

async function toggleWake() {
  var wanted = !(settings.wake && settings.wake.enabled === true);
  try {
    var answer = await haldmereNative.setWakeEnabled(wanted);
    if (answer && typeof answer === "object") applyWakeState(answer);
    else await readWake();
  } catch (error) {
    byId("wakeStatus").textContent = cleanError(error, kActionIncomplete);
  }
}

// --- protection of the local records ---

function protectionLocked() {
  return settings.protection !== null && settings.protection.locked === true && !presentText(settings.protection.error);
}

function paintProtection() {
  var s = settings.protection;
  var text = kProtectionUnreadable;
  if (s !== null) {
    if (presentText(s.error)) text = s.error;
    else if (s.mode === "basic") text = kProtectionBasic;
    else text = s.locked === true ? kProtectionLocked : kProtectionUnlocked;
  }
  byId("protectionStatus").textContent = text;
  var locked = s !== null && s.locked === true;
  byId("protectionUnlock").hidden = !locked;
  byId("storageLockBanner").hidden = !locked || startupScreenShown();
  byId("protectionUnlock").disabled = settings.unlocking;
  byId("storageLockBanner").disabled = settings.unlocking;
}

// Reads the protection state again and shows it.
async function refreshProtectionStatus() {
  try {
    var state = await haldmereNative.getLocalProtection();
    settings.protection = state && typeof state === "object" ? state : null;
  } catch (error) {
    settings.protection = null;
  }
  paintProtection();
}

async function unlockRecords() {
  if (settings.unlocking) return;
  settings.unlocking = true;
  paintProtection();
  try {
    await refreshProtectionStatus();
    var read = await refreshSavedRooms();
    if (!read) {
      byId("appSettings").open = true;
      byId("protectionStatus").textContent = kProtectionStillLocked;
    } else {
      byId("appSettings").open = false;
      if (roomSession.room === null) await showLanding();
    }
  } finally {
    settings.unlocking = false;
    paintProtection();
    if (!byId("protectionUnlock").hidden && byId("appSettings").open) {
      byId("protectionStatus").textContent = settings.protection === null ? kProtectionUnreadable
        : byId("protectionStatus").textContent;
    }
  }
}

function pickerShown() {
  return byId("protectionOverlay").classList.contains("show");
}

function paintPicker() {
  var p = settings.picker;
  var view = protectionPicker(p.state, p.selected, p.busy);
  var mode = p.state && typeof p.state === "object" ? p.state.mode : null;
  [[byId("protectionChoiceKeychain"), "keychain", byId("protectionKeychainCurrent")],
   [byId("protectionChoiceBasic"), "basic", byId("protectionBasicCurrent")]].forEach(function (entry) {
    entry[0].disabled = !view.choicesEnabled;
    entry[0].checked = p.selected === entry[1];
    entry[2].hidden = mode !== entry[1];
  });
  var save = byId("protectionPickerSave");
  save.disabled = !view.saveEnabled;
  save.textContent = view.saveLabel;
  byId("protectionPickerHint").textContent = view.hint;
  byId("protectionPickerClose").disabled = p.busy;
  byId("protectionPickerCancel").disabled = p.busy;
}

// Opens the protection picker with `preselect` chosen once the state is read; refused while another layer
// holds the page.
async function openProtectionPicker(preselect) {
  var p = settings.picker;
  if (startupScreenShown() || isConcealed() || pendingConfirmation !== null || updates.open || settings.overlayShown ||
      p.open) {
    return;
  }
  var fromPanel = sidePanelMounted() && morvelSidePanel.active === "settings";
  p.fromSettings = byId("appSettings").open || fromPanel;
  p.fromPanel = fromPanel;
  closeUpdateDialog();
  if (sidePanelMounted() && morvelSidePanel.active !== "") morvelSidePanel.close({ focus: false });
  byId("appSettings").open = false;
  byId("roomMore").open = false;
  if (layerShown(byId("inviteOverlay"))) closeInvite();
  concealMessages();
  p.open = true;
  p.busy = false;
  p.state = null;
  p.selected = null;
  var revision = ++p.revision;
  byId("protectionPickerStatus").textContent = kPickerReading;
  byId("protectionOverlay").classList.add("show");
  paintPicker();
  byId("protectionPickerClose").focus();
  await loadPickerState(revision, preselect);
}

async function loadPickerState(revision, preselect) {
  var p = settings.picker;
  var state = null;
  var failure = kPickerUnreadable;
  try {
    state = await haldmereNative.getLocalProtection();
  } catch (error) {
    state = null;
  }
  if (revision !== p.revision || !p.open) return;
  if (!state || typeof state !== "object" || (state.mode !== "basic" && state.mode !== "keychain")) {
    p.state = null;
    byId("protectionPickerStatus").textContent = failure;
  } else {
    p.state = state;
    p.selected = preselect === "basic" || preselect === "keychain" ? preselect : state.mode;
    byId("protectionPickerStatus").textContent = presentText(state.error) ? state.error : "";
  }
  paintPicker();
}

// Closes the protection picker (`force`: also while it is busy, as concealing does).
function closeProtectionPicker(force) {
  var p = settings.picker;
  if (!p.open || (p.busy && force !== true)) return;
  p.open = false;
  p.busy = false;
  p.revision += 1;
  byId("protectionOverlay").classList.remove("show");
  byId("protectionPickerStatus").textContent = "";
  if (force !== true && p.fromSettings) {
    if (p.fromPanel && sidePanelMounted()) morvelSidePanel.open("settings");
    else byId("appSettings").open = true;
  }
  p.fromSettings = false;
  p.fromPanel = false;
}

async function savePicker() {
  var p = settings.picker;
  var view = protectionPicker(p.state, p.selected, p.busy);
  if (!p.open || !view.saveEnabled) return;
  var wasLocked = p.state.locked === true;
  var revision = p.revision;
  p.busy = true;
  byId("protectionPickerStatus").textContent = "";
  paintPicker();
  try {
    await haldmereNative.setLocalProtection(p.selected);
  } catch (error) {
    if (revision !== p.revision) return;
    p.busy = false;
    await loadPickerState(revision, p.selected);
    if (revision !== p.revision) return;
    byId("protectionPickerStatus").textContent = cleanError(error, kProtectionChangeFailed);
    return;
  }
  if (revision !== p.revision) return;
  p.busy = false;
  await refreshProtectionStatus();
  await refreshSavedRooms();
  p.fromSettings = false;
  closeProtectionPicker(false);
  showToast(kProtectionUpdated);
  if (wasLocked && roomSession.room === null) {
    roomSession.landingRoute = "auto";
    resumeLastRoom();
  }
}

// --- the local model panel ---

function applyModelState(state) {
  settings.model = state && typeof state === "object" ? state : null;
  var view = modelPanel(settings.model);
  var status = settings.model === null ? "waiting" : settings.model.status;
  byId("modelBadge").textContent = view.badge;
  byId("modelName").textContent = view.name;
  byId("modelStatus").textContent = view.status;
  var bar = byId("modelProgress");
  bar.hidden = view.progress === null;
  if (view.progress !== null) bar.value = view.progress;
  byId("modelSize").textContent = view.size;
  byId("modelMeta").textContent = view.meta;
  byId("modelError").textContent = settings.model !== null && presentText(settings.model.error) ? settings.model.error : "";
  byId("modelPause").hidden = status !== "downloading" && status !== "waiting";
  var retry = byId("modelRetry");
  retry.hidden = status !== "paused" && status !== "waiting";
  retry.textContent = status === "paused" ? kModelContinue : kModelRetry;
}

async function readModel() {
  try {
    applyModelState(await haldmereNative.getLocalAIState());
  } catch (error) {
    applyModelState(null);
  }
}

async function modelAction(operation, failure) {
  byId("modelError").textContent = "";
  try {
    var answer = await operation.call(haldmereNative);
    if (answer && typeof answer === "object") applyModelState(answer);
  } catch (error) {
    byId("modelError").textContent = cleanError(error, failure);
  }
}

async function toggleModelLicense() {
  var area = byId("modelLicenseText");
  if (!area.hidden) {
    area.hidden = true;
    return;
  }
  var text = "";
  try {
    text = await haldmereNative.getLocalAILicense();
  } catch (error) {
    text = "";
  }
  area.textContent = presentText(text) ? text : kModelLicenseFallback;
  area.hidden = false;
}

// --- the safety state ---

function currentControl() {
  return settings.safety && typeof settings.safety === "object" && settings.safety.control &&
    typeof settings.safety.control === "object" ? settings.safety.control : null;
}

// Whether rooms may communicate on this device now.
function localCommunicationAllowed() {
  return safetyDerived(currentControl()).localAllowed;
}

// Whether the composer may send now.
function sendingAllowed() {
  return safetyDerived(currentControl()).sendingAllowed;
}

// Whether the service is recovering: the publisher's control state is not allowed while local communication
// is (the room's status line reads it).
function serviceRecovering() {
  return safetyDerived(currentControl()).recovering;
}

function overlayMayShow() {
  return settings.blocked && !isConcealed() && !startupScreenShown() && !privacy.applicationLocked;
}

// Shows what the safety state says: the overlay, its texts, the lines, the return from a block.
function applySafetyState(state) {
  if (state && typeof state === "object") settings.safety = state;
  var control = currentControl();
  var derived = safetyDerived(control);
  var wasBlocked = settings.blocked;
  var wasRecovering = settings.recovering;
  settings.blocked = derived.blocked;
  settings.recovering = derived.recovering;
  var overlay = byId("forcedControl");
  var show = overlayMayShow();
  var appeared = show && !settings.overlayShown;
  if (settings.blocked) {
    if (typeof MorvelStellarPortal !== "undefined") MorvelStellarPortal.cancel();
    if (show) {
      if (startupScreenShown()) closeStartupScreen(false);
      closeProtectionPicker(true);
      settleConfirmation(false);
      closeUpdateDialog();
    }
    var texts = serviceOverlayTexts(control);
    overlay.setAttribute("role", texts.dialog);
    overlay.classList.toggle("serviceUnavailable", texts.className !== "");
    byId("forcedTitle").textContent = texts.title;
    byId("forcedReason").textContent = texts.reason;
    byId("forcedVersion").textContent = texts.version;
  }
  overlay.hidden = !show;
  settings.overlayShown = show;
  var lines = safetyLines(settings.safety);
  byId("gateSafetyStatus").textContent = lines.gate;
  byId("localSafetyStatus").textContent = lines.settings;
  // The room's status line reads the recovering state; it repaints (with the reconnect hint) when that turns.
  if (wasRecovering !== settings.recovering) refreshConnectionStatus();
  else refreshReconnectHint();
  refreshComposer();
  paintUpdates();
  syncOverlayInteraction();
  if (appeared) {
    byId("forcedRefreshBtn").focus();
    checkForUpdates();
  }
  if (wasBlocked && !settings.blocked) returnFromBlock();
}

async function returnFromBlock() {
  if (await refreshPrivacyLock()) return;
  var read = await refreshSavedRooms();
  var epoch = sessionEpoch;
  if (privacy.restoreMarker !== null && privacy.restoreMarker === epoch && roomSession.room !== null &&
      !isConcealed() && localCommunicationAllowed()) {
    privacy.restoreMarker = null;
    await redrawMessageRows();
    restoreReadingPosition();
  }
  if (read && roomSession.room === null && !roomSession.entering && !startupScreenShown() && knownRooms().length > 0) {
    roomSession.landingRoute = "rooms";
    hideGate();
    setSidebar(true, false);
    buildLandingPanel();
    openPendingSavedRoom();
  }
}

async function loadSafetyState() {
  try {
    applySafetyState(await haldmereNative.getSafetyState());
  } catch (error) {
    applySafetyState(null);
  }
}

// Asks the program to check the control state again and shows the answer; resolves to whether the check
// was answered (never rejects).
async function refreshSafetyState() {
  try {
    var answer = await haldmereNative.refreshSafetyState();
    if (answer && typeof answer === "object" && answer.control !== undefined) applySafetyState(answer);
    else await loadSafetyState();
    return true;
  } catch (error) {
    return false;
  }
}

async function refreshFromOverlay() {
  var result = byId("forcedResult");
  result.textContent = kRefreshing;
  if (!(await refreshSafetyState())) {
    result.textContent = kRefreshFailed;
    return;
  }
  checkForUpdates();
  var control = currentControl();
  if (control !== null && presentText(control.error)) result.textContent = control.error;
  else if (control === null || control.allowed === true) result.textContent = kRefreshRecovered;
  else if (control.reason === "verification-required") result.textContent = kRefreshVerification;
  else result.textContent = kRefreshStill;
}

// The network came back: the service's checks and a paused download go on (the connection section recovers
// the network itself).
function resumeServicesOnline() {
  var control = currentControl();
  if (control !== null && control.reason === "verification-required") {
    refreshSafetyState();
    checkForUpdates();
  }
  var t = updates.transfer;
  if (t.stage === "paused" || t.stage === "error") resumeBackgroundDownload(true);
}

function roomDisabled() {
  clearSession();
  showGate("create");
  byId("gateSafetyStatus").textContent = kGateRoomDisabled;
}

function serviceOverlayKeys(event) {
  if (!settings.overlayShown) return;
  if (event.key === "Escape") {
    event.preventDefault();
    byId("forcedRefreshBtn").focus();
  }
}

// --- updates ---

function updateAvailable() {
  var s = updates.state;
  return s !== null && typeof s === "object" && s.available === true && s.release && typeof s.release === "object";
}

function currentRelease() {
  return updateAvailable() ? updates.state.release : null;
}

// The transfer when it belongs to the available release, else null.
function matchingTransfer() {
  var release = currentRelease();
  var t = updates.transfer;
  if (release === null || !t || t.version !== release.version || t.revision !== release.revision) return null;
  return t;
}

function transferBusy() {
  var t = matchingTransfer();
  return updates.downloading || (t !== null && ["downloading", "verifying", "installing"].indexOf(t.stage) >= 0);
}

function releaseMeetsMinimum(release) {
  var control = currentControl();
  if (!settings.blocked || control === null || control.reason !== "update-required") return true;
  var version = presentText(release.compatibilityVersion) ? release.compatibilityVersion : release.version;
  return meetsMinimumVersion(version, control.minVersion);
}

function downloadLabel(t) {
  if (t !== null && t.stage === "ready") return kInstallNow;
  if (transferBusy()) return kUpdateWorking;
  if (t !== null && (t.stage === "paused" || t.stage === "error")) return kContinueDownload;
  return kDownloadUpdate;
}

function paintProgress(bar, t, working) {
  var kept = t !== null && (t.stage === "paused" || t.stage === "error") && knownNumber(t.received) && t.received > 0 &&
    knownNumber(t.percent);
  bar.hidden = !(working || kept);
  if (t !== null && ["downloading", "paused", "error"].indexOf(t.stage) >= 0 && knownNumber(t.percent)) {
    bar.value = Math.max(0, Math.min(100, t.percent));
  } else {
    bar.removeAttribute("value");
  }
}

// Paints the update entry, the dialog and the overlay's download part from the update page state.
function paintUpdates() {
  var s = updates.state && typeof updates.state === "object" ? updates.state : {};
  var release = currentRelease();
  var available = release !== null;
  var t = matchingTransfer();
  var downloaded = t !== null && t.stage === "ready";
  var entry = byId("updateEntry");
  entry.classList.toggle("has-update", available);
  byId("updateBadge").hidden = !available;
  entry.setAttribute("aria-label", available ? kUpdateFound : kUpdateCheckLabel);
  entry.title = available ? kUpdateFoundTip + release.version : kUpdateCheckLabel;

  var compact = updates.compact;
  var title = kUpdateNone;
  if (compact) title = kUpdateReadyTitle;
  else if (downloaded) title = kUpdateDownloadedTitle;
  else if (available && presentText(release.title)) title = release.title;
  else if (updates.checking) title = kUpdateChecking;
  else if (updates.checkFailed) title = kUpdateCheckFailedTitle;
  byId("updateTitle").textContent = title;
  var current = presentText(s.currentVersion) ? s.currentVersion : "";
  var version = byId("updateVersion");
  version.textContent = available && current !== "" ? "当前 " + current + " → " + release.version
    : current !== "" ? "当前版本 " + current : kProduct;
  version.hidden = compact;
  var notes = byId("updateNotes");
  notes.textContent = available && presentText(release.notes) ? release.notes : kUpdateNotesDefault;
  notes.hidden = compact;
  var hint = "";
  if (compact && available) hint = kUpdateHintReadyPrefix + release.version + kUpdateHintReadySuffix;
  else if (downloaded) hint = kUpdateHintDownloaded;
  else if (available) hint = kUpdateHintAvailable;
  byId("updateHint").textContent = hint;
  var working = updates.checking || transferBusy();
  var line = t !== null ? transferLine(t) : "";
  var result = byId("updateResult");
  if (presentText(updates.error)) result.textContent = updates.error;
  else if (line !== "") result.textContent = line;
  else result.textContent = presentText(s.error) ? s.error : "";
  paintProgress(byId("updateProgress"), t, working);
  byId("updateManual").hidden = !(t !== null && t.stage === "ready" && presentText(t.error));
  var quick = byId("updateContinue");
  quick.hidden = !available || downloaded || compact;
  byId("updateContinueHint").hidden = quick.hidden;
  var check = byId("updateCheck");
  if (downloaded || compact) {
    check.textContent = kInstallLater;
    check.disabled = false;
    check.removeAttribute("title");
  } else {
    check.textContent = kUpdateCheckLabel;
    check.disabled = updates.checking || transferBusy();
    if (t !== null && t.stage === "downloading") check.title = kCheckWhileDownloading;
    else check.removeAttribute("title");
  }
  var download = byId("updateDownload");
  download.hidden = !available;
  download.textContent = downloadLabel(t);
  download.disabled = transferBusy();

  // The service overlay's download part.
  var control = currentControl();
  var forcedDownload = byId("forcedDownloadBtn");
  var meets = available && releaseMeetsMinimum(release);
  forcedDownload.hidden = !meets;
  forcedDownload.textContent = downloaded ? kUpdateNow : downloadLabel(t);
  forcedDownload.disabled = transferBusy();
  var required = settings.blocked && control !== null && control.reason === "update-required";
  byId("forcedDownloadHint").textContent = required && !meets ? kNoQualifyingRelease : meets ? line : "";
  paintProgress(byId("forcedProgress"), meets ? t : null, meets && transferBusy());
  byId("forcedManual").hidden = byId("updateManual").hidden || !meets;
}

function applyUpdateState(state) {
  if (!state || typeof state !== "object") return;
  updates.state = state;
  updates.checkFailed = false;
  paintUpdates();
  resumeBackgroundDownload(false);
}

function applyTransfer(transfer) {
  if (!transfer || typeof transfer !== "object") return;
  updates.transfer = transfer;
  updates.error = "";
  paintUpdates();
}

async function checkForUpdates() {
  if (updates.checking) return;
  updates.checking = true;
  updates.error = "";
  paintUpdates();
  try {
    var answer = await haldmereNative.checkUpdates();
    updates.checking = false;
    if (answer && typeof answer === "object") applyUpdateState(answer);
  } catch (error) {
    updates.checking = false;
    updates.checkFailed = true;
    updates.error = kUpdateCheckFailed;
  }
  paintUpdates();
}

// Asks the program once per release to download it in the background; `retry` asks again after a pause or
// failure of the same release.
function resumeBackgroundDownload(retry) {
  var release = currentRelease();
  if (release === null) return;
  var key = releaseKey(release.version, release.revision);
  var t = matchingTransfer();
  if (t !== null && (t.stage === "ready" || t.stage === "installing")) return;
  if (updates.requested.has(key) && retry !== true) return;
  if (window.__startupBackgroundVersion !== undefined && window.__startupBackgroundVersion === release.version &&
      retry !== true) {
    return;
  }
  updates.requested.add(key);
  Promise.resolve()
    .then(function () {
      return haldmereNative.resumeUpdateDownload();
    })
    .catch(function () {
      updates.requested.delete(key);
    });
}

async function downloadOrInstall() {
  var release = currentRelease();
  if (release === null || transferBusy()) return;
  if (settings.overlayShown && !releaseMeetsMinimum(release)) return;
  var t = matchingTransfer();
  var install = t !== null && t.stage === "ready";
  updates.downloading = true;
  updates.error = "";
  paintUpdates();
  byId("updateResult").textContent = kUpdateConfirming;
  var request = { version: release.version, revision: release.revision };
  try {
    var answer = install ? await haldmereNative.installUpdate(request) : await haldmereNative.downloadUpdate(request);
    updates.downloading = false;
    if (answer && typeof answer === "object") applyTransfer(answer);
  } catch (error) {
    updates.downloading = false;
    var text = cleanError(error, kUpdateFailed);
    updates.transfer = Object.assign({}, updates.transfer, { error: text });
    if (matchingTransfer() === null) updates.error = text;
  }
  paintUpdates();
}

async function openUpdatePackage() {
  var release = currentRelease();
  if (release === null) return;
  try {
    await haldmereNative.openUpdateFile({ version: release.version, revision: release.revision });
  } catch (error) {
    showToast(kUpdateFileFailed);
  }
}

// Shows the update dialog (`options.compact`: the ready prompt, without checking).
function openUpdateDialog(options) {
  var compact = Boolean(options && options.compact === true);
  if (startupScreenShown() || settings.overlayShown) return;
  closeProtectionPicker(true);
  settleConfirmation(false);
  if (layerShown(byId("inviteOverlay"))) closeInvite();
  byId("renameOverlay").classList.remove("show");
  byId("profileOverlay").classList.remove("show");
  byId("receiptOverlay").classList.remove("show");
  concealMessages();
  updates.compact = compact;
  var t = matchingTransfer();
  if (t !== null && t.stage === "ready") updates.offered.add(releaseKey(t.version, t.revision));
  var wasOpen = updates.open;
  updates.open = true;
  byId("updateOverlay").hidden = false;
  paintUpdates();
  if (sidePanelMounted() && morvelSidePanel.active !== "updates") morvelSidePanel.open("updates");
  // Docked, the dialog closes through the side panel's own close button.
  var close = byId("updateClose");
  if (close.getClientRects().length > 0) close.focus();
  else byId("closeSidePanel").focus();
  if (!compact && !wasOpen) checkForUpdates();
}

// Closes the update dialog; focus goes back to the entry when nothing else holds it.
function closeUpdateDialog() {
  if (!updates.open) return;
  updates.open = false;
  updates.compact = false;
  byId("updateOverlay").hidden = true;
  if (sidePanelMounted() && morvelSidePanel.active === "updates") morvelSidePanel.close({ focus: false });
  if (!settings.overlayShown && !isConcealed()) byId("updateEntry").focus();
}

// The side panel left the update view: the dialog closes with it.
function updatesLeft() {
  if (!updates.open) return;
  updates.open = false;
  updates.compact = false;
  byId("updateOverlay").hidden = true;
  if (!settings.overlayShown && !isConcealed()) byId("updateEntry").focus();
}

function laterOrCheck() {
  var t = matchingTransfer();
  if (updates.compact || (t !== null && t.stage === "ready")) {
    var release = currentRelease();
    if (release !== null) updates.later.add(releaseKey(release.version, release.revision));
    closeUpdateDialog();
    return;
  }
  checkForUpdates();
}

function quickUse() {
  var release = currentRelease();
  closeUpdateDialog();
  if (release === null) return;
  updates.dismissed = release.version;
  resumeBackgroundDownload(false);
}

// The ready prompt: the compact dialog once per ready release, only while the user is free to see it.
function offerReadyUpdate() {
  var t = matchingTransfer();
  if (t === null || t.stage !== "ready" || presentText(t.error)) return;
  var key = releaseKey(t.version, t.revision);
  if (updates.offered.has(key) || updates.later.has(key)) return;
  if (privacy.applicationLocked || isConcealed() || startupScreenShown() || document.hidden || !document.hasFocus() ||
      (roomSession.room !== null && !roomSession.windowActive) || settings.overlayShown || updates.open || pendingConfirmation !== null ||
      settings.picker.open || modalDialogs().some(function (dialog) {
        return layerShown(dialog);
      }) || composerSending() || privacy.composing) {
    return;
  }
  openUpdateDialog({ compact: true });
}

// --- the first-run guide's review and the start-up screen ---

function loadGuideScript() {
  if (typeof morvelWelcome !== "undefined") return Promise.resolve();
  return new Promise(function (resolve, reject) {
    var script = document.createElement("script");
    script.src = "welcome.js";
    script.onload = function () {
      resolve();
    };
    script.onerror = function () {
      reject(new Error(kActionIncomplete));
    };
    document.head.appendChild(script);
  });
}

async function reviewGuide() {
  if (startupScreenShown() || pendingConfirmation !== null || updates.open || settings.overlayShown) return;
  try {
    await loadGuideScript();
  } catch (error) {
    showToast(cleanError(error, kActionIncomplete));
    return;
  }
  closeProtectionPicker(true);
  concealMessages();
  if (layerShown(byId("inviteOverlay"))) closeInvite();
  byId("renameOverlay").classList.remove("show");
  byId("profileOverlay").classList.remove("show");
  byId("appSettings").open = false;
  if (sidePanelMounted() && morvelSidePanel.active !== "") morvelSidePanel.close({ focus: false });
  var screen = byId("startupScreen");
  if (settings.guideClosing !== null) {
    clearTimeout(settings.guideClosing);
    settings.guideClosing = null;
  }
  screen.classList.remove("leaving");
  screen.inert = false;
  screen.hidden = false;
  byId("welcomeClose").hidden = false;
  byId("startupStatus").textContent = "";
  settings.guideReview = true;
  morvelWelcome.reset(0);
  morvelWelcome.focus();
  paintProtection();
  syncOverlayInteraction();
}

async function finishGuide() {
  if (!startupScreenShown() || typeof morvelWelcome === "undefined" || !morvelWelcome.canFinish) return;
  try {
    await haldmereNative.completeOnboarding();
  } catch (error) {
    byId("startupStatus").textContent = cleanError(error, kOnboardingFailed);
    return;
  }
  await refreshSavedRooms();
  roomSession.landingRoute = "auto";
  closeStartupScreen(true);
  resumeLastRoom();
}

function afterStartupClosed() {
  var screen = byId("startupScreen");
  screen.classList.remove("leaving");
  screen.hidden = true;
  screen.inert = true;
  settings.guideReview = false;
  if (typeof morvelWelcome !== "undefined") morvelWelcome.cancel();
  openPendingSavedRoom();
  applySafetyState(null);
  applyTextDisplay(currentTextDisplay());
  refreshProtectionStatus();
  syncOverlayInteraction();
}

// Closes the start-up screen: with focus after a 360 ms leaving transition, without focus at once.
function closeStartupScreen(withFocus) {
  var screen = byId("startupScreen");
  if (screen.hidden) return;
  if (settings.guideClosing !== null) return;
  if (!withFocus) {
    afterStartupClosed();
    return;
  }
  screen.classList.add("leaving");
  settings.guideClosing = setTimeout(function () {
    settings.guideClosing = null;
    afterStartupClosed();
    if (roomSession.room !== null) {
      acknowledgeRoomRead(true);
      byId("messageInput").focus();
    } else if (roomSession.landingRoute === "locked" || roomSession.landingRoute === "rooms") {
      byId("sidebarToggle").focus();
    } else {
      var join = byId("joinPanel");
      var first = join !== null && !join.hidden ? join.querySelector(FOCUSABLE) : null;
      if (first !== null && first.getClientRects().length > 0) first.focus();
      else byId("createTab").focus();
    }
  }, GUIDE_LEAVE_MS);
}

// --- the menus ---

function menusClose(event) {
  if (event.key !== "Escape") return;
  if (byId("appSettings").open && !sidePanelMounted()) {
    byId("appSettings").open = false;
  }
  if (byId("roomMore").open && !sidePanelMounted()) byId("roomMore").open = false;
}

function wireSettings() {
  var native = haldmereNative;
  loadAppearance();
  if (typeof window.matchMedia === "function") {
    var query = window.matchMedia("(prefers-color-scheme: dark)");
    var follow = function () {
      if (settings.appearance === "system") applyAppearance();
    };
    if (typeof query.addEventListener === "function") query.addEventListener("change", follow);
  }
  byId("appearanceSelect").addEventListener("change", function (event) {
    chooseAppearance(event.target.value);
  });
  var box = byId("desktopNotificationEnabled");
  box.addEventListener("change", changeDesktopNotifications);
  window.addEventListener("focus", function () {
    readDesktopNotifications();
  });
  byId("soundEnabled").addEventListener("change", changeSound);
  byId("soundTestBtn").addEventListener("click", testSoundNow);
  byId("wakeToggleBtn").addEventListener("click", toggleWake);
  byId("protectionUnlock").addEventListener("click", unlockRecords);
  byId("storageLockBanner").addEventListener("click", unlockRecords);
  byId("protectionManage").addEventListener("click", function () {
    openProtectionPicker(null);
  });
  [byId("protectionChoiceKeychain"), byId("protectionChoiceBasic")].forEach(function (choice) {
    choice.addEventListener("change", function (event) {
      if (event.target.checked && !settings.picker.busy) settings.picker.selected = event.target.value;
      paintPicker();
    });
  });
  byId("protectionPickerForm").addEventListener("submit", function (event) {
    event.preventDefault();
    savePicker();
  });
  [byId("protectionPickerClose"), byId("protectionPickerCancel")].forEach(function (button) {
    button.addEventListener("click", function () {
      closeProtectionPicker(false);
    });
  });
  var pickerOverlay = byId("protectionOverlay");
  pickerOverlay.addEventListener("click", function (event) {
    if (event.target === pickerOverlay) closeProtectionPicker(false);
  });
  pickerOverlay.addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      closeProtectionPicker(false);
    }
  });
  byId("modelPause").addEventListener("click", function () {
    modelAction(native.pauseLocalAI, kModelPauseFailed);
  });
  byId("modelRetry").addEventListener("click", function () {
    modelAction(native.retryLocalAI, kModelRetryFailed);
  });
  byId("modelSource").addEventListener("click", function () {
    modelAction(native.openLocalAISource, kActionIncomplete);
  });
  byId("modelLicense").addEventListener("click", toggleModelLicense);
  byId("forcedRefreshBtn").addEventListener("click", refreshFromOverlay);
  byId("forcedDownloadBtn").addEventListener("click", downloadOrInstall);
  byId("forcedManual").addEventListener("click", openUpdatePackage);
  byId("forcedControl").addEventListener("keydown", serviceOverlayKeys);
  byId("refreshSafetyBtn").addEventListener("click", function () {
    refreshSafetyState().then(function (answered) {
      if (!answered) showToast(kRefreshToast);
    });
  });
  window.addEventListener("online", resumeServicesOnline);
  byId("updateEntry").addEventListener("click", function () {
    if (updates.open) closeUpdateDialog();
    else openUpdateDialog();
  });
  byId("updateClose").addEventListener("click", closeUpdateDialog);
  var updateOverlay = byId("updateOverlay");
  updateOverlay.addEventListener("click", function (event) {
    if (event.target === updateOverlay) closeUpdateDialog();
  });
  updateOverlay.addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      closeUpdateDialog();
    }
  });
  byId("updateCheck").addEventListener("click", laterOrCheck);
  byId("updateContinue").addEventListener("click", quickUse);
  byId("updateDownload").addEventListener("click", downloadOrInstall);
  byId("updateManual").addEventListener("click", openUpdatePackage);
  byId("welcomeReview").addEventListener("click", reviewGuide);
  byId("startupContinue").addEventListener("click", finishGuide);
  byId("welcomeClose").addEventListener("click", function () {
    closeStartupScreen(true);
    refreshProtectionStatus();
  });
  byId("startupScreen").addEventListener("keydown", function (event) {
    if (settings.guideReview && startupScreenShown()) morvelWelcome.handleKey(event);
  });
  // The settings and room menus close each other; either opening conceals messages.
  byId("appSettings").addEventListener("toggle", function () {
    if (byId("appSettings").open) {
      byId("roomMore").open = false;
      concealMessages();
      readDesktopNotifications();
    }
  });
  byId("roomMore").addEventListener("toggle", function () {
    if (byId("roomMore").open) {
      byId("appSettings").open = false;
      concealMessages();
    }
  });
  byId("closeAppSettings").addEventListener("click", function () {
    if (sidePanelMounted() && morvelSidePanel.active === "settings") morvelSidePanel.close();
    byId("appSettings").open = false;
  });
  document.addEventListener("keydown", menusClose);
  native.onSafetyState(applySafetyState);
  native.onUpdateState(applyUpdateState);
  native.onUpdateTransfer(applyTransfer);
  native.onLocalAIState(applyModelState);
  native.onSoundState(applySoundState);
  native.onNotificationStatus(applyNotificationStatus);
  native.onRoomDisabled(roomDisabled);
  onTick(showPendingWarning);
  Promise.resolve(window.__nativeReady).then(function () {
    readDesktopNotifications();
    readSound();
    readWake();
    readModel();
    loadSafetyState();
    Promise.resolve()
      .then(function () {
        return native.getUpdateState();
      })
      .then(applyUpdateState, function () {});
    Promise.resolve()
      .then(function () {
        return native.getUpdateTransfer();
      })
      .then(applyTransfer, function () {});
  });
}

// ---------------------------------------------------------------------------------------------------------
// Maker letter and feedback sheet
// ---------------------------------------------------------------------------------------------------------

// Whether the feedback sheet is open.
function feedbackSheetOpen() {
  return typeof morvelBackside !== "undefined" && morvelBackside.isOpen();
}

// The sheet hears of the sidebar on every change; it learns the state the page starts with here.
function wireMakerLetter() {
  if (typeof morvelBackside !== "undefined") morvelBackside.setSidebarOpen(roomSession.sidebarOpen);
}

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
  wireTransparency();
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
