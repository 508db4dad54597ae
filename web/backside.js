"use strict";
// The maker letter and the feedback sheet behind the corner of the window: the letter of the two makers, the
// form that writes to them, the inbox of the user's letters with the team's replies, the unread badge and the
// reply notice. The letters and their credentials stay native; the page holds only the letter views the
// feedback commands answer. One global, window.morvelBackside.
(function () {
  // Loaded without a document (the rules' checks), the script only defines nothing.
  if (typeof document === "undefined") return;
  var NO_SHELL = "请在 Ro Kalmet 客户端中寄信和查看回复。";
  var FALLBACK_ERROR = "暂时无法完成，请检查网络后重试。";
  var ERROR_LIMIT = 220;
  var TEXT_LIMIT = 800;
  var CONTACT_LIMIT = 200;
  var ENVELOPE_MS = 680;
  var ENVELOPE_REDUCED_MS = 20;
  var SELECT_MS = 360;
  var READ_MS = 180;
  var READ_INSET = 16;
  var GREETING_MS = 760;
  var POSE_MS = 150;
  var TUG_MS = 360;

  var CORNER_LABEL = "关于作者与意见反馈";
  var CORNER_LABEL_OPEN = "合上信笺，返回聊天";
  var CORNER_TIP = "关于作者 · 写信反馈";
  var CORNER_TIP_OPEN = "合上信笺 · 返回聊天";
  var KIND_NAMES = { idea: "一个想法", bug: "遇到问题", other: "想说的话" };
  var PLACEHOLDERS = {
    idea: "如果下一版只能改一件事，\n你希望是什么？",
    bug: "发生了什么？\n告诉我们，你当时正在做什么。",
    other: "有什么想对做它的人说？\n我们把这一页留给你。"
  };
  var T = {
    empty: "先写下一点内容，再寄出吧。",
    sending: "正在寄出…",
    noTicket: "没有收到来信凭证，请重试。",
    pendingSubmit: "尚未寄出，可重试。内容和来信凭证已保留在这台 Mac。",
    sentError: "信已寄出，暂未获取最新回信。",
    sent: "信已寄出。之后可在「我的来信」里检查回信。",
    sentEarlier: "上一封信已寄出，可在「我的来信」里查看。",
    pendingState: "尚未寄出，可重试",
    replied: "收到回复",
    sentState: "已寄出",
    pendingSelected: "尚未寄出，可重试。",
    checking: "正在检查…",
    noLetter: "暂时无法读取这封来信。",
    pendingRefresh: "尚未寄出，可稍后重试。",
    checked: "已检查回信。",
    followupEmpty: "请先写下要补充的内容。",
    followupSending: "正在寄出补充…",
    noFollowup: "未收到补充来信凭证，请重试。",
    followupPending: "补充尚未寄出，可在这封来信里重试。内容已保留。",
    followupSentError: "补充已寄出，暂未获取最新回信。",
    followupSent: "补充已寄出。",
    emptyList: "这里还没有来信。寄出的信与回复会保留在这里。",
    letter: "来信",
    team: "Ro Kalmet 团队",
    me: "我",
    newReplies: " 条新回复",
    unreadLabel: " 条未读团队回信",
    badgeLabelTail: " 条未读团队回信，打开我的来信",
    noticeHead: "Ro Kalmet 团队回复了你关于「",
    noticeTail: "」的反馈。",
    noticeAnnounce: "📮 你的反馈有新回复，点击查看回信。",
    opening: "正在拆信",
    opened: "信已展开",
    retry: "重试寄出",
    refresh: "检查回信"
  };

  // The cord's control points per pose, in the corner's 126 x 102 box.
  var POSES = {
    rest: [18, 54, 27, 74, 37, 96, 65, 100],
    wave: [18, 54, 27, 74, 37, 96, 65, 100],
    turn: [18, 54, 32, 55, 46, 63, 60, 70],
    pull: [18, 54, 34, 54, 50, 59, 66, 64],
    taut: [19, 53.3, 36, 54, 52, 58, 68, 63],
    strain: [18.5, 53.7, 35, 54, 51, 59, 67, 63.6]
  };
  var TUG_STOPS = [[0, "pull"], [0.3, "taut"], [0.48, "strain"], [0.66, "taut"], [1, "pull"]];
  // The full play: [at ms, act, pose].
  var PLAY = [
    [0, "wave", "wave"], [760, "turn", "turn"], [1260, "grip", "pull"],
    [1760, "tug", null], [2120, "recover", "turn"],
    [2420, "tug", null], [2780, "recover", "turn"],
    [3080, "tug", null], [3440, "recover", "turn"],
    [3980, "release", "rest"], [4600, "idle", "rest"]
  ];

  function ease(p) {
    return p * p * (3 - 2 * p);
  }
  function round3(v) {
    return Math.round(v * 1000) / 1000;
  }
  function mix(a, b, p) {
    return a.map(function (v, i) {
      return v + (b[i] - v) * p;
    });
  }

  // ---- elements ----
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (key) {
      var value = attrs[key];
      if (value === null || value === undefined || value === false) return;
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else node.setAttribute(key, value === true ? "" : String(value));
    });
    (children || []).forEach(function (child) {
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
    return node;
  }
  var SVG_NS = "http://www.w3.org/2000/svg";
  function svg(tag, attrs, children) {
    var node = document.createElementNS(SVG_NS, tag);
    Object.keys(attrs || {}).forEach(function (key) {
      node.setAttribute(key, String(attrs[key]));
    });
    (children || []).forEach(function (child) {
      node.appendChild(child);
    });
    return node;
  }
  // The seal: a wax mark drawn in a 30 x 30 box, shown 48 x 48 (smaller as the return button's crest).
  function seal(className) {
    return el("img", { className: className, src: "assets/backside-foil-logo.svg", width: 48, height: 48, alt: "",
      draggable: "false" });
  }
  function arrow(text) {
    return el("span", { className: "bsArrow", "aria-hidden": "true", text: text });
  }

  var sheet = el("section", {
    id: "backsideSheet", className: "backsideSheet", role: "dialog", "aria-modal": "true",
    "aria-label": "Ro Kalmet 的信笺", "data-open": "false", "data-envelope": "sealed", "data-view": "letter",
    "aria-hidden": "true"
  });
  sheet.inert = true;
  var header = el("div", { className: "bsHeader", "aria-hidden": "true" });
  var openEnvelopeButton = el("button", { id: "bsOpenEnvelope", type: "button", className: "bsOpenEnvelope" },
    ["查看这封信", arrow("↗")]);
  var stage = el("div", { className: "bsStage", role: "group", "aria-label": "Ro Kalmet 抱着一封给你的信" }, [
    el("div", { className: "bsCompanionFigure" }, [
      el("img", { className: "bsCompanionHolding", src: "assets/backside-companion-holding.webp", width: 760,
        height: 847, alt: "", draggable: "false" }),
      seal("bsStageSeal")
    ]),
    openEnvelopeButton
  ]);
  var paperCount = el("span", { className: "bsPaperCount", hidden: true });
  var replyButton = el("button", { id: "bsReplyToTeam", type: "button", className: "bsLetterAction" },
    [arrow("↩"), "回信给我们"]);
  var inboxButton = el("button", { id: "bsLetterInbox", type: "button", className: "bsLetterAction" },
    ["我的来信", paperCount]);
  var resealButton = el("button", { id: "bsReseal", type: "button", className: "bsLetterAction" }, ["收好信纸"]);
  var makerLetter = el("article", { className: "bsLetter", "aria-label": "Orin 和 Mika 写给你的信" }, [
    seal("bsLetterSeal"),
    el("h2", { className: "bsTitle" }, [
      el("span", { className: "bsTitleLine bsTitleFirst", text: "写给你的" }),
      el("span", { className: "bsTitleLine bsTitleSecond", text: "一封感谢信" })
    ]),
    el("p", { className: "bsGreeting", text: "致正在使用 Ro Kalmet 的你：" }),
    el("p", {}, ["你好，是 ", el("strong", { text: "Orin" }), " 和 ", el("strong", { text: "Mika" }),
      "。我们一起做了 Ro Kalmet，Orin 负责产品与开发，Mika 负责设计与交互。谢谢你在这里，留下自己的对话，也愿意把真实的使用感受告诉我们。"]),
    el("p", { text: "遇到问题，或有一个新想法，请写信告诉我们。我们的回信，也会留在这里。" }),
    el("p", { className: "bsSignature", text: "Orin · Mika" }),
    el("div", { className: "bsLetterActions" }, [replyButton, inboxButton, resealButton])
  ]);

  var returnButton = el("button", { id: "bsReturnLetter", type: "button", className: "bsReturn" },
    [seal("bsCrest"), "返回来信"]);
  var writeTab = el("button", { id: "bsWriteTab", type: "button", role: "tab", "aria-selected": "false",
    "aria-controls": "bsWrite", text: "写封信" });
  var inboxTab = el("button", { id: "bsInboxTab", type: "button", role: "tab", "aria-selected": "false",
    "aria-controls": "bsInbox", text: "我的来信", tabindex: "-1" });
  var tabList = el("div", { className: "bsTabs", role: "tablist", "aria-label": "来信" }, [writeTab, inboxTab]);
  var kindButtons = Object.keys(KIND_NAMES).map(function (kind) {
    return el("button", { type: "button", className: "bsKind", "data-kind": kind,
      "aria-pressed": kind === "idea" ? "true" : "false", text: KIND_NAMES[kind] });
  });
  var content = el("textarea", { id: "bsContent", maxlength: TEXT_LIMIT, "aria-label": "反馈内容",
    placeholder: "想对我们说些什么？", rows: 7 });
  var count = el("span", { id: "bsCount", className: "bsCount", text: "0 / 800" });
  var contact = el("input", { id: "bsContact", type: "text", maxlength: CONTACT_LIMIT, autocomplete: "off",
    "aria-label": "联系方式，选填", placeholder: "邮箱或你方便联系的方式" });
  var submitButton = el("button", { id: "bsSubmit", type: "submit", className: "bsSend" },
    ["寄出这封信", arrow("↗")]);
  var writeForm = el("form", { id: "bsWrite", className: "bsWrite", role: "tabpanel",
    "aria-labelledby": "bsWriteTab", hidden: true, novalidate: true }, [
    el("div", { className: "bsKinds", role: "group", "aria-label": "反馈类型" }, kindButtons),
    content, count,
    el("details", { className: "bsContactBox" }, [el("summary", { text: "留下联系方式（选填）" }), contact]),
    el("p", { className: "bsNote" }, ["寄出填写内容与应用版本", el("br"), "不附带聊天记录 · 服务端来信可查阅 180 天"]),
    submitButton
  ]);
  var ticketList = el("div", { id: "bsTicketList", className: "bsTicketList" });
  var listBack = el("button", { id: "bsListBack", type: "button", text: "全部来信" });
  var refreshButton = el("button", { id: "bsRefresh", type: "button", text: T.refresh });
  var thread = el("div", { id: "bsThread", className: "bsThread", "aria-live": "polite" });
  var followup = el("textarea", { id: "bsFollowup", maxlength: TEXT_LIMIT, "aria-label": "补充内容",
    placeholder: "还有想补充的吗？", rows: 3 });
  var followupSend = el("button", { id: "bsFollowupSend", type: "submit", text: "补充来信" });
  var followupForm = el("form", { id: "bsFollowupForm", className: "bsFollowupForm", novalidate: true },
    [followup, el("p", { className: "bsNote", text: "补充内容不超过 800 字" }), followupSend]);
  var threadView = el("div", { id: "bsThreadView", className: "bsThreadView", hidden: true },
    [el("div", { className: "bsThreadBar" }, [listBack, refreshButton]), thread, followupForm]);
  var reloadButton = el("button", { id: "bsReload", type: "button", text: "重新读取本机来信" });
  var inboxTitle = el("h3", { id: "bsInboxTitle", text: "我的来信", tabindex: "-1" });
  var inboxPanel = el("div", { id: "bsInbox", className: "bsInbox", role: "tabpanel",
    "aria-labelledby": "bsInboxTab", hidden: true }, [
    inboxTitle,
    el("p", { className: "bsIntro", text: "来信凭证保存在这台 Mac。选择一封信，检查回复或继续补充。" }),
    ticketList, threadView, reloadButton
  ]);
  var status = el("p", { id: "bsStatus", className: "bsStatus", role: "status" });
  var correspondence = el("section", { className: "bsCorrespondence", "aria-label": "写给作者的信", hidden: true }, [
    returnButton, el("h2", { className: "bsToAuthors", text: "致 Orin 和 Mika：" }), tabList, writeForm,
    inboxPanel, status
  ]);
  var scroller = el("div", { className: "bsScroll" }, [
    el("div", { className: "bsColumn" }, [makerLetter, correspondence])
  ]);
  var envelopeStatus = el("span", { id: "bsEnvelopeStatus", className: "bsVisuallyHidden", role: "status" });
  sheet.appendChild(header);
  sheet.appendChild(stage);
  sheet.appendChild(scroller);
  sheet.appendChild(envelopeStatus);

  var cord = svg("path", { "class": "bsCord", d: "" });
  var corner = el("button", {
    id: "backsideCorner", type: "button", className: "backsideCorner", "aria-controls": "backsideSheet",
    "aria-expanded": "false", "aria-label": CORNER_LABEL, title: CORNER_TIP, "data-pose": "rest",
    "data-act": "idle", "data-tug-count": "0", hidden: true
  }, [
    el("span", { className: "bsCornerPaper", "aria-hidden": "true" }),
    svg("svg", { "class": "bsCornerCord", viewBox: "0 0 126 102", width: 126, height: 102, "aria-hidden": "true" },
      [cord]),
    el("span", { className: "bsCornerFigure", "aria-hidden": "true" }),
    el("span", { className: "bsCornerReturn", "aria-hidden": "true", text: "↩" })
  ]);
  var badgeCount = el("span", { className: "bsBadgeCount" });
  var badge = el("button", { id: "backsideReplyBadge", type: "button", className: "backsideReplyBadge",
    hidden: true }, [el("span", { "aria-hidden": "true", text: "📮" }), badgeCount]);
  var noticeCopy = el("span", { className: "bsNoticeCopy" });
  var noticeOpen = el("button", { id: "bsNotificationOpen", type: "button", className: "bsNoticeOpen" }, [
    el("strong", { text: "📮 你的反馈有新回复" }), noticeCopy,
    el("span", { className: "bsNoticeLink" }, ["查看回信", arrow("↗")])
  ]);
  var noticeDismiss = el("button", { id: "bsNotificationDismiss", type: "button", className: "bsNoticeDismiss",
    "aria-label": "稍后再看，保留未读提醒", text: "×" });
  var toast = el("aside", { id: "backsideReplyToast", className: "backsideReplyToast", "aria-label": "团队回信通知",
    hidden: true }, [noticeOpen, noticeDismiss]);
  var announcer = el("span", { className: "bsVisuallyHidden", role: "status", "aria-live": "polite" });

  document.body.appendChild(sheet);
  document.body.appendChild(corner);
  document.body.appendChild(badge);
  document.body.appendChild(toast);
  document.body.appendChild(announcer);

  // ---- state ----
  var state = {
    open: false,
    blocked: true,
    sidebarOpen: false,
    config: {},
    kind: "idea",
    tickets: [],
    selectedId: "",
    busy: false,
    pendingId: "",
    pendingBody: "",
    awaitingBody: "",
    listLoaded: false,
    uiRevision: 0,
    envelopePhase: "sealed",
    readAcknowledged: new Map(),
    notifiedAcknowledged: new Map(),
    readsInFlight: new Set(),
    checkFlight: null,
    notificationTarget: null,
    foreground: document.hasFocus(),
    nativeActive: true
  };
  var envelopeTimer = null;
  var selectTimer = null;
  var readTimer = null;
  var letterScroll = 0;
  var wasAvailable = false;
  var nativeAsked = 0;
  var nativeEventSeen = 0;

  var reducedMotion = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  function reduced() {
    return Boolean(reducedMotion && reducedMotion.matches);
  }
  function native() {
    return typeof window.haldmereNative === "object" && window.haldmereNative !== null ? window.haldmereNative : null;
  }
  function find(selector) {
    return document.querySelector(selector);
  }

  // ---- commands ----
  function invoke(command, args) {
    var shell = window.morvelShell;
    if (!shell || !shell.core || typeof shell.core.invoke !== "function") {
      return Promise.reject(new Error(NO_SHELL));
    }
    try {
      return Promise.resolve(shell.core.invoke(command, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function errorText(error) {
    var text = "";
    if (typeof error === "string") text = error;
    else if (error && typeof error.message === "string") text = error.message;
    else if (error && typeof error.text === "string") text = error.text;
    if (!text) text = FALLBACK_ERROR;
    return text.slice(0, ERROR_LIMIT);
  }
  function letterView(answer) {
    if (answer && typeof answer === "object") {
      if (typeof answer.id === "string" && answer.id !== "") return answer;
      if (answer.ticket && typeof answer.ticket === "object" && typeof answer.ticket.id === "string" &&
          answer.ticket.id !== "") {
        return answer.ticket;
      }
    }
    return null;
  }
  function listViews(answer) {
    var list = Array.isArray(answer) ? answer : answer && Array.isArray(answer.tickets) ? answer.tickets : [];
    return list.map(letterView).filter(Boolean);
  }
  function signature(kind, text, contactText) {
    return JSON.stringify([kind, text.trim(), contactText.trim()]);
  }
  function formSignature() {
    return signature(state.kind, content.value, contact.value);
  }
  function viewSignature(view) {
    return signature(String(view.kind || ""), String(view.text || ""), String(view.contact || ""));
  }

  // ---- derived values ----
  function overlayShown(id) {
    var node = find("#" + id);
    return node !== null && !node.hidden && node.classList.contains("show");
  }
  function available() {
    if (state.blocked) return false;
    var startup = find("#native-startup");
    if (startup && !startup.hidden) return false;
    if (overlayShown("privacyOverlay") || overlayShown("recordLockOverlay")) return false;
    var app = find("#app");
    return !(app && app.classList.contains("capture-mode"));
  }
  function inForeground() {
    return state.foreground && state.nativeActive && document.hasFocus() && !document.hidden;
  }
  function messages(view) {
    return Array.isArray(view.messages) ? view.messages.filter(function (m) {
      return m && typeof m === "object";
    }) : [];
  }
  function ids(list) {
    return Array.isArray(list) ? list.filter(function (id) {
      return typeof id === "string";
    }) : [];
  }
  function acknowledged(map, id) {
    return map.get(id) || new Set();
  }
  function unreadIds(view) {
    var seen = acknowledged(state.readAcknowledged, view.id);
    return ids(view.unreadMessageIds).filter(function (id) {
      return !seen.has(id);
    });
  }
  function noticeIds(view) {
    var seen = acknowledged(state.notifiedAcknowledged, view.id);
    return ids(view.notificationMessageIds).filter(function (id) {
      return !seen.has(id);
    });
  }
  function stateText(view) {
    if (view.pending === true) return T.pendingState;
    return view.status === "replied" ? T.replied : T.sentState;
  }
  function dateText(value) {
    if (value === null || value === undefined || value === "") return "";
    var date = new Date(value);
    if (isNaN(date.getTime())) return "";
    return date.toLocaleString(undefined, { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
  }
  function ticketById(id) {
    return state.tickets.filter(function (t) {
      return t.id === id;
    })[0] || null;
  }
  function countText(total) {
    return total > 99 ? "99+" : String(total);
  }

  // ---- status ----
  function setStatus(text, error) {
    status.textContent = text || "";
    if (error) status.setAttribute("data-error", "true");
    else status.removeAttribute("data-error");
  }
  function announce(text) {
    announcer.textContent = "";
    announcer.textContent = text;
  }

  // ---- merging ----
  function sameMessage(a, b) {
    return a.id === b.id && a.text === b.text && a.author === b.author;
  }
  function replaces(known, given) {
    var knownMessages = messages(known);
    var givenMessages = messages(given);
    var knownSent = knownMessages.filter(function (m) {
      return m.pending !== true;
    });
    var givenSent = givenMessages.filter(function (m) {
      return m.pending !== true;
    });
    if (givenSent.length < knownSent.length) return false;
    for (var i = 0; i < knownSent.length; i++) {
      if (!sameMessage(knownSent[i], givenSent[i])) return false;
    }
    var givenIds = new Set(givenMessages.map(function (m) {
      return m.id;
    }));
    return knownMessages.every(function (m) {
      return m.pending !== true || givenIds.has(m.id);
    });
  }
  function merge(view, fromList) {
    var index = -1;
    state.tickets.forEach(function (t, i) {
      if (t.id === view.id) index = i;
    });
    if (index >= 0) {
      if (replaces(state.tickets[index], view)) state.tickets[index] = view;
    } else if (fromList) {
      state.tickets.push(view);
    } else {
      state.tickets.unshift(view);
    }
    updateCounts();
  }

  // ---- counts, badge, notice ----
  function totalUnread() {
    return state.tickets.reduce(function (sum, view) {
      return sum + unreadIds(view).length;
    }, 0);
  }
  function updateCounts() {
    var total = totalUnread();
    paperCount.hidden = total === 0;
    paperCount.textContent = total === 0 ? "" : "📮 " + countText(total);
    if (total > 0) paperCount.setAttribute("aria-label", total + T.unreadLabel);
    else paperCount.removeAttribute("aria-label");
    var showBadge = total > 0 && available() && (state.sidebarOpen || state.open);
    badgeCount.textContent = countText(total);
    badge.setAttribute("aria-label", "📮 " + total + T.badgeLabelTail);
    if (!showBadge && !badge.hidden && document.activeElement === badge) {
      badge.hidden = true;
      focusCornerOrToggle();
    }
    badge.hidden = !showBadge;
    var target = state.notificationTarget;
    if (target && !toast.hidden) {
      var view = ticketById(target.id);
      if (!view || unreadIds(view).indexOf(target.messageId) < 0) hideNotice();
    }
  }
  function hideNotice() {
    toast.hidden = true;
    state.notificationTarget = null;
  }
  function notifyReplies() {
    if (!available() || !inForeground() || !toast.hidden) return;
    var best = null;
    state.tickets.forEach(function (view) {
      var unread = unreadIds(view);
      noticeIds(view).forEach(function (id) {
        if (unread.indexOf(id) < 0) return;
        var message = messages(view).filter(function (m) {
          return m.id === id;
        })[0];
        var at = message ? new Date(message.createdAt).getTime() : NaN;
        if (isNaN(at)) at = -Infinity;
        if (!best || at > best.at) best = { view: view, id: id, at: at };
      });
    });
    if (!best) return;
    var view = best.view;
    var text = typeof view.text === "string" && view.text !== "" ? view.text.slice(0, 38) : T.letter;
    noticeCopy.textContent = T.noticeHead + text + T.noticeTail;
    state.notificationTarget = { id: view.id, messageId: best.id };
    toast.hidden = false;
    announce(T.noticeAnnounce);
    var reported = noticeIds(view);
    var seen = acknowledged(state.notifiedAcknowledged, view.id);
    reported.forEach(function (id) {
      seen.add(id);
    });
    state.notifiedAcknowledged.set(view.id, seen);
    invoke("feedback_mark_notified", { id: view.id, messageIds: reported }).then(function (answer) {
      var merged = letterView(answer);
      if (merged) merge(merged, false);
      if (state.open) render();
    }, function () {
      reported.forEach(function (id) {
        seen.delete(id);
      });
    });
  }

  // ---- the reply check ----
  function checkReplies() {
    if (!available() || !inForeground()) return Promise.resolve();
    if (state.checkFlight) return state.checkFlight;
    function take(answer) {
      listViews(answer).forEach(function (view) {
        merge(view, true);
      });
      if (available()) {
        if (state.open) render();
        notifyReplies();
      }
    }
    var flight = invoke("feedback_list", {}).then(take, function () {}).then(function () {
      return invoke("feedback_check", {}).then(take, function () {});
    }).then(function () {
      state.checkFlight = null;
    });
    state.checkFlight = flight;
    return flight;
  }

  // ---- rendering ----
  function render() {
    renderList();
    renderThread();
    updateCounts();
  }
  function renderList() {
    ticketList.textContent = "";
    if (state.tickets.length === 0) {
      ticketList.appendChild(el("p", { className: "bsEmpty", text: T.emptyList }));
      return;
    }
    state.tickets.forEach(function (view) {
      var first = messages(view)[0];
      var source = typeof view.text === "string" && view.text !== "" ? view.text
        : first && typeof first.text === "string" && first.text !== "" ? first.text : T.letter;
      var line = [KIND_NAMES[view.kind] || T.letter, stateText(view)];
      var date = dateText(view.createdAt);
      if (date) line.push(date);
      var unread = unreadIds(view).length;
      var button = el("button", { type: "button", className: "bsTicket", "data-id": view.id,
        "data-unread": unread > 0 ? "true" : null, "aria-current": view.id === state.selectedId ? "true" : null }, [
        el("span", { className: "bsTicketText", text: source.slice(0, 72) }),
        el("span", { className: "bsTicketMeta", text: line.join(" · ") })
      ]);
      if (unread > 0) button.appendChild(el("span", { className: "bsTicketUnread", text: "📮 " + unread + T.newReplies }));
      button.addEventListener("click", function () {
        select(view.id, "");
      });
      ticketList.appendChild(button);
    });
  }
  function renderThread() {
    var view = state.selectedId ? ticketById(state.selectedId) : null;
    sheet.toggleAttribute("data-detail", Boolean(view));
    threadView.hidden = !view;
    ticketList.hidden = Boolean(view);
    if (!view) {
      thread.textContent = "";
      return;
    }
    var keep = thread.scrollTop;
    thread.textContent = "";
    var head = [stateText(view)];
    var date = dateText(view.updatedAt || view.createdAt);
    if (date) head.push(date);
    thread.appendChild(el("p", { className: "bsThreadState", text: head.join(" · ") }));
    var list = messages(view);
    if (list.length === 0) list = [{ id: "", author: "user", text: view.text }];
    list.forEach(function (message) {
      var author = message.author === "team" ? "team" : "user";
      var heading = author === "team" ? T.team : T.me;
      var when = dateText(message.createdAt);
      thread.appendChild(el("div", { className: "bsMessage", "data-id": message.id, "data-author": author,
        "data-pending": message.pending === true ? "true" : null, tabindex: "-1" }, [
        el("p", { className: "bsMessageHead", text: when ? heading + " · " + when : heading }),
        el("p", { className: "bsMessageText", text: typeof message.text === "string" ? message.text : "" })
      ]));
    });
    thread.scrollTop = keep;
    refreshButton.textContent = view.pending === true ? T.retry : T.refresh;
    followupForm.hidden = view.pending === true;
  }
  function setBusy(value) {
    state.busy = value;
    [submitButton, refreshButton, reloadButton, followupSend].forEach(function (b) {
      b.disabled = value;
    });
  }

  // ---- envelope and views ----
  function setEnvelope(phase) {
    state.envelopePhase = phase;
    sheet.setAttribute("data-envelope", phase);
    scroller.inert = phase === "sealed";
    stage.inert = phase === "open";
    stage.hidden = phase === "open";
    updateCorner();
  }
  function resetEnvelope() {
    clearTimeout(envelopeTimer);
    envelopeTimer = null;
    setEnvelope("sealed");
    showView("letter");
    scroller.scrollTop = 0;
    envelopeStatus.textContent = "";
  }
  function openEnvelope(atOnce) {
    if (state.envelopePhase === "open") return;
    if (atOnce) {
      clearTimeout(envelopeTimer);
      envelopeTimer = null;
      setEnvelope("open");
      return;
    }
    if (state.envelopePhase === "opening") return;
    setEnvelope("opening");
    envelopeStatus.textContent = T.opening;
    envelopeTimer = setTimeout(finishEnvelope, reduced() ? ENVELOPE_REDUCED_MS : ENVELOPE_MS);
  }
  function finishEnvelope() {
    clearTimeout(envelopeTimer);
    envelopeTimer = null;
    if (!state.open || state.envelopePhase !== "opening") return;
    setEnvelope("open");
    envelopeStatus.textContent = T.opened;
    replyButton.focus();
  }
  function showView(view) {
    sheet.setAttribute("data-view", view);
    makerLetter.hidden = view !== "letter";
    correspondence.hidden = view === "letter";
    writeForm.hidden = view !== "write";
    inboxPanel.hidden = view !== "inbox";
    writeTab.setAttribute("aria-selected", view === "write" ? "true" : "false");
    inboxTab.setAttribute("aria-selected", view === "inbox" ? "true" : "false");
    writeTab.tabIndex = view === "inbox" ? -1 : 0;
    inboxTab.tabIndex = view === "inbox" ? 0 : -1;
    if (view !== "inbox") cancelReading();
  }
  function chooseTab(tab) {
    openEnvelope(true);
    if (sheet.getAttribute("data-view") === "letter") letterScroll = scroller.scrollTop;
    showView(tab);
    scroller.scrollTop = 0;
    setStatus("", false);
    if (tab === "inbox") {
      renderList();
      if (state.selectedId && ticketById(state.selectedId)) select(state.selectedId, "");
      else renderThread();
      if (!state.listLoaded) loadList();
    }
  }

  // ---- opening and closing ----
  function cornerShown() {
    return available() && (state.sidebarOpen || state.open);
  }
  function focusCornerOrToggle() {
    if (!corner.hidden) corner.focus();
    else {
      var toggle = find("#sidebarToggle");
      if (toggle) toggle.focus();
    }
  }
  // Shows or hides the sheet (`immediate`: without the transition), with the corner's state, the body's class
  // and the chat interface told.
  function showSheet(shown, immediate) {
    sheet.toggleAttribute("data-immediate", immediate);
    sheet.setAttribute("data-open", shown ? "true" : "false");
    if (shown) sheet.removeAttribute("aria-hidden");
    else sheet.setAttribute("aria-hidden", "true");
    sheet.inert = !shown;
    corner.setAttribute("aria-expanded", shown ? "true" : "false");
    corner.setAttribute("aria-label", shown ? CORNER_LABEL_OPEN : CORNER_LABEL);
    corner.title = shown ? CORNER_TIP_OPEN : CORNER_TIP;
    document.body.classList.toggle("backside-open", shown);
    if (typeof state.config.onChange === "function") state.config.onChange();
    updateCorner();
  }
  function open(fromNotification) {
    if (state.open || !available()) return false;
    if (corner.hidden && !fromNotification) return false;
    stopPlay();
    if (typeof state.config.beforeOpen === "function") state.config.beforeOpen();
    resetEnvelope();
    state.open = true;
    state.uiRevision++;
    showSheet(true, false);
    if (fromNotification) openEnvelope(true);
    else openEnvelopeButton.focus();
    if (!state.listLoaded) loadList();
    return true;
  }
  function close(options) {
    options = options || {};
    cancelReading();
    stopPlay();
    if (!state.open) return false;
    state.open = false;
    state.uiRevision++;
    state.listLoaded = false;
    setStatus("", false);
    resetEnvelope();
    showSheet(false, options.immediate === true);
    if (options.focus !== false) focusCornerOrToggle();
    return true;
  }

  // ---- submitting ----
  function clearForm() {
    content.value = "";
    contact.value = "";
    count.textContent = "0 / " + TEXT_LIMIT;
  }
  function submit() {
    if (state.busy) return;
    if (content.value.trim() === "") {
      setStatus(T.empty, true);
      content.focus();
      return;
    }
    var body = formSignature();
    state.awaitingBody = body;
    setBusy(true);
    setStatus(T.sending, false);
    var revision = state.uiRevision;
    var call = state.pendingId && state.pendingBody === body
      ? invoke("feedback_refresh", { id: state.pendingId })
      : invoke("feedback_submit", { kind: state.kind, text: content.value.trim(),
        contact: contact.value.trim() === "" ? null : contact.value.trim() });
    call.then(function (answer) {
      if (revision !== state.uiRevision) return;
      var view = letterView(answer);
      if (!view) throw new Error(T.noTicket);
      merge(view, false);
      state.listLoaded = true;
      renderList();
      if (view.pending === true) {
        state.pendingId = view.id;
        state.pendingBody = body;
        setStatus(T.pendingSubmit, true);
        return;
      }
      state.pendingId = "";
      state.pendingBody = "";
      state.awaitingBody = "";
      clearForm();
      showInbox(view.id, "");
      if (typeof view.error === "string" && view.error !== "") setStatus(T.sentError + errorText(view.error), true);
      else setStatus(T.sent, false);
    }).catch(function (error) {
      if (revision === state.uiRevision) setStatus(errorText(error), true);
    }).then(function () {
      setBusy(false);
      if (state.open && revision !== state.uiRevision && !state.listLoaded) loadList();
    });
  }

  // ---- the list ----
  function loadList() {
    if (state.busy || !state.open) return Promise.resolve();
    setBusy(true);
    var revision = state.uiRevision;
    return invoke("feedback_list", {}).then(function (answer) {
      if (revision !== state.uiRevision) return;
      listViews(answer).forEach(function (view) {
        merge(view, true);
      });
      state.listLoaded = true;
      render();
      if (state.awaitingBody) {
        var body = state.awaitingBody;
        var found = state.tickets.filter(function (view) {
          return viewSignature(view) === body;
        })[0];
        if (found && found.pending === true) {
          state.pendingId = found.id;
          state.pendingBody = body;
        } else if (found) {
          if (formSignature() === body) {
            clearForm();
            setStatus(T.sentEarlier, false);
          }
          state.pendingId = "";
          state.pendingBody = "";
          state.awaitingBody = "";
        }
      }
    }, function (error) {
      if (revision === state.uiRevision) setStatus(errorText(error), true);
    }).then(function () {
      setBusy(false);
      // Closed and opened again while this load ran: the new opening's load was skipped for it.
      if (state.open && revision !== state.uiRevision && !state.listLoaded) loadList();
    });
  }

  // ---- selecting, refreshing, following up ----
  function select(id, messageId) {
    cancelReading();
    clearTimeout(selectTimer);
    state.selectedId = id;
    var view = ticketById(id);
    renderList();
    renderThread();
    if (!view) return;
    if (typeof view.error === "string" && view.error !== "") setStatus(errorText(view.error), true);
    else if (view.pending === true) setStatus(T.pendingSelected, true);
    else setStatus("", false);
    var revision = state.uiRevision;
    selectTimer = setTimeout(function () {
      selectTimer = null;
      if (revision !== state.uiRevision || state.selectedId !== id || !readingPossible()) return;
      var current = ticketById(id);
      var targetId = messageId;
      if (!targetId) targetId = unreadIds(current)[0] || "";
      if (!targetId) {
        var team = messages(current).filter(function (m) {
          return m.author === "team";
        });
        targetId = team.length ? team[team.length - 1].id : "";
      }
      var node = targetId ? Array.prototype.filter.call(thread.querySelectorAll(".bsMessage"), function (n) {
        return n.getAttribute("data-id") === targetId;
      })[0] : null;
      if (node) {
        node.scrollIntoView({ block: "center" });
        node.focus({ preventScroll: true });
      } else {
        threadView.scrollIntoView({ block: "start" });
      }
      scheduleReading();
    }, SELECT_MS);
  }
  function refreshLetter() {
    if (state.busy || !state.selectedId) return;
    var id = state.selectedId;
    var revision = state.uiRevision;
    setBusy(true);
    setStatus(T.checking, false);
    invoke("feedback_refresh", { id: id }).then(function (answer) {
      if (revision !== state.uiRevision) return;
      var view = letterView(answer);
      if (!view) throw new Error(T.noLetter);
      merge(view, false);
      render();
      var current = ticketById(id) || view;
      if (current.pending === true) setStatus(T.pendingRefresh, true);
      else if (typeof current.error === "string" && current.error !== "") setStatus(errorText(current.error), true);
      else setStatus(T.checked, false);
    }).catch(function (error) {
      if (revision === state.uiRevision) setStatus(errorText(error), true);
    }).then(function () {
      setBusy(false);
    });
  }
  function sendFollowup() {
    if (state.busy || !state.selectedId) return;
    var text = followup.value.trim();
    if (text === "") {
      setStatus(T.followupEmpty, true);
      followup.focus();
      return;
    }
    var id = state.selectedId;
    var revision = state.uiRevision;
    setBusy(true);
    setStatus(T.followupSending, false);
    invoke("feedback_followup", { id: id, text: text }).then(function (answer) {
      if (revision !== state.uiRevision) return;
      var view = letterView(answer);
      if (!view) throw new Error(T.noFollowup);
      merge(view, false);
      render();
      if (view.pending === true) {
        setStatus(T.followupPending, true);
        return;
      }
      followup.value = "";
      if (typeof view.error === "string" && view.error !== "") {
        setStatus(T.followupSentError + errorText(view.error), true);
      } else {
        setStatus(T.followupSent, false);
      }
    }).catch(function (error) {
      if (revision === state.uiRevision) setStatus(errorText(error), true);
    }).then(function () {
      setBusy(false);
    });
  }

  // ---- reading receipts ----
  function readingPossible() {
    return state.open && state.envelopePhase === "open" && sheet.getAttribute("data-view") === "inbox" &&
      Boolean(state.selectedId) && !threadView.hidden && available() && inForeground();
  }
  function cancelReading() {
    clearTimeout(readTimer);
    readTimer = null;
    clearTimeout(selectTimer);
    selectTimer = null;
  }
  function scheduleReading() {
    clearTimeout(readTimer);
    readTimer = setTimeout(readVisible, READ_MS);
  }
  function readVisible() {
    readTimer = null;
    if (!readingPossible()) return;
    var id = state.selectedId;
    var view = ticketById(id);
    if (!view || state.readsInFlight.has(id)) return;
    var box = scroller.getBoundingClientRect();
    var top = Math.max(box.top, 0);
    var bottom = Math.min(box.bottom, window.innerHeight);
    var unread = unreadIds(view);
    var seen = Array.prototype.filter.call(thread.querySelectorAll('.bsMessage[data-author="team"]'), function (n) {
      var r = n.getBoundingClientRect();
      return r.top < bottom - READ_INSET && r.bottom > top + READ_INSET;
    }).map(function (n) {
      return n.getAttribute("data-id");
    }).filter(function (messageId) {
      return unread.indexOf(messageId) >= 0;
    });
    if (seen.length === 0) return;
    state.readsInFlight.add(id);
    invoke("feedback_mark_read", { id: id, messageIds: seen }).then(function (answer) {
      [state.readAcknowledged, state.notifiedAcknowledged].forEach(function (map) {
        var known = acknowledged(map, id);
        seen.forEach(function (m) {
          known.add(m);
        });
        map.set(id, known);
      });
      var merged = letterView(answer);
      if (merged) merge(merged, false);
      updateCounts();
      if (state.selectedId === id && state.open) renderList();
    }, function () {}).then(function () {
      state.readsInFlight.delete(id);
    });
  }

  // ---- the inbox from outside ----
  function showInbox(id, messageId) {
    chooseTab("inbox");
    if (id && ticketById(id)) select(id, messageId || "");
  }
  function openInbox(id, targetId) {
    if (!available()) return false;
    hideNotice();
    if (!state.open && !open(true)) return false;
    state.selectedId = "";
    chooseTab("inbox");
    if (id && ticketById(id)) {
      select(id, targetId || "");
    } else {
      inboxTitle.scrollIntoView({ block: "start" });
      inboxTab.focus();
    }
    return true;
  }

  // ---- the corner and its play ----
  var shownPoints = POSES.rest.slice();
  var motion = null; // {from, to, start, duration} or {tug: true, start}
  var play = null; // {start, timers: []}
  var frame = null;
  var greetingTimer = null;
  var playedForSidebar = false;

  function drawPoints(points) {
    shownPoints = points;
    var v = points.map(round3);
    cord.setAttribute("d", "M" + v[0] + " " + v[1] + " C" + v[2] + " " + v[3] + " " + v[4] + " " + v[5] + " " +
      v[6] + " " + v[7]);
  }
  function tugPoints(p) {
    for (var i = 1; i < TUG_STOPS.length; i++) {
      var a = TUG_STOPS[i - 1];
      var b = TUG_STOPS[i];
      if (p <= b[0]) return mix(POSES[a[1]], POSES[b[1]], ease((p - a[0]) / (b[0] - a[0])));
    }
    return POSES.pull.slice();
  }
  function step(now) {
    if (!motion) return;
    var elapsed = now - motion.start;
    if (motion.tug) {
      var p = Math.min(1, elapsed / TUG_MS);
      drawPoints(tugPoints(p));
      if (p >= 1) motion = null;
    } else {
      var q = Math.min(1, elapsed / motion.duration);
      drawPoints(mix(motion.from, motion.to, ease(q)));
      if (q >= 1) motion = null;
    }
  }
  function animate() {
    if (frame !== null) return;
    frame = requestAnimationFrame(function loop() {
      frame = null;
      step(performance.now());
      if (motion) frame = requestAnimationFrame(loop);
    });
  }
  function setPose(pose, act, atOnce) {
    corner.setAttribute("data-pose", pose === "taut" || pose === "strain" ? "pull" : pose);
    if (act) corner.setAttribute("data-act", act);
    if (atOnce) {
      motion = null;
      drawPoints(POSES[pose].slice());
      return;
    }
    motion = { from: shownPoints.slice(), to: POSES[pose], start: performance.now(), duration: POSE_MS };
    // A timer lands the pose on its end exactly, whatever the frame grid.
    var mine = motion;
    play.timers.push(setTimeout(function () {
      if (motion === mine) step(mine.start + POSE_MS);
    }, POSE_MS));
    animate();
  }
  function tug() {
    corner.setAttribute("data-pose", "pull");
    corner.setAttribute("data-act", "tug");
    motion = { tug: true, start: performance.now() };
    var mine = motion;
    TUG_STOPS.slice(1).forEach(function (stop) {
      play.timers.push(setTimeout(function () {
        if (motion === mine) step(mine.start + stop[0] * TUG_MS);
      }, stop[0] * TUG_MS));
    });
    animate();
  }
  function playAllowed() {
    return state.sidebarOpen && !state.open && !corner.hidden && available() && inForeground() && !reduced();
  }
  function startPlay() {
    if (play || !playAllowed()) return;
    endGreeting();
    play = { timers: [] };
    var tugs = 0;
    corner.setAttribute("data-tug-count", "0");
    PLAY.forEach(function (entry) {
      var run = function () {
        if (!play) return;
        if (entry[1] === "tug") {
          tugs++;
          corner.setAttribute("data-tug-count", String(tugs));
          tug();
        } else if (entry[1] === "idle") {
          corner.setAttribute("data-pose", "rest");
          corner.setAttribute("data-act", "idle");
          drawPoints(POSES.rest.slice());
          motion = null;
          play.timers.forEach(clearTimeout);
          play = null;
        } else {
          setPose(entry[2], entry[1], entry[0] === 0);
        }
      };
      if (entry[0] === 0) run();
      else play.timers.push(setTimeout(run, entry[0]));
    });
  }
  function stopPlay() {
    endGreeting();
    if (!play && !motion) return;
    if (play) play.timers.forEach(clearTimeout);
    play = null;
    motion = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    corner.setAttribute("data-pose", "rest");
    corner.setAttribute("data-act", "idle");
    drawPoints(POSES.rest.slice());
  }
  function greet() {
    if (play || state.open || reduced() || corner.getAttribute("data-act") !== "idle") return;
    corner.setAttribute("data-pose", "wave");
    corner.setAttribute("data-act", "greeting");
    greetingTimer = setTimeout(endGreeting, GREETING_MS);
  }
  function endGreeting() {
    if (greetingTimer === null) return;
    clearTimeout(greetingTimer);
    greetingTimer = null;
    if (corner.getAttribute("data-act") === "greeting") {
      corner.setAttribute("data-pose", "rest");
      corner.setAttribute("data-act", "idle");
    }
  }
  function updateCorner() {
    var shown = cornerShown();
    if (!shown && !corner.hidden && document.activeElement === corner) {
      corner.hidden = true;
      var toggle = find("#sidebarToggle");
      if (toggle) toggle.focus();
    }
    corner.hidden = !shown;
    corner.toggleAttribute("data-compact", state.open && state.envelopePhase !== "open");
    if (play && !playAllowed()) stopPlay();
    if (!play && state.sidebarOpen && !playedForSidebar && playAllowed()) {
      playedForSidebar = true;
      startPlay();
    }
    updateCounts();
  }
  function cornerHint() {
    updateCorner();
  }

  // ---- availability and focus ----
  function quiet() {
    cancelReading();
    hideNotice();
    stopPlay();
  }
  function becameActive() {
    cornerHint();
    checkReplies();
    notifyReplies();
  }
  function lostForeground() {
    quiet();
    close({ focus: false, immediate: true });
    updateCorner();
  }
  function availabilityChanged() {
    var now = available();
    if (now === wasAvailable) {
      updateCorner();
      return;
    }
    wasAvailable = now;
    if (!now) {
      quiet();
      close({ focus: false, immediate: true });
      updateCorner();
    } else {
      updateCorner();
      becameActive();
    }
  }
  function askWindowActive() {
    var api = native();
    if (!nativeStarted || !api || typeof api.getWindowActive !== "function") return;
    var asked = ++nativeAsked;
    var eventsBefore = nativeEventSeen;
    var answer;
    try {
      answer = Promise.resolve(api.getWindowActive());
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer.then(function (value) {
      return value === true;
    }, function () {
      return document.hasFocus();
    }).then(function (active) {
      // An event heard after this question was asked is newer than its answer.
      if (asked !== nativeAsked || nativeEventSeen !== eventsBefore) return;
      setNativeActive(active);
    });
  }
  function setNativeActive(active) {
    var before = state.nativeActive;
    state.nativeActive = active;
    if (before && !active) lostForeground();
    else if (!before && active) becameActive();
  }

  // ---- the focus cycle and keys ----
  function focusable(node) {
    if (node.disabled || node.hidden || node.closest("[hidden]") || node.closest("[inert]")) return false;
    var rect = node.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  }
  function cycle() {
    var list = [corner, badge, noticeOpen, noticeDismiss].filter(function (n) {
      return !n.hidden && !n.closest("[hidden]");
    });
    var inside = sheet.querySelectorAll("button, input, textarea, select, summary, a[href], [tabindex]");
    Array.prototype.forEach.call(inside, function (node) {
      if (node.tabIndex >= 0 && focusable(node)) list.push(node);
    });
    return list;
  }
  document.addEventListener("keydown", function (event) {
    if (!state.open) return;
    if (event.key === "Escape") {
      event.preventDefault();
      close({});
      return;
    }
    if (event.key === "Tab") {
      var list = cycle();
      if (list.length === 0) return;
      var index = list.indexOf(document.activeElement);
      var next = event.shiftKey ? (index <= 0 ? list.length - 1 : index - 1) : (index < 0 || index === list.length - 1 ? 0 : index + 1);
      event.preventDefault();
      list[next].focus();
    }
  }, true);
  tabList.addEventListener("keydown", function (event) {
    var tab = null;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      tab = sheet.getAttribute("data-view") === "inbox" ? "write" : "inbox";
    } else if (event.key === "Home") {
      tab = "write";
    } else if (event.key === "End") {
      tab = "inbox";
    }
    if (!tab) return;
    event.preventDefault();
    chooseTab(tab);
    (tab === "write" ? writeTab : inboxTab).focus();
  });
  header.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.target.closest("button, input, textarea, select, a")) return;
    var api = native();
    if (!api || typeof api.startRoom !== "function") return;
    event.preventDefault();
    invoke("legacy", { channel: "window-drag-start", args: [] }).catch(function () {});
  });

  // ---- controls ----
  corner.addEventListener("click", function () {
    stopPlay();
    if (state.open) close({});
    else open(false);
  });
  corner.addEventListener("pointerdown", stopPlay);
  corner.addEventListener("mouseenter", greet);
  corner.addEventListener("focus", greet);
  corner.addEventListener("mouseleave", endGreeting);
  corner.addEventListener("blur", endGreeting);
  badge.addEventListener("click", function () {
    openInbox("", "");
  });
  noticeOpen.addEventListener("click", function () {
    var target = state.notificationTarget;
    openInbox(target ? target.id : "", target ? target.messageId : "");
  });
  noticeDismiss.addEventListener("click", function () {
    hideNotice();
  });
  openEnvelopeButton.addEventListener("click", function () {
    openEnvelope(false);
  });
  replyButton.addEventListener("click", function () {
    chooseTab("write");
    content.focus();
  });
  inboxButton.addEventListener("click", function () {
    chooseTab("inbox");
  });
  resealButton.addEventListener("click", function () {
    resetEnvelope();
    openEnvelopeButton.focus();
  });
  returnButton.addEventListener("click", function () {
    showView("letter");
    scroller.scrollTop = letterScroll;
    setStatus("", false);
  });
  writeTab.addEventListener("click", function () {
    chooseTab("write");
  });
  inboxTab.addEventListener("click", function () {
    chooseTab("inbox");
  });
  kindButtons.forEach(function (button) {
    button.addEventListener("click", function () {
      state.kind = button.getAttribute("data-kind");
      kindButtons.forEach(function (b) {
        b.setAttribute("aria-pressed", b === button ? "true" : "false");
      });
      content.placeholder = PLACEHOLDERS[state.kind];
    });
  });
  content.addEventListener("input", function () {
    count.textContent = content.value.length + " / " + TEXT_LIMIT;
    setStatus("", false);
  });
  writeForm.addEventListener("submit", function (event) {
    event.preventDefault();
    submit();
  });
  reloadButton.addEventListener("click", function () {
    loadList();
  });
  listBack.addEventListener("click", function () {
    cancelReading();
    state.selectedId = "";
    followup.value = "";
    renderList();
    renderThread();
    setStatus("", false);
  });
  refreshButton.addEventListener("click", refreshLetter);
  followupForm.addEventListener("submit", function (event) {
    event.preventDefault();
    sendFollowup();
  });
  scroller.addEventListener("scroll", function () {
    if (readingPossible()) scheduleReading();
  }, { passive: true });
  thread.addEventListener("scroll", function () {
    if (readingPossible()) scheduleReading();
  }, { passive: true });
  window.addEventListener("resize", function () {
    if (readingPossible()) scheduleReading();
  });
  if (reducedMotion && typeof reducedMotion.addEventListener === "function") {
    reducedMotion.addEventListener("change", function () {
      if (reduced()) {
        stopPlay();
        if (state.envelopePhase === "opening") finishEnvelope();
      }
    });
  }

  window.addEventListener("focus", function () {
    state.foreground = true;
    askWindowActive();
    becameActive();
  });
  window.addEventListener("blur", function () {
    state.foreground = false;
    lostForeground();
  });
  document.addEventListener("visibilitychange", function () {
    if (document.hidden) {
      quiet();
    } else {
      askWindowActive();
      becameActive();
    }
  });
  var observer = new MutationObserver(availabilityChanged);
  function watch() {
    ["privacyOverlay", "recordLockOverlay", "forcedControl", "startupScreen", "app"].forEach(function (id) {
      var node = find("#" + id);
      if (node) observer.observe(node, { attributes: true, attributeFilter: ["class", "hidden", "inert"] });
    });
  }
  watch();

  // The native window's state is asked once the chat interface first releases the sheet: the start-up
  // screen's own exchange with the program stays as it is, and until the answer the window counts as inactive.
  var nativeStarted = false;
  if (native() && typeof native().getWindowActive === "function") state.nativeActive = false;
  function startNative() {
    if (nativeStarted) return;
    nativeStarted = true;
    var api = native();
    if (!api) return;
    if (typeof api.onWindowActive === "function") {
      try {
        Promise.resolve(api.onWindowActive(function (value) {
          nativeEventSeen++;
          setNativeActive(value === true || (value && value.active === true));
        })).catch(function () {});
      } catch (e) {
        void e;
      }
    }
    if (typeof api.getWindowActive === "function") askWindowActive();
  }
  drawPoints(POSES.rest.slice());

  Object.defineProperty(window, "morvelBackside", {
    value: Object.freeze({
      isOpen: function () {
        return state.open;
      },
      open: function (fromNotification) {
        return open(fromNotification === true);
      },
      close: function (options) {
        return close(options && typeof options === "object" ? options : {});
      },
      setSidebarOpen: function (value) {
        var now = Boolean(value);
        if (now === state.sidebarOpen) return;
        state.sidebarOpen = now;
        if (now) playedForSidebar = false;
        updateCorner();
        if (now) checkReplies();
      },
      openInbox: function (id, targetId) {
        return openInbox(typeof id === "string" ? id : "", typeof targetId === "string" ? targetId : "");
      },
      checkReplies: function () {
        return checkReplies();
      },
      configure: function (value) {
        var given = value && typeof value === "object" ? value : {};
        state.config = { beforeOpen: given.beforeOpen, onChange: given.onChange };
      },
      setBlocked: function (value) {
        var now = Boolean(value);
        if (!now) startNative();
        if (now === state.blocked) return;
        state.blocked = now;
        if (now) {
          quiet();
          close({ focus: false, immediate: true });
        }
        availabilityChanged();
        if (!now) checkReplies();
      },
      refresh: function () {
        return loadList();
      }
    }),
    writable: false,
    configurable: false,
    enumerable: true
  });
})();
