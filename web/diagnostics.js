"use strict";
// The diagnostics page: paints the last view of the connection (rows, help line, recent attempts) and runs
// its three buttons. Values from the program reach the page as text only; native failure texts never show.

var DIAGNOSTICS_TEXT = Object.freeze({
  productName: "Ro Kalmet",
  connected: "已连接",
  disconnected: "未连接",
  notTried: "尚未尝试",
  noError: "无",
  separator: " · ",
  helpSecure: "已经与其他成员建立加密连接。",
  helpPeers: "已经发现同房间设备，正在建立端到端安全连接。",
  helpAlone: "你已连上公网，但没有发现其他在线成员。请双方核对邀请指纹、版本，并确认两边服务均显示“已连接”。",
  helpRetrying: "尚未连上服务，应用会继续自动重试。查看最近连接尝试可确认具体入口和错误码。",
  helpNoRoom: "请先创建或加入房间；加入失败后也可在这里查看诊断。",
  refreshFailed: "暂时无法读取连接状态，请重新打开诊断窗口。",
  copied: "已复制，可以粘贴给对方或反馈问题。",
  copyFailed: "复制失败，可以直接截取这个窗口。",
  retrying: "正在重新连接…",
  retryConnected: "已连接公网服务。",
  retryStarted: "已重试，连接状态会自动更新。",
  retryFailed: "连接尚未恢复，请查看错误码；会话已变化时请先刷新。"
});

function diagnosticsCount(value) {
  return typeof value === "number" && isFinite(value) ? value : 0;
}

// The help line of a view, by the first rule that holds (pure).
function diagnosticsHelp(view) {
  var v = view && typeof view === "object" ? view : {};
  if (diagnosticsCount(v.secureCount) > 0) return DIAGNOSTICS_TEXT.helpSecure;
  if (v.serviceConnected === true && diagnosticsCount(v.transportCount) > 0) return DIAGNOSTICS_TEXT.helpPeers;
  if (v.serviceConnected === true) return DIAGNOSTICS_TEXT.helpAlone;
  if (v.canRetry === true) return DIAGNOSTICS_TEXT.helpRetrying;
  return DIAGNOSTICS_TEXT.helpNoRoom;
}

function diagnosticsText(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The row values of a view, by element id (pure).
function diagnosticsRows(view) {
  var endpoint = diagnosticsText(view.endpoint);
  var code = diagnosticsText(view.errorCode);
  return {
    version: DIAGNOSTICS_TEXT.productName + " " + diagnosticsText(view.version) + DIAGNOSTICS_TEXT.separator +
      diagnosticsText(view.build),
    mode: diagnosticsText(view.mode),
    fingerprint: diagnosticsText(view.fingerprint),
    status: diagnosticsText(view.status),
    service: view.serviceConnected === true ? DIAGNOSTICS_TEXT.connected : DIAGNOSTICS_TEXT.disconnected,
    endpoint: endpoint === "" ? DIAGNOSTICS_TEXT.notTried : endpoint,
    route: diagnosticsText(view.connectionMode),
    peers: String(diagnosticsCount(view.transportCount)),
    secure: String(diagnosticsCount(view.secureCount)),
    error: code === "" ? DIAGNOSTICS_TEXT.noError : code
  };
}

// One recent attempt as a line: local time, endpoint and code (pure).
function diagnosticsAttempt(attempt) {
  var a = attempt && typeof attempt === "object" ? attempt : {};
  var at = typeof a.at === "number" && isFinite(a.at) ? new Date(a.at).toLocaleString("zh-CN", { hour12: false }) : "";
  return [at, diagnosticsText(a.endpoint), diagnosticsText(a.code)].join(DIAGNOSTICS_TEXT.separator);
}

var diagnosticsPage = {
  view: null,
  busy: false,

  paint: function () {
    var view = diagnosticsPage.view;
    if (view) {
      var rows = diagnosticsRows(view);
      document.getElementById("version").textContent = rows.version;
      document.getElementById("mode").textContent = rows.mode;
      document.getElementById("fingerprint").textContent = rows.fingerprint;
      document.getElementById("status").textContent = rows.status;
      document.getElementById("service").textContent = rows.service;
      document.getElementById("endpoint").textContent = rows.endpoint;
      document.getElementById("route").textContent = rows.route;
      document.getElementById("peers").textContent = rows.peers;
      document.getElementById("secure").textContent = rows.secure;
      document.getElementById("error").textContent = rows.error;
      var help = document.getElementById("help");
      help.textContent = diagnosticsHelp(view);
      help.hidden = help.textContent === "";
      var list = document.getElementById("attempts");
      list.replaceChildren();
      (Array.isArray(view.attempts) ? view.attempts : []).forEach(function (attempt) {
        var item = document.createElement("li");
        item.textContent = diagnosticsAttempt(attempt);
        list.appendChild(item);
      });
    }
    document.getElementById("retry").disabled = !(view && view.canRetry === true) || diagnosticsPage.busy;
  },

  show: function (view) {
    if (!view || typeof view !== "object") return;
    diagnosticsPage.view = view;
    diagnosticsPage.paint();
  },

  say: function (text) {
    document.getElementById("result").textContent = text;
  },

  refresh: function () {
    return connectionDiagnostic.getState().then(diagnosticsPage.show, function () {
      diagnosticsPage.say(DIAGNOSTICS_TEXT.refreshFailed);
    });
  },

  copy: function () {
    return connectionDiagnostic.copy().then(function () {
      diagnosticsPage.say(DIAGNOSTICS_TEXT.copied);
    }, function () {
      diagnosticsPage.say(DIAGNOSTICS_TEXT.copyFailed);
    });
  },

  retry: function () {
    if (!diagnosticsPage.view || diagnosticsPage.busy) return Promise.resolve();
    diagnosticsPage.busy = true;
    diagnosticsPage.paint();
    diagnosticsPage.say(DIAGNOSTICS_TEXT.retrying);
    return connectionDiagnostic.retry(diagnosticsPage.view.generation).then(function (view) {
      diagnosticsPage.show(view);
      var connected = view && typeof view === "object" && view.serviceConnected === true;
      diagnosticsPage.say(connected ? DIAGNOSTICS_TEXT.retryConnected : DIAGNOSTICS_TEXT.retryStarted);
    }, function () {
      diagnosticsPage.say(DIAGNOSTICS_TEXT.retryFailed);
    }).then(function () {
      diagnosticsPage.busy = false;
      diagnosticsPage.paint();
    });
  },

  start: function () {
    document.getElementById("retry").addEventListener("click", diagnosticsPage.retry);
    document.getElementById("refresh").addEventListener("click", diagnosticsPage.refresh);
    document.getElementById("copy").addEventListener("click", diagnosticsPage.copy);
    connectionDiagnostic.onState(diagnosticsPage.show);
    connectionDiagnostic.getState().then(diagnosticsPage.show, function () {});
  }
};

// Only the diagnostics page starts it; a page that loads the script for its pure functions does not.
if (typeof document !== "undefined" && document.documentElement.classList.contains("diagnosticsPage")) {
  diagnosticsPage.start();
}
