"use strict";
// morvelWelcome: the first-run guide inside the start-up screen. Three steps (how a message is encrypted, with a
// send demonstration; how the local records are protected, applied on the native side; local text checking,
// off in this version). The chat interface opens and closes the screen, passes keys here while it shows and asks
// `canFinish` before recording completion. WelcomeGuide holds the fixed texts and the demonstration's phases.

var WelcomeGuide = {
  DEFAULT_DRAFT: "今晚八点见。",
  CIPHER: "7f 3a 9c e2",
  RELAY_COPY: ["7f 3a 9c e2", "a8 04 d1 6b"],
  RELAY_EMPTY: ["·· ·· ·· ··", "·· ·· ·· ··"],
  STEP_NAMES: ["加密方式", "本机保护", "本地 AI"],
  FINISH: "开始聊天",
  NEXT_KEYCHAIN: "使用钥匙串",
  NEXT_BASIC: "使用基础保护",
  SEND: "演示发送",
  REPLAY: "重放加密发送示范",
  TRAVEL_MS: 1050,
  TRAVEL_EASING: "cubic-bezier(0.4, 0, 0.2, 1)",
  // The run after the press: [phase, announcement, wait in ms, travel before the phase].
  RUN: [
    [1, "明文仍在你的电脑里，开始本机加密。", 1200, null],
    [2, "加密完成。消息变成密文之后才会离开本机。", 1100, null],
    [3, "云端收到的是密文正文，没有正文的解密钥匙。", 1450, "relay"],
    [4, "对方电脑收到密文。", 1100, "receiver"],
    [5, "对方在自己的电脑上解密。", 1100, null]
  ],
  END_ANNOUNCEMENT: "示范完成：正文在发送方电脑加密，云端与接收方先收到密文，对方在本机解密后才能阅读。",

  // What the scene shows in `phase` (0-6) with `draft` (pure). "$draft" and "$cipher" are replaced.
  phase: function (phase, draft) {
    var T = WelcomeGuide;
    var rows = [
      ["试着点发送，看看这句话如何到达对方。", "$cipher", "本机加密完成", "点击发送后，在本机加密", "输入明文 → 本机加密", false, "等待密文", 0, "$draft"],
      ["发送已点击：明文仍在你的电脑里，正在加密。", "$draft", "正在本机加密", "加密中 · 未离开本机", "明文仍在这台电脑里", false, "等待密文", 0, "本机正在加密…"],
      ["本机加密完成。接下来，只有密文会离开电脑。", "$cipher", "本机加密完成", "已在本机完成加密", "密文从这台电脑出发", false, "等待密文", 0, "密文已准备好"],
      ["云端收到密文正文，只负责转发。", "$cipher", "本机加密完成", "已在本机完成加密", "密文从这台电脑出发", true, "已收到密文", 0, "密文已准备好"],
      ["对方电脑收到的也是密文，还没有解密。", "$cipher", "本机加密完成", "已在本机完成加密", "密文从这台电脑出发", true, "已收到密文", 4, "密文已准备好"],
      ["对方正在自己的电脑里解密。", "$cipher", "本机加密完成", "已在本机完成加密", "密文从这台电脑出发", true, "已收到密文", 5, "密文已准备好"],
      ["对方已读到原文；云端保留的仍然是密文。", "$cipher", "本机加密完成", "已在本机完成加密", "密文从这台电脑出发", true, "已收到密文", 6, "$draft"]
    ];
    var receivers = {
      0: ["等待消息…", "到达本机后才解密。", "等待接收密文", "收到密文 → 本机解密"],
      4: ["$cipher", "已收密文，待解密。", "已收到密文", "收到密文 → 本机解密"],
      5: ["$cipher", "正在本机解密…", "解密中 · 仅在本机", "收到密文 → 本机解密"],
      6: ["$draft", "已恢复为原文。", "已在本机完成解密", "恢复明文，只有对方可读"]
    };
    var fill = function (text) {
      return text === "$draft" ? draft : text === "$cipher" ? T.CIPHER : text;
    };
    var row = rows[phase];
    var receiver = receivers[row[7]].map(fill);
    return {
      status: row[0], sealed: fill(row[1]), sealedState: row[2], senderSeal: row[3], senderCaption: row[4],
      relay: (row[5] ? T.RELAY_COPY : T.RELAY_EMPTY).slice(), relayState: row[6],
      received: receiver[0], receivedNote: receiver[1], receiverSeal: receiver[2], receiverCaption: receiver[3],
      input: fill(row[8]), send: phase === 6 ? T.REPLAY : T.SEND
    };
  },

  // Whether the user may finish the guide (pure).
  canFinish: function (state) {
    return state.chosen === true && state.step === 2 && state.busy !== true;
  },

  // The next button of step 2 after the choice (pure).
  applyLabel: function (protection) {
    return protection === "local" ? WelcomeGuide.NEXT_BASIC : WelcomeGuide.NEXT_KEYCHAIN;
  }
};

var morvelWelcome = (function () {
  var state = {
    step: 0, protection: "keychain", chosen: false, busy: false, running: false, demoComplete: false,
    generation: 0, draft: WelcomeGuide.DEFAULT_DRAFT, phase: 0
  };
  var ui = null;
  var animations = [];

  function all(selector) {
    return Array.prototype.slice.call(ui.card.querySelectorAll(selector));
  }

  function wire() {
    var card = document.getElementById("welcomeCard");
    ui = {
      card: card,
      steps: [],
      panes: [],
      scene: card.querySelector(".welcomeScene"),
      input: card.querySelector(".welcomeDemoInput"),
      send: card.querySelector(".welcomeDemoSend"),
      packet: card.querySelector(".welcomePacket"),
      status: document.getElementById("startupStatus"),
      announce: card.querySelector(".welcomeAnnounce"),
      finish: document.getElementById("startupContinue")
    };
    ui.steps = all(".welcomeStep");
    ui.panes = all(".welcomePane");
    ui.steps.forEach(function (button) {
      button.addEventListener("click", function () {
        go(Number(button.dataset.go));
      });
    });
    ui.panes.forEach(function (pane, index) {
      var next = pane.querySelector(".welcomeNext");
      var back = pane.querySelector(".welcomeBack");
      if (back) back.addEventListener("click", function () { go(index - 1); });
      if (index === 0) next.addEventListener("click", function () { go(1); });
      if (index === 1) next.addEventListener("click", function () {
        apply().then(function (applied) {
          if (applied) go(2);
        });
      });
    });
    all('input[name="welcomeProtection"]').forEach(function (radio) {
      radio.addEventListener("change", function () {
        if (!radio.checked) return;
        state.protection = radio.value === "local" ? "local" : "keychain";
        state.chosen = false;
        paint();
      });
    });
    ui.send.addEventListener("click", function () { demonstrate(); });
    ui.input.addEventListener("keydown", function (event) {
      if (event.key === "Enter" && !event.isComposing && event.keyCode !== 229) {
        event.preventDefault();
        demonstrate();
      }
    });
    ui.input.addEventListener("input", function () {
      state.draft = ui.input.value;
      state.demoComplete = false;
      showPhase(0);
    });
    window.addEventListener("resize", function () {
      if (state.running) cancelDemo();
    });
    showPhase(0);
    paint();
  }

  function say(text) {
    ui.status.textContent = text;
  }

  function announce(text) {
    ui.announce.textContent = text;
  }

  function paint() {
    ui.panes.forEach(function (pane, index) {
      var current = index === state.step;
      pane.inert = !current;
      pane.hidden = !current;
      if (current) pane.removeAttribute("aria-hidden");
      else pane.setAttribute("aria-hidden", "true");
    });
    ui.steps.forEach(function (button, index) {
      if (index === state.step) button.setAttribute("aria-current", "step");
      else button.removeAttribute("aria-current");
      button.disabled = state.busy || (index === 2 && !state.chosen);
    });
    all('input[name="welcomeProtection"]').forEach(function (radio) {
      radio.checked = radio.value === state.protection;
      radio.disabled = state.busy;
    });
    all(".welcomeFigure").forEach(function (figure) {
      figure.classList.toggle("selected", figure.dataset.choice === state.protection);
    });
    all(".welcomeNext, .welcomeBack").forEach(function (button) {
      button.disabled = state.busy;
    });
    ui.panes[1].querySelector(".welcomeNext").textContent = WelcomeGuide.applyLabel(state.protection);
    ui.finish.textContent = WelcomeGuide.FINISH;
  }

  function showPhase(phase) {
    state.phase = phase;
    var view = WelcomeGuide.phase(phase, state.draft);
    var scene = ui.scene;
    scene.dataset.phase = String(phase);
    scene.querySelector(".welcomeSealedText").textContent = view.sealed;
    scene.querySelector(".welcomeSealedState").textContent = view.sealedState;
    scene.querySelector(".welcomeSenderSeal").textContent = view.senderSeal;
    scene.querySelector(".welcomeSenderCaption").textContent = view.senderCaption;
    scene.querySelector(".welcomeRelayState").textContent = view.relayState;
    all(".welcomeRelayLine").forEach(function (line, index) {
      line.textContent = view.relay[index];
    });
    scene.querySelector(".welcomeReceived").textContent = view.received;
    scene.querySelector(".welcomeReceivedNote").textContent = view.receivedNote;
    scene.querySelector(".welcomeReceiverSeal").textContent = view.receiverSeal;
    scene.querySelector(".welcomeReceiverCaption").textContent = view.receiverCaption;
    if (ui.input.value !== view.input) ui.input.value = view.input;
    ui.send.textContent = view.send;
    ui.card.querySelector(".welcomeDemoStatus").textContent = view.status;
  }

  function stopTravel() {
    animations.forEach(function (animation) {
      animation.cancel();
    });
    animations = [];
    ui.packet.hidden = true;
  }

  function setDemoControls(enabled) {
    ui.input.disabled = !enabled;
    ui.send.disabled = !enabled;
  }

  // Cancels a running demonstration: the scene shows its start, or its end when it had played through.
  function cancelDemo() {
    state.generation++;
    state.running = false;
    stopTravel();
    setDemoControls(true);
    showPhase(state.demoComplete ? 6 : 0);
  }

  function wait(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function reducedMotion() {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  // The packet moves from one part of the scene to another; nothing waits for the movement itself.
  function travel(to) {
    var scene = ui.scene.getBoundingClientRect();
    var from = ui.scene.querySelector(to === "relay" ? ".welcomeSealed" : ".welcomeServer").getBoundingClientRect();
    var target = ui.scene.querySelector(to === "relay" ? ".welcomeRelayBody" : ".welcomeReceived")
      .getBoundingClientRect();
    ui.packet.hidden = false;
    if (typeof ui.packet.animate === "function") {
      var at = function (rect) {
        return "translate(" + (rect.left - scene.left) + "px, " + (rect.top - scene.top) + "px)";
      };
      animations.push(ui.packet.animate([{ transform: at(from) }, { transform: at(target) }], {
        duration: WelcomeGuide.TRAVEL_MS, easing: WelcomeGuide.TRAVEL_EASING, fill: "forwards"
      }));
    }
    return wait(WelcomeGuide.TRAVEL_MS);
  }

  function finishDemo() {
    stopTravel();
    setDemoControls(true);
    state.running = false;
    state.demoComplete = true;
    showPhase(6);
    announce(WelcomeGuide.END_ANNOUNCEMENT);
  }

  async function demonstrate() {
    if (state.running || state.step !== 0) return;
    var text = ui.input.value.trim();
    if (text === "") {
      ui.input.focus();
      return;
    }
    state.draft = text;
    cancelDemo();
    var generation = state.generation;
    state.running = true;
    state.demoComplete = false;
    setDemoControls(false);
    if (reducedMotion()) {
      finishDemo();
      return;
    }
    for (var i = 0; i < WelcomeGuide.RUN.length; i++) {
      var stage = WelcomeGuide.RUN[i];
      if (stage[3]) {
        await travel(stage[3]);
        if (generation !== state.generation) return;
        stopTravel();
      }
      showPhase(stage[0]);
      announce(stage[1]);
      await wait(stage[2]);
      if (generation !== state.generation) return;
    }
    finishDemo();
  }

  function go(step) {
    if (state.busy || !(step >= 0 && step <= 2)) return;
    if (step === 2 && !state.chosen) return;
    say("");
    cancelDemo();
    state.step = step;
    paint();
    announce("第 " + (step + 1) + " 步：" + WelcomeGuide.STEP_NAMES[step]);
  }

  // Applies the chosen protection natively; answers whether it was applied.
  async function apply() {
    if (state.busy) return false;
    state.busy = true;
    say("");
    paint();
    var applied = false;
    try {
      await window.haldmereNative.setLocalProtection(state.protection === "local" ? "basic" : "keychain");
      state.chosen = true;
      applied = true;
    } catch (error) {
      say(NativeBridge.cleanMessage(error, ""));
      if (typeof ui.status.scrollIntoView === "function") ui.status.scrollIntoView({ block: "nearest" });
    }
    state.busy = false;
    paint();
    return applied;
  }

  function focusables() {
    return all("button, input").filter(function (element) {
      if (element.disabled || element.closest("[inert]") || element.closest("[hidden]")) return false;
      return element.getClientRects().length > 0;
    });
  }

  var api = {
    // Back to `target` (default the first step) with a fresh demonstration, then the protection read anew.
    reset: function (target) {
      state.demoComplete = false;
      cancelDemo();
      state.chosen = false;
      state.busy = false;
      state.step = target >= 0 && target <= 2 ? Number(target) : 0;
      state.protection = "keychain";
      state.draft = WelcomeGuide.DEFAULT_DRAFT;
      say("");
      showPhase(0);
      paint();
      return Promise.resolve().then(function () {
        return window.haldmereNative.getLocalProtection();
      }).then(function (answer) {
        var mode = answer && typeof answer === "object" ? answer.mode : null;
        state.protection = mode === "basic" ? "local" : "keychain";
        state.chosen = Boolean(answer && typeof answer === "object" && answer.locked === false);
        paint();
      }, function () {});
    },
    get canFinish() {
      return WelcomeGuide.canFinish(state);
    },
    cancel: function () {
      cancelDemo();
    },
    focus: function () {
      var next = ui.panes[state.step].querySelector(".welcomeNext");
      if (next) next.focus();
    },
    // Keys while the guide shows: answers whether the key was the guide's.
    handleKey: function (event) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        return true;
      }
      // Shift+Tab arrives under X11 as the left-tab key, which the engine may name "Unidentified".
      if (event.key !== "Tab" && event.code !== "Tab") return false;
      var list = focusables();
      if (list.length === 0) return false;
      event.preventDefault();
      var at = list.indexOf(document.activeElement);
      var next;
      if (event.shiftKey) next = at <= 0 ? list[list.length - 1] : list[at - 1];
      else next = at < 0 || at === list.length - 1 ? list[0] : list[at + 1];
      next.focus();
      return true;
    },
    // For the interface and the tests: the state as plain values.
    get state() {
      return JSON.parse(JSON.stringify(state));
    }
  };

  // Wired once, when the page that holds the guide has its markup.
  if (typeof document !== "undefined") {
    var start = function () {
      if (document.getElementById("welcomeCard")) wire();
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
    else start();
  }
  return api;
})();
