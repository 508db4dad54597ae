"use strict";
// The interim diagnostics page: asks the program for the diagnostics view every 1,500 ms, shows its keys and
// the last connection attempts, and offers copying the view and retrying the connection. Every value from the
// program reaches the page as text only.

var DiagnosticsPage = {
  refreshMs: 1500,
  // The view's keys with their labels, in the view's order.
  fields: [
    ["version", "版本"],
    ["build", "构建"],
    ["mode", "模式"],
    ["fingerprint", "房间指纹"],
    ["status", "状态"],
    ["serviceConnected", "服务连接"],
    ["endpoint", "服务端点"],
    ["connectionMode", "连接方式"],
    ["transportCount", "已发现成员"],
    ["secureCount", "安全通道"],
    ["errorCode", "错误代码"],
    ["generation", "会话"]
  ],
  view: null,
  // A question still unanswered: the next tick waits for it rather than piling another on a busy program.
  refreshing: false,

  // The text one key's value shows as (pure; node can test it).
  valueText: function (key, value) {
    if (key === "serviceConnected") return value === true ? "已连接" : "未连接";
    if (key === "endpoint" && (value === "" || value === undefined || value === null)) return "—";
    if (key === "errorCode" && (value === "" || value === undefined || value === null)) return "无";
    if (value === null || value === undefined) return "—";
    return String(value);
  },

  // One attempt as a line: when, where, what code (pure).
  attemptText: function (attempt) {
    if (!attempt || typeof attempt !== "object") return "—";
    var at = typeof attempt.at === "number" && isFinite(attempt.at) ? new Date(attempt.at).toLocaleString() : "—";
    var endpoint = typeof attempt.endpoint === "string" && attempt.endpoint !== "" ? attempt.endpoint : "—";
    var code = typeof attempt.code === "string" && attempt.code !== "" ? attempt.code : "—";
    return at + " · " + endpoint + " · " + code;
  },

  setNotice: function (text, failed) {
    var notice = document.getElementById("notice");
    notice.textContent = text;
    notice.classList.toggle("failed", Boolean(failed));
  },

  show: function (view) {
    DiagnosticsPage.view = view;
    var fields = document.getElementById("fields");
    fields.replaceChildren();
    DiagnosticsPage.fields.forEach(function (field) {
      var term = document.createElement("dt");
      term.textContent = field[1];
      var value = document.createElement("dd");
      value.dataset.key = field[0];
      value.textContent = DiagnosticsPage.valueText(field[0], view[field[0]]);
      fields.appendChild(term);
      fields.appendChild(value);
    });
    var list = document.getElementById("attempts");
    list.replaceChildren();
    var attempts = Array.isArray(view.attempts) ? view.attempts : [];
    if (attempts.length === 0) {
      var empty = document.createElement("li");
      empty.className = "empty";
      empty.textContent = "暂无记录";
      list.appendChild(empty);
    }
    attempts.forEach(function (attempt) {
      var item = document.createElement("li");
      item.textContent = DiagnosticsPage.attemptText(attempt);
      list.appendChild(item);
    });
    document.getElementById("retry").disabled = view.canRetry !== true;
  },

  refresh: function () {
    if (DiagnosticsPage.refreshing) return Promise.resolve();
    DiagnosticsPage.refreshing = true;
    return window.morvelShell.core.invoke("diagnostic_state", {}).then(function (view) {
      if (view && typeof view === "object") DiagnosticsPage.show(view);
    }, function (error) {
      DiagnosticsPage.setNotice(error.message, true);
    }).then(function () {
      DiagnosticsPage.refreshing = false;
    });
  },

  copy: function () {
    return window.morvelShell.core.invoke("diagnostic_copy", {}).then(function () {
      DiagnosticsPage.setNotice("诊断信息已复制");
    }, function (error) {
      DiagnosticsPage.setNotice(error.message, true);
    });
  },

  retry: function () {
    var generation = DiagnosticsPage.view && typeof DiagnosticsPage.view.generation === "string"
      ? DiagnosticsPage.view.generation : "";
    var button = document.getElementById("retry");
    button.disabled = true;
    return window.morvelShell.core.invoke("diagnostic_retry", { generation: generation }).then(function (view) {
      if (view && typeof view === "object") DiagnosticsPage.show(view);
      DiagnosticsPage.setNotice("已重新开始连接");
    }, function (error) {
      button.disabled = !(DiagnosticsPage.view && DiagnosticsPage.view.canRetry === true);
      DiagnosticsPage.setNotice(error.message, true);
    });
  },

  start: function () {
    if (!window.morvelShell) {
      DiagnosticsPage.setNotice("页面未连接到程序", true);
      return;
    }
    document.getElementById("copy").addEventListener("click", DiagnosticsPage.copy);
    document.getElementById("retry").addEventListener("click", DiagnosticsPage.retry);
    DiagnosticsPage.refresh();
    setInterval(DiagnosticsPage.refresh, DiagnosticsPage.refreshMs);
  }
};

if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", DiagnosticsPage.start);
}
if (typeof module !== "undefined") module.exports = DiagnosticsPage;
