"use strict";
// haldmereNative: the main page's only way to the program. Builds the API object over morvelShell, runs the
// start-up sequence behind a full-window screen (update check, privacy lock, protection mode, opening the
// records, use status) and releases the page through window.__nativeReady; turns presses on the header areas
// into window drags and wires the button that imports older records. NativeBridge holds its pure rules.

var NativeBridge = {
  SLICE_BYTES: 8192,
  MEGABYTE: 1048576,
  MODES: ["offline", "lan", "internet", "auto"],
  REMOTE_METHOD_PREFIX: /^Error invoking remote method '[^']*': (?:Error: )?/,
  REDUCED_MOTION: "(prefers-reduced-motion: reduce)",
  // Channels whose answers carry bytes as base64 text.
  BYTE_ANSWERS: ["room-history-media", "emoji-image", "emoji-preview"],
  // The drag surfaces, and what inside them keeps its own press.
  DRAG_SURFACES: "#roomTopbar, .utilityBar, .screenLock, #native-startup, #updateOverlay",
  DRAG_EXCLUDED:
    "button, input, textarea, select, a, summary, .roomMoreMenu, .settingsMenu, " +
    "[role='dialog']:not(.screenLock):not(#updateOverlay), [role='alertdialog'], [role='menu'], " +
    "#startupChangeLog, .updateNotes, #startupProtection, .startupProtectionConfirm",

  text: {
    checking: "正在检查新物件…",
    checkFailed: "暂时无法检查更新，继续打开Ro Kalmet。",
    installingTitle: "正在整理房间",
    installingMessage: "安装已下载的新物件，请稍等。",
    offerTitle: "发现新版本",
    defaultNotes: "本次更新包含体验优化和问题修复。",
    newVersion: "新版本 ",
    downloadNotStarted: "下载暂未开始，进入后可在检查更新中重试。",
    quickUse: "快速使用",
    openNow: "立即打开",
    readyTitle: "新版本已准备就绪",
    readyDetail: "已下载并校验完成，点击后更新并重新打开Ro Kalmet。",
    verifying: "下载完成，正在校验…",
    restarting: "即将重新打开",
    placing: "正在校验并安放新物件…",
    lockTitle: "藏好咯",
    lockMessage: "使用 Touch ID 或 Mac 登录密码验证后继续聊天。",
    unlock: "芝麻开门",
    protectionUnreadable: "暂时无法读取保护设置",
    protectionUnreadableMessage: "原记录已保留，请点击重试。",
    retry: "重试",
    keychainTitle: "本机记录已锁定",
    keychainMessage: "点击解锁后，Ro Kalmet才会请求 macOS 钥匙串授权。",
    keychainDetail: "记录保留在这台电脑，解锁前不会读取聊天内容。",
    keychainButton: "解锁本机记录",
    productName: "Ro Kalmet",
    opening: "正在打开本机记录…",
    openFailedTitle: "本机记录暂时无法读取",
    openFailedMessage: "原记录已保留，请完成系统授权后重试。",
    retryOpen: "重试读取",
    confirmingUse: "正在确认使用状态…",
    unsupportedMode: "不支持的连接模式",
    sessionEnded: "会话已结束",
    joinFailed: "无法加入房间",
    sendFailed: "发送失败",
    importing: "正在只读导入旧记录…",
    expectedCallback: "Expected callback"
  },

  // The text of any failure the native side or the shell gives.
  errorText: function (error) {
    if (error && typeof error === "object" && error.message !== undefined) return String(error.message);
    return String(error);
  },

  // A failure's message for the user without the shell's invocation prefix; `fallback` when it has none.
  cleanMessage: function (error, fallback) {
    var message = error && typeof error === "object" && error.message ? String(error.message) : "";
    message = message.replace(NativeBridge.REMOTE_METHOD_PREFIX, "");
    return message === "" ? fallback : message;
  },

  // Base64 of a byte array, built in slices so large attachments stay within the engine's argument limit.
  bytesToBase64: function (bytes) {
    var parts = [];
    for (var at = 0; at < bytes.length; at += NativeBridge.SLICE_BYTES) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(at, at + NativeBridge.SLICE_BYTES)));
    }
    return btoa(parts.join(""));
  },

  base64ToBytes: function (text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  },

  // The bytes of an ArrayBuffer, a typed array or a list of numbers; text stays text.
  encodeData: function (data) {
    if (typeof data === "string") return data;
    if (data instanceof ArrayBuffer) return NativeBridge.bytesToBase64(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) {
      return NativeBridge.bytesToBase64(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    }
    if (Array.isArray(data)) return NativeBridge.bytesToBase64(Uint8Array.from(data));
    return data;
  },

  // The channel's arguments as the native side reads them: bytes of "room-send" attachments and of
  // "stickers-save-image" as base64. The caller's objects are left unchanged.
  encodeArguments: function (channel, args) {
    var first = args[0];
    if (!first || typeof first !== "object") return args;
    if (channel === "room-send" && first.payload && Array.isArray(first.payload.attachments)) {
      var payload = Object.assign({}, first.payload, {
        attachments: first.payload.attachments.map(function (item) {
          if (!item || typeof item !== "object" || item.data === undefined) return item;
          return Object.assign({}, item, { data: NativeBridge.encodeData(item.data) });
        })
      });
      return [Object.assign({}, first, { payload: payload })].concat(args.slice(1));
    }
    if (channel === "stickers-save-image" && first.image && typeof first.image === "object" &&
        first.image.data !== undefined) {
      var image = Object.assign({}, first.image, { data: NativeBridge.encodeData(first.image.data) });
      return [Object.assign({}, first, { image: image })].concat(args.slice(1));
    }
    return args;
  },

  decodeAnswer: function (channel, answer) {
    if (NativeBridge.BYTE_ANSWERS.indexOf(channel) < 0) return answer;
    if (!answer || typeof answer !== "object" || typeof answer.data !== "string") return answer;
    return Object.assign({}, answer, { data: NativeBridge.base64ToBytes(answer.data) });
  },

  // A protection state the start-up can go on with: a known mode and no error (absent, null or empty).
  usableProtection: function (answer) {
    return Boolean(answer) && typeof answer === "object" && (answer.mode === "basic" || answer.mode === "keychain") &&
      (answer.error === undefined || answer.error === null || answer.error === "");
  },

  megabytes: function (bytes) {
    return (Number(bytes) / NativeBridge.MEGABYTE).toFixed(1);
  },

  // The detail line of a download: sizes in MB with one decimal, the percent rounded down.
  downloadDetail: function (received, total) {
    if (Number(total) > 0) {
      var percent = Math.floor((Number(received) / Number(total)) * 100);
      return NativeBridge.megabytes(received) + " / " + NativeBridge.megabytes(total) + " MB · " + percent + "%";
    }
    return "已收到 " + NativeBridge.megabytes(received) + " MB";
  },

  importSummary: function (answer) {
    var result = answer && typeof answer === "object" ? answer : {};
    var imported = Array.isArray(result.imported) ? result.imported.length : 0;
    var skipped = Number(result.skipped) || 0;
    var errors = Array.isArray(result.errors) ? result.errors.length : 0;
    return "已导入 " + imported + " 个房间，跳过 " + skipped + " 个；" + errors + " 个需要检查。原记录已保留。";
  },

  // Whether a press on `target` starts a window drag.
  startsDrag: function (target) {
    if (!target || typeof target.closest !== "function") return false;
    if (target.localName === "span" && target.closest("#windowDragRegion")) return true;
    if (!target.closest(NativeBridge.DRAG_SURFACES)) return false;
    if (target.isContentEditable) return false;
    return !target.closest(NativeBridge.DRAG_EXCLUDED);
  }
};

// Everything that needs the page and the shell: run once, from the guarded call at the end.
function startNativeBridge() {
  var shell = window.morvelShell;
  var text = NativeBridge.text;
  var releaseReady;
  var ready = new Promise(function (resolve) {
    releaseReady = resolve;
  });
  window.__nativeReady = ready;
  var registry = new Map(); // channel -> Set of handler(null, ...)
  var sessionId = null;

  function command(name, args) {
    return shell.core.invoke(name, args === undefined ? {} : args).catch(function (error) {
      throw new Error(NativeBridge.errorText(error));
    });
  }

  // A `legacy` channel call; it waits for the release unless `atOnce`.
  function channelCall(channel, args, atOnce) {
    var send = function () {
      return command("legacy", { channel: channel, args: NativeBridge.encodeArguments(channel, args) })
        .then(function (answer) {
          return NativeBridge.decodeAnswer(channel, answer);
        });
    };
    return atOnce ? send() : ready.then(send);
  }

  // The appearance the user chose (white, light, dark or system) names the theme of the system's prompts.
  function currentTheme() {
    var root = document.documentElement;
    return root.getAttribute("data-appearance") || root.getAttribute("data-theme") || "system";
  }

  function lockState() {
    return command("privacy_lock_state").then(
      function (answer) {
        return answer && typeof answer === "object" ? answer : { locked: true };
      },
      function () {
        // A lock question that fails counts as locked: the page never shows content because it failed.
        return { locked: true };
      });
  }

  // --- the registry ---
  function dispatch(channel, args) {
    var handlers = registry.get(channel);
    if (!handlers) return;
    Array.from(handlers).forEach(function (handler) {
      try {
        handler.apply(null, [null].concat(args));
      } catch (error) {
        setTimeout(function () {
          throw error;
        }, 0);
      }
    });
  }

  function register(channel, handler) {
    if (!registry.has(channel)) registry.set(channel, new Set());
    registry.get(channel).add(handler);
    return function () {
      var handlers = registry.get(channel);
      if (handlers) handlers.delete(handler);
    };
  }

  function requireCallback(callback) {
    if (typeof callback !== "function") throw new TypeError(text.expectedCallback);
  }

  shell.event.listen("native-event", function (event) {
    var payload = event && event.payload;
    if (!payload || typeof payload.channel !== "string") return;
    var envelope = payload.envelope;
    if (payload.channel === "saved-room-open") {
      var open = envelope && typeof envelope === "object" ? envelope : {};
      dispatch("saved-room-open", [open.id, open.messageId, open.activationId]);
    } else {
      dispatch(payload.channel, [envelope]);
    }
  });
  shell.event.listen("policy-changed", function (event) {
    dispatch("safety-state", [
      { textOnly: false, images: true, stickers: true, contentChecking: false, control: event ? event.payload : null }
    ]);
  });

  // --- API builders ---
  function plain(channel) {
    return function () {
      return channelCall(channel, Array.prototype.slice.call(arguments));
    };
  }

  // A session-scoped call: one argument object (built from the call's arguments) plus the session token.
  function scoped(channel, build) {
    return function () {
      var argument = build ? build.apply(null, arguments) : {};
      argument.sessionId = sessionId;
      return channelCall(channel, [argument]);
    };
  }

  // The argument builder of a call whose one argument is sent as the field `name`.
  function field(name) {
    return function (value) {
      var argument = {};
      argument[name] = value;
      return argument;
    };
  }

  function globalListener(channel) {
    return function (callback) {
      return register(channel, function (ignored, envelope) {
        callback(envelope);
      });
    };
  }

  function session(channel) {
    return function (callback) {
      requireCallback(callback);
      return register(channel, function (ignored, envelope) {
        if (sessionId === null || !envelope || envelope.sessionId !== sessionId) return;
        callback(envelope.payload);
      });
    };
  }

  function updateRequest(channel) {
    return function (request) {
      var given = request || {};
      return channelCall(channel, [{ version: given.version, revision: given.revision }]);
    };
  }

  function startRoom(config) {
    var given = config || {};
    if (given.mode !== undefined && NativeBridge.MODES.indexOf(given.mode) < 0) {
      return Promise.reject(new Error(text.unsupportedMode));
    }
    var token = crypto.randomUUID();
    sessionId = token;
    var argument = {
      roomCode: given.roomCode,
      alias: given.alias,
      avatarIndex: given.avatarIndex,
      avatarImage: given.avatarImage,
      roomName: given.roomName,
      mode: given.mode,
      sessionId: token
    };
    return channelCall("room-start", [argument]).then(
      function (answer) {
        if (sessionId !== token) throw new Error(text.sessionEnded);
        return answer;
      },
      function (error) {
        if (sessionId === token) sessionId = null;
        throw new Error(NativeBridge.cleanMessage(error, text.joinFailed));
      })
      .catch(function (error) {
        if (sessionId === token) sessionId = null;
        throw error;
      });
  }

  function stopRoom() {
    var old = sessionId;
    sessionId = null;
    return channelCall("room-stop", [{ sessionId: old }]);
  }

  function leaveRoom() {
    var sent = sessionId;
    return channelCall("room-leave", [{ sessionId: sent }]).then(function (answer) {
      if (sessionId === sent) sessionId = null;
      return answer;
    });
  }

  var sendMessage = function (payload) {
    return scoped("room-send", function () {
      return { payload: payload };
    })().catch(function (error) {
      throw new Error(NativeBridge.cleanMessage(error, text.sendFailed));
    });
  };

  // --- the side panel's native motion ---
  function reducedMotion() {
    return typeof window.matchMedia === "function" && window.matchMedia(NativeBridge.REDUCED_MOTION).matches;
  }

  // One native motion of the window between `from` and `to`: each value is written as a progress step only
  // when the preparation answered a width change; onFrame(value, window width, delta, base) follows it.
  function sidePanelMotion(delta, base, from, to, restoring, onFrame) {
    var report = typeof onFrame === "function" ? onFrame : function () {};
    return MorvelPanelMotion.animate({
      from: from,
      to: to,
      reduced: reducedMotion(),
      write: function (value) {
        if (typeof delta !== "number") return Promise.resolve();
        return command("set_side_panel_progress", { progress: value, restoring: restoring });
      },
      onFrame: function (value) {
        report(value, window.innerWidth, delta, base);
      }
    });
  }

  // Widens the window by up to `extra` points for the side panel; resolves to the width change.
  async function expandForSidePanel(extra, onFrame) {
    var base = window.innerWidth;
    var delta = await command("prepare_side_panel", { extra: extra });
    await sidePanelMotion(delta, base, 0, 1, false, onFrame);
    return delta;
  }

  // Gives back the width the side panel took; resolves to the width change.
  async function restoreAfterSidePanel(onFrame) {
    var delta = await command("prepare_side_panel_restore");
    var base = typeof delta === "number" ? window.innerWidth - delta : window.innerWidth;
    await sidePanelMotion(delta, base, 1, 0, true, onFrame);
    return delta;
  }

  var lastActivation = null;

  function onOpenSavedRoom(callback) {
    requireCallback(callback);
    var registered = true;
    var liveArrived = false;
    var deliver = function (id, messageId, activationId) {
      ready.then(function () {
        if (!registered || typeof id !== "string") return;
        if (activationId !== undefined && activationId !== null && activationId === lastActivation) return;
        lastActivation = activationId;
        callback(id, typeof messageId === "string" ? messageId : null);
      });
    };
    var remove = register("saved-room-open", function (ignored, id, messageId, activationId) {
      liveArrived = true;
      deliver(id, messageId, activationId);
    });
    channelCall("notification-pending", []).then(function (pending) {
      if (liveArrived || !pending || typeof pending !== "object") return;
      deliver(pending.id, pending.messageId, pending.activationId);
    }, function () {});
    return function () {
      registered = false;
      remove();
    };
  }

  function onPrivacyLockState(callback) {
    return register("privacy-lock-state", function () {
      ready.then(lockState).then(callback);
    });
  }

  var api = {
    recoverNetwork: plain("network-recover"),
    retrySavedRoomUnlock: plain("saved-room-unlock-retry"),
    getLocalProtection: plain("protection-state"),
    setLocalProtection: plain("protection-select"),
    getOnboardingState: plain("onboarding-state"),
    completeOnboarding: plain("onboarding-complete"),
    getLocalAIState: plain("local-ai-state"),
    retryLocalAI: plain("local-ai-retry"),
    pauseLocalAI: plain("local-ai-pause"),
    openLocalAISource: plain("local-ai-source"),
    getLocalAILicense: plain("local-ai-license"),
    getWakeState: plain("wake-state"),
    setWakeEnabled: plain("wake-set"),
    getDesktopNotificationStatus: plain("desktop-notification-status"),
    setDesktopNotificationEnabled: plain("desktop-notification-set"),
    testDesktopNotification: plain("desktop-notification-test"),
    getSoundState: plain("sound-state"),
    setSoundEnabled: plain("sound-set"),
    testSound: plain("sound-test"),
    openDiagnostics: plain("diagnostics-open"),
    copyRoomDiagnostics: plain("room-diagnostics-copy"),
    getSafetyState: plain("safety-state"),
    refreshSafetyState: plain("safety-refresh"),
    getSystemIdleTime: plain("get-system-idle-time"),
    getWindowActive: plain("get-window-active"),
    getPrivacyState: plain("privacy-state"),
    setCaptureMode: plain("capture-mode-set"),
    captureScreen: plain("capture-screen"),
    showEmojiPanel: plain("show-emoji-panel"),
    isWindowPointerPressed: function () {
      return command("window_pointer_pressed");
    },
    expandForSidePanel: expandForSidePanel,
    restoreAfterSidePanel: restoreAfterSidePanel,

    getUpdateState: plain("update-state"),
    getUpdateTransfer: plain("update-transfer-state"),
    checkUpdates: plain("update-check"),
    downloadUpdate: updateRequest("update-download"),
    installUpdate: updateRequest("update-install"),
    openUpdateFile: updateRequest("update-open-file"),
    resumeUpdateDownload: function () {
      return command("background_update");
    },

    getPrivacyLockState: function () {
      return ready.then(lockState);
    },
    lockApplication: function () {
      return command("lock_application");
    },
    unlockApplication: function () {
      return command("unlock_application", { theme: currentTheme() });
    },

    getSavedRooms: plain("saved-rooms"),
    getLastRoomId: plain("saved-room-last"),
    getUnreadState: plain("unread-state"),
    getSavedRoomCode: plain("saved-room-code"),
    deleteSavedRoom: plain("saved-room-delete"),
    getPendingInvitation: plain("invitation-pending"),
    decodeInvitation: plain("invitation-decode"),
    createInvitation: plain("invitation-create"),
    createInvitationQR: plain("invitation-qr"),
    getRoomCardCatalog: plain("room-card-catalog"),
    createRoomCard: plain("room-card-create"),
    decodeRoomCard: plain("room-card-decode"),
    copyRoomCard: plain("room-card-copy"),
    saveRoomCard: plain("room-card-save"),
    getRoomModes: plain("room-modes"),
    discardCreatedRoom: plain("room-discard-code"),
    generateRoomCode: function (mode, options) {
      var given = options || {};
      return channelCall("room-generate-code", [
        { mode: mode === undefined || mode === null ? "lan" : mode, relayUrl: given.relayUrl, retention: given.retention }
      ]);
    },

    getRoomState: scoped("room-state"),
    retryDiscovery: scoped("room-retry-discovery"),
    getProfiles: scoped("room-profiles"),
    getNotificationStatus: scoped("room-notification-status"),
    updateProfile: scoped("room-update-profile", function (alias, avatarImage) {
      return { alias: alias, avatarImage: avatarImage };
    }),
    setRoomAvatar: scoped("room-avatar-set", field("image")),
    renameRoom: scoped("room-rename", field("name")),
    unlockSession: scoped("room-unlock", function () {
      return { theme: currentTheme() };
    }),
    setConcealed: scoped("room-set-concealed", field("concealed")),
    getTextDisplay: scoped("text-display-get"),
    setTextDisplay: scoped("text-display-set", field("value")),
    getHistory: scoped("room-history"),
    getHistoryPage: scoped("room-history-page", function (page) {
      var given = page || {};
      var or = function (value, fallback) {
        return value === undefined || value === null ? fallback : value;
      };
      return { before: or(given.before, null), limit: or(given.limit, 24), around: or(given.around, null) };
    }),
    getHistoryMedia: scoped("room-history-media", function (messageId, index) {
      return { messageId: messageId, index: index };
    }),
    checkDraft: scoped("room-check-draft", field("text")),
    sendMessage: sendMessage,
    retryMessage: scoped("room-retry-send", field("messageId")),
    markRead: scoped("room-mark-read", field("messageId")),
    ackDestroy: scoped("room-ack-destroy", field("messageId")),
    withdrawMessage: scoped("room-withdraw", field("messageId")),
    markRoomRead: scoped("room-mark-all-read"),
    getTransparency: scoped("room-transparency"),
    getIdentity: scoped("room-identity"),
    verifyLocalConnection: scoped("room-verify-local"),
    confirmIdentity: scoped("room-identity-confirm", function (peerId, fingerprint) {
      return { peerId: peerId, fingerprint: fingerprint };
    }),

    searchEmoji: scoped("emoji-search", function (query, page) {
      return { query: query, page: page === undefined ? 1 : page };
    }),
    emojiPreview: scoped("emoji-preview", field("id")),
    emojiImage: scoped("emoji-image", field("id")),
    emojiFavorites: scoped("emoji-favorites"),
    favoriteEmoji: scoped("emoji-favorite", function (item, favorite) {
      return { item: item, favorite: favorite === undefined ? true : favorite };
    }),
    systemEmoji: scoped("emoji-system"),
    listStickers: scoped("stickers-list", function (query, tab) {
      return { query: query === undefined ? "" : query, tab: tab === undefined ? "all" : tab };
    }),
    importStickers: scoped("stickers-import"),
    updateSticker: scoped("stickers-update", function (id, change) {
      return Object.assign({}, change || {}, { id: id });
    }),
    deleteSticker: scoped("stickers-delete", field("id")),
    sendSticker: scoped("room-send-sticker", field("id")),
    saveImageSticker: scoped("stickers-save-image", field("image")),
    saveSticker: scoped("stickers-save", field("sticker")),

    startRoom: startRoom,
    stopRoom: stopRoom,
    leaveRoom: leaveRoom,

    onLocalAIState: globalListener("local-ai-state"),
    onSoundState: globalListener("sound-state"),
    onUpdateState: globalListener("update-state"),
    onUpdateTransfer: globalListener("update-transfer-state"),
    onSafetyState: globalListener("safety-state"),
    onUnreadState: function (callback) {
      requireCallback(callback);
      return globalListener("unread-state")(callback);
    },
    onSavedRoomsChanged: function (callback) {
      requireCallback(callback);
      return register("saved-rooms-changed", function () {
        callback();
      });
    },
    onNotificationMessage: function (callback) {
      requireCallback(callback);
      return register("notification-message", function (ignored, messageId) {
        if (typeof messageId === "string") callback(messageId);
      });
    },
    onInvitation: globalListener("invitation-open"),
    onPrivacyLockState: onPrivacyLockState,
    onOpenSavedRoom: onOpenSavedRoom,

    onRoomState: session("room-state"),
    onProfiles: session("room-profiles"),
    onMessage: session("room-message"),
    onMessageWithdrawn: session("room-message-withdrawn"),
    onReceipt: session("room-receipt"),
    onDestroyOffer: session("room-destroy-offer"),
    onMessageExpired: session("room-message-expired"),
    onDestroyStatus: session("room-destroy-status"),
    onExpired: session("room-expired"),
    onRoomDisabled: session("room-disabled"),
    onTransparency: session("room-transparency"),
    onSendProgress: session("room-send-progress"),
    onStorageWarning: session("storage-warning"),
    onRoomError: session("room-error"),
    onWindowActive: session("window-active"),
    onConceal: session("room-conceal"),
    onWindowInteraction: session("window-interaction"),
    onWindowLayoutChanged: session("window-layout-changed"),
    onNotificationStatus: session("notification-status")
  };


  Object.defineProperty(window, "haldmereNative", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: true
  });

  // --- window drags ---
  document.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || !NativeBridge.startsDrag(event.target)) return;
    event.preventDefault();
    channelCall("window-drag-start", [], true).catch(function () {});
  });

  // --- the import of older records ---
  function wireLegacyImport() {
    var button = document.getElementById("legacyImport");
    if (!button) return;
    button.addEventListener("click", function () {
      var result = document.getElementById("legacyImportResult");
      var say = function (line) {
        if (result) result.textContent = line;
      };
      button.disabled = true;
      say(text.importing);
      channelCall("legacy-import", [])
        .then(function (answer) {
          say(NativeBridge.importSummary(answer));
        }, function (error) {
          say(NativeBridge.errorText(error));
        })
        .then(function () {
          button.disabled = false;
        });
    });
  }

  function parsed() {
    if (document.readyState !== "loading") return Promise.resolve();
    return new Promise(function (resolve) {
      document.addEventListener("DOMContentLoaded", function () {
        resolve();
      }, { once: true });
    });
  }
  parsed().then(wireLegacyImport);

  // --- the start-up sequence ---
  function buildScreen() {
    var root = document.createElement("section");
    root.id = "native-startup";
    root.className = "nativeStartup";
    var make = function (tag, className, content) {
      var element = document.createElement(tag);
      if (className) element.className = className;
      if (content !== undefined) element.textContent = content;
      root.appendChild(element);
      return element;
    };
    var logo = make("img", "startupLogo");
    logo.src = "assets/product-logo.svg";
    logo.alt = text.productName;
    var screen = { root: root, logo: logo };
    screen.title = make("h1", "startupHeading", text.productName);
    screen.message = make("p", "startupMessage", text.checking);
    screen.message.setAttribute("role", "status");
    screen.changeLog = make("section", "startupChangeLog");
    screen.changeLog.id = "startupChangeLog";
    screen.changeLog.setAttribute("aria-label", "版本更新日志");
    screen.changeLog.hidden = true;
    var heading = document.createElement("h2");
    heading.textContent = "版本更新日志";
    screen.notes = document.createElement("div");
    screen.notes.id = "startupReleaseNotes";
    screen.notes.className = "startupReleaseNotes";
    screen.notes.tabIndex = 0;
    screen.changeLog.append(heading, screen.notes);
    screen.progress = make("progress", "startupProgress");
    screen.progress.max = 100;
    screen.progress.setAttribute("aria-label", "正在检查更新");
    screen.detail = make("small", "startupDetail", "");
    screen.button = make("button", "startupButton", text.quickUse);
    screen.button.type = "button";
    screen.button.hidden = true;
    screen.hint = make("small", "startupContinueHint", "先进入使用，后台继续下载。");
    screen.hint.id = "startupContinueHint";
    screen.hint.hidden = true;
    screen.later = make("button", "startupEnterLater", "稍后更新，先进入");
    screen.later.id = "startupEnterLater";
    screen.later.type = "button";
    screen.later.hidden = true;
    screen.onButton = null;
    screen.onLater = null;
    screen.button.addEventListener("click", function () {
      if (screen.onButton) screen.onButton();
    });
    screen.later.addEventListener("click", function () {
      if (screen.onLater) screen.onLater();
    });
    return screen;
  }

  function show(screen, title, message, detail) {
    if (title !== undefined) screen.title.textContent = title;
    if (message !== undefined) screen.message.textContent = message;
    if (detail !== undefined) screen.detail.textContent = detail;
  }

  function indeterminate(progress) {
    progress.removeAttribute("value");
  }

  // Shows the main button with `label` and resolves on its next click (which hides it).
  function waitForButton(screen, label) {
    screen.button.textContent = label;
    screen.button.disabled = false;
    screen.button.hidden = false;
    return new Promise(function (resolve) {
      screen.onButton = function () {
        screen.onButton = null;
        screen.button.hidden = true;
        resolve();
      };
    });
  }

  function makeInert(screen) {
    var restored = [];
    Array.from(document.body.children).forEach(function (child) {
      if (child === screen.root || ["script", "style", "link"].indexOf(child.localName) >= 0) return;
      restored.push([child, child.inert]);
      child.inert = true;
    });
    return function () {
      restored.forEach(function (entry) {
        entry[0].inert = entry[1];
      });
    };
  }

  async function privacyGate(screen) {
    var failure = "";
    var wasLocked = false;
    while ((await lockState()).locked === true) {
      wasLocked = true;
      show(screen, text.lockTitle, text.lockMessage, failure);
      await waitForButton(screen, text.unlock);
      screen.button.hidden = false;
      screen.button.disabled = true;
      try {
        await command("unlock_application", { theme: currentTheme() });
      } catch (error) {
        failure = NativeBridge.errorText(error);
      }
      screen.button.disabled = false;
      screen.button.hidden = true;
    }
    if (wasLocked) screen.detail.textContent = "";
  }

  async function readProtection(screen) {
    for (;;) {
      var failure;
      try {
        var answer = await channelCall("protection-state", [], true);
        if (NativeBridge.usableProtection(answer)) return answer;
        failure = answer && typeof answer === "object" && answer.error ? String(answer.error) : "";
      } catch (error) {
        failure = NativeBridge.errorText(error);
      }
      show(screen, text.protectionUnreadable, text.protectionUnreadableMessage, failure || text.protectionUnreadable);
      await waitForButton(screen, text.retry);
      screen.detail.textContent = "";
    }
  }

  async function runStartup() {
    await parsed();
    var screen = buildScreen();
    document.body.appendChild(screen.root);
    var restoreInert = makeInert(screen);
    var offer = { choosing: false, transferReady: false, version: null, installing: false };

    var transferListener = shell.event.listen("native-event", function (event) {
      var payload = event && event.payload;
      if (!offer.choosing || !payload || payload.channel !== "update-transfer-state") return;
      var state = payload.envelope;
      if (!state || typeof state !== "object" || state.version !== offer.version) return;
      var failed = state.error !== undefined && state.error !== null && state.error !== "";
      if (state.stage === "ready" && !failed) {
        offer.transferReady = true;
        screen.hint.hidden = true;
        screen.title.textContent = text.readyTitle;
        screen.button.textContent = text.openNow;
        screen.detail.textContent = text.readyDetail;
        screen.progress.value = 100;
      } else if (state.stage === "verifying") {
        offer.transferReady = false;
        screen.detail.textContent = text.verifying;
      }
    });
    var progressListener = shell.event.listen("update-progress", function (event) {
      var progress = event && event.payload;
      if (!(offer.choosing || offer.installing) || !progress || typeof progress !== "object") return;
      if (progress.phase === "downloading") {
        if (offer.transferReady) return;
        if (Number(progress.total) > 0) {
          screen.progress.value = (Number(progress.received) / Number(progress.total)) * 100;
        } else {
          indeterminate(screen.progress);
        }
        screen.detail.textContent = NativeBridge.downloadDetail(progress.received, progress.total);
      } else {
        screen.button.hidden = true;
        screen.hint.hidden = true;
        indeterminate(screen.progress);
        screen.detail.textContent = progress.phase === "restarting" ? text.restarting : text.placing;
      }
    });
    var removeListeners = function () {
      [transferListener, progressListener].forEach(function (listening) {
        listening.then(function (remove) {
          return remove();
        }).catch(function () {});
      });
    };

    // 1. The update check: a staged update installs first, an offer waits for the user.
    var check = null;
    try {
      check = await command("startup_check_update");
    } catch (error) {
      screen.detail.textContent = text.checkFailed;
    }
    if (check && check.available === true && check.preparedOnPreviousLaunch) {
      show(screen, text.installingTitle, text.installingMessage);
      screen.progress.hidden = false;
      offer.installing = true;
      try {
        await command("install_update");
        // The program replaces and reopens itself: this page is never released.
        removeListeners();
        return;
      } catch (error) {
        offer.installing = false;
        screen.detail.textContent = NativeBridge.errorText(error);
      }
    } else if (check && check.available === true) {
      var installed = await offerUpdate(screen, check, offer);
      if (installed) {
        removeListeners();
        return;
      }
    }
    screen.progress.hidden = true;
    screen.button.hidden = true;
    screen.hint.hidden = true;

    // 2. The privacy lock, 3. the protection mode.
    await privacyGate(screen);
    var protection = await readProtection(screen);
    if (protection.mode === "keychain") {
      show(screen, text.keychainTitle, text.keychainMessage, text.keychainDetail);
      await waitForButton(screen, text.keychainButton);
      screen.detail.textContent = "";
    }

    // 4. Opening the records, until it succeeds; never released as an empty store after a failed read.
    for (;;) {
      await privacyGate(screen);
      show(screen, text.productName, text.opening);
      var opened = command("boot").then(function () {
        return null;
      }, function (error) {
        return NativeBridge.errorText(error);
      });
      var panel = protection.mode === "keychain" && typeof window.morvelStartupProtection === "function"
        ? window.morvelStartupProtection(screen.root, opened, function (channel) {
          return channelCall(channel, Array.prototype.slice.call(arguments, 1),
            channel === "protection-state" || channel === "protection-select");
        })
        : null;
      var outcome = await opened;
      if (panel) await panel.finish();
      if (outcome === null) break;
      show(screen, text.openFailedTitle, text.openFailedMessage, outcome);
      await waitForButton(screen, text.retryOpen);
      screen.detail.textContent = "";
    }

    // 5. The use status, then the release.
    screen.message.textContent = text.confirmingUse;
    try {
      await command("control_status");
    } catch (error) {
      // The status itself reaches the interface later through its own events.
    }
    removeListeners();
    screen.root.remove();
    restoreInert();
    releaseReady();
  }

  // Shows an offered update until the user enters; true when the update was installed (no release then).
  function offerUpdate(screen, check, offer) {
    var release = check.release && typeof check.release === "object" ? check.release : {};
    offer.version = release.version ? release.version : check.version;
    offer.choosing = true;
    screen.title.textContent = text.offerTitle;
    screen.message.hidden = true;
    screen.changeLog.hidden = false;
    screen.notes.textContent = typeof release.notes === "string" && release.notes !== "" ? release.notes : text.defaultNotes;
    screen.detail.textContent = release.version ? text.newVersion + release.version : "";
    screen.progress.hidden = false;
    window.__startupBackgroundVersion = offer.version;
    command("background_update").catch(function () {
      screen.detail.textContent = text.downloadNotStarted;
    });
    screen.button.textContent = text.quickUse;
    screen.button.hidden = false;
    screen.hint.hidden = false;
    return new Promise(function (resolve) {
      var enter = function () {
        offer.choosing = false;
        screen.onButton = null;
        screen.onLater = null;
        screen.hint.hidden = true;
        screen.later.hidden = true;
        screen.button.hidden = true;
        screen.changeLog.hidden = true;
        screen.message.hidden = false;
        resolve(false);
      };
      screen.onLater = enter;
      screen.onButton = function () {
        if (!offer.transferReady) {
          enter();
          return;
        }
        if (offer.installing) return;
        offer.installing = true;
        screen.button.disabled = true;
        command("install_update").then(function () {
          resolve(true);
        }, function (error) {
          offer.installing = false;
          screen.button.disabled = false;
          screen.button.hidden = false;
          screen.button.textContent = text.openNow;
          screen.detail.textContent = NativeBridge.errorText(error);
          screen.later.hidden = false;
        });
      };
    });
  }

  runStartup();
}

if (typeof document !== "undefined" && typeof window.morvelShell === "object" && window.morvelShell !== null) {
  startNativeBridge();
}
