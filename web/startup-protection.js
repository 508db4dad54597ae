"use strict";
// The protection panel of the start-up screen: while the records open in keychain mode it explains the
// system's keychain prompt and offers the switch to basic protection, which waits for this opening so that
// the key it authorised is kept. The start-up sequence of native-bridge.js calls morvelStartupProtection.

var StartupProtection = {
  SHOW_AFTER_MS: 1200,
  text: {
    hint: "macOS 正在保护你的本机记录。请在系统弹窗中允许Ro Kalmet访问钥匙串，读取已保存的记录密钥。",
    note: "更新应用后，macOS 可能再次询问。授权不会发送聊天内容，也不代表缺失的旧密钥已恢复。",
    reduce: "减少钥匙串打扰",
    confirmTitle: "切换为基础保护？",
    confirmText:
      "切换后，密钥与加密记录一起保存在这台电脑，Ro Kalmet读取记录密钥时不再请求钥匙串授权。若两者一起被复制，记录可能被解开。聊天传输仍端到端加密。",
    confirmNote: "请先完成这一次系统授权，才能保留现有密钥。切换不会恢复缺失的旧密钥，也不会删除旧记录。",
    save: "切换为基础保护",
    cancel: "继续使用钥匙串保护",
    keepPrevious: "继续使用原保护方式",
    waiting: "请先完成系统弹窗中的这一次授权，随后将保留原密钥并切换。",
    switched: "已切换为基础保护，后续读取记录密钥无需钥匙串授权。",
    title: "解锁本机记录",
    message: "请完成 macOS 钥匙串授权"
  }
};

// `screen`: the start-up screen; `opened`: a promise of the opening's outcome (null, or the error's text);
// `callChannel(channel, ...args)`: a channel call. Answers {finish()}, whose promise ends once the panel may go.
function morvelStartupProtection(screen, opened, callChannel) {
  var text = StartupProtection.text;
  var make = function (parent, tag, className, content) {
    var element = document.createElement(tag);
    if (className) element.className = className;
    if (content !== undefined) element.textContent = content;
    parent.appendChild(element);
    return element;
  };
  var panel = document.createElement("div");
  panel.id = "startupProtection";
  panel.className = "startupProtection";
  panel.hidden = true;
  make(panel, "p", "startupProtectionHint", text.hint);
  make(panel, "p", "startupProtectionNote", text.note);
  var reduce = make(panel, "button", "startupProtectionReduce", text.reduce);
  reduce.type = "button";
  var confirm = make(panel, "div", "startupProtectionConfirm");
  confirm.hidden = true;
  make(confirm, "h2", "", text.confirmTitle);
  make(confirm, "p", "", text.confirmText);
  make(confirm, "p", "startupProtectionNote", text.confirmNote);
  var save = make(confirm, "button", "startupProtectionSave", text.save);
  save.type = "button";
  var cancel = make(confirm, "button", "startupProtectionCancel", text.cancel);
  cancel.type = "button";
  var status = make(panel, "p", "startupProtectionStatus", "");
  status.setAttribute("role", "status");
  status.setAttribute("aria-live", "polite");
  screen.appendChild(panel);

  var finished = false;
  var keychain = false;
  var switching = null; // the switch under way: a promise of true (switched) or false (failed)
  var switchFailed = false;
  var onCancel = null;

  var showPanel = function () {
    panel.hidden = false;
    screen.classList.add("withProtection");
  };

  callChannel("protection-state").then(function (answer) {
    keychain = Boolean(answer) && answer.mode === "keychain";
    if (keychain && !finished) showPanel();
  }, function () {});
  var timer = setTimeout(function () {
    timer = null;
    if (finished || !keychain) return;
    showPanel();
    var title = screen.querySelector("h1");
    var message = screen.querySelector(":scope > p[role='status']");
    if (title) title.textContent = text.title;
    if (message) message.textContent = text.message;
  }, StartupProtection.SHOW_AFTER_MS);

  reduce.addEventListener("click", function () {
    confirm.hidden = false;
    reduce.hidden = true;
    screen.classList.add("confirmingProtection");
    save.focus();
  });
  cancel.addEventListener("click", function () {
    if (onCancel) {
      onCancel();
      return;
    }
    confirm.hidden = true;
    reduce.hidden = false;
    screen.classList.remove("confirmingProtection");
    reduce.focus();
  });
  save.addEventListener("click", function () {
    if (switching) return;
    save.disabled = true;
    cancel.disabled = true;
    status.textContent = text.waiting;
    switching = opened
      .then(function (outcome) {
        if (outcome !== null && outcome !== undefined) throw new Error(String(outcome));
        return callChannel("protection-select", "basic");
      })
      .then(function () {
        switchFailed = false;
        status.textContent = text.switched;
        return true;
      }, function (error) {
        switchFailed = true;
        status.textContent = error && error.message !== undefined ? String(error.message) : String(error);
        save.disabled = false;
        cancel.disabled = false;
        return false;
      })
      .then(function (switched) {
        switching = null;
        return switched;
      });
  });

  return {
    finish: async function () {
      finished = true;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      if (switching) await switching;
      if (switchFailed) {
        cancel.disabled = false;
        cancel.textContent = text.keepPrevious;
        await new Promise(function (resolve) {
          onCancel = function () {
            onCancel = null;
            resolve();
          };
        });
      }
      panel.hidden = true;
      screen.classList.remove("withProtection", "confirmingProtection");
    }
  };
}
