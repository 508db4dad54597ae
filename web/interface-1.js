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
// Stubs: functions of sections not written yet. Each owning section replaces its stub by the real function
// and deletes the stub here.
// ---------------------------------------------------------------------------------------------------------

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
// Scrolls the message's row to the centre; whether the row exists.
function scrollToMessage(id) {
  void id;
  return false;
}
// The number of other members of the open room.
function otherMemberCount() {
  return 0;
}
// The own member id of the open room (null without one).
function ownMemberId() {
  return null;
}
// Drops a reply being written to message `id`.
function cancelReplyTo(id) {
  void id;
}
// Shows the update dialog; showing it opens the side panel's update view.
function openUpdateDialog() {}
// The side panel left the update view.
function updatesLeft() {}
// Offers an update that is ready to install.
function offerReadyUpdate() {}
// Whether the room may communicate on this device now (a paused service may stop it).
function localCommunicationAllowed() {
  return true;
}
// Drops decrypted content the message list no longer needs.
function trimMessageCache() {}
// Re-plans the messages' time labels after the date changed.
function replanTimeLabels() {}
// Drops the reply being written.
function cancelReply() {}
// Closes the composer's menus (the mention picker among them).
function closeComposerMenus() {}
// Closes the emoji, online meme and search panels.
function closeEmojiPanels() {}
// Cancels an avatar crop in progress.
function cancelAvatarCrop() {}
// Covers every revealed message of the list.
function concealMessages() {}
// Empties a record's row in the document: its text, images, attachments and quote; its sender by its
// `senderName`.
function blankMessageRow(record) {
  void record;
}
// Draws every held record into its row again; resolves once they are drawn.
function redrawMessageRows() {
  return Promise.resolve();
}
function closeImageViewer() {}
function closeMessageMenu() {}
// The room's text display: "hover" or "automatic".
function currentTextDisplay() {
  return "hover";
}
// Whether the composer is sending.
function composerSending() {
  return false;
}
// Closes the protection picker (`force`: also while it is busy).
function closeProtectionPicker(force) {
  void force;
}
function closeUpdateDialog() {}
// Shows the room's avatar of a room state (its `roomAvatar` and `canEditRoomAvatar`).
function applyRoomAvatar(state) {
  void state;
}
// Whether the service is recovering: its control state is not allowed while local communication is.
function serviceRecovering() {
  return false;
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
  Array.from(heldRecords.values()).forEach(function (record) {
    if (!record.destroyStarted) return;
    if (remainingMs(record) <= 0) destroyRecord(record.id);
    else paintCountdown(record);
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

function element(tag, className, text) {
  var made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = String(text);
  return made;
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

function wireSettings() {}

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
