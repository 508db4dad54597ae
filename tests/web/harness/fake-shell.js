"use strict";
// The page tests' stand-in for the program: window.morvelShell of the real shape, answering from rules the
// test gives through window.__fakeShell, and a record of what the page did (calls, drags, errors, policy
// violations, ids asked of getElementById that the page lacks). Loaded first into every page the test server
// serves; never shipped.
(function () {
  if (window.__fakeShell) return;
  var NOT_FOUND = "命令不存在：";
  var rules = [];
  var calls = [];
  var drags = [];
  var errors = [];
  var violations = [];
  var missingIds = [];
  var listeners = new Map();
  var nextListener = 1;
  var nextSeq = 1;
  var pending = new Map();
  var windowState = null;

  // Answers and events reach the page on a later task, as they do from the program; a fake clock loaded
  // after this script does not hold them back.
  var realSetTimeout = window.setTimeout.bind(window);
  function later(fn) {
    realSetTimeout(fn, 0);
  }

  function clone(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  // The argument a rule's `match` is compared with: the channel's first argument for `legacy`, else `args`.
  function subject(call) {
    return call.command === "legacy" ? call.arg : call.args;
  }

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function matches(rule, call) {
    if (rule.command !== call.command) return false;
    if (rule.channel !== undefined && rule.channel !== call.channel) return false;
    if (rule.times !== undefined && rule.times <= 0) return false;
    if (rule.match) {
      var of = subject(call);
      if (of === null || typeof of !== "object") return false;
      for (var key in rule.match) {
        if (!same(of[key], rule.match[key])) return false;
      }
    }
    return true;
  }

  function settle(call, outcome) {
    var entry = pending.get(call.seq);
    if (!entry) return false;
    pending.delete(call.seq);
    call.state = Object.prototype.hasOwnProperty.call(outcome, "error") ? "rejected" : "resolved";
    later(function () {
      if (call.state === "rejected") entry.reject(new Error(String(outcome.error)));
      else entry.resolve(clone(outcome.ok));
    });
    return true;
  }

  // The native window of the side-panel commands, once a test gives one: its width and its monitor's width
  // (logical points, the window at the monitor's left edge), and the panel record the commands keep.
  var panelWindow = null;
  var PANEL_COMMANDS = ["prepare_side_panel", "prepare_side_panel_restore", "set_side_panel_progress"];

  // The side-panel commands answered as the program answers them, for a window that is neither full screen
  // nor maximised.
  function panelCommand(call) {
    var w = panelWindow;
    var args = call.args || {};
    var record = w.record;
    if (call.command === "prepare_side_panel") {
      var extra = args.extra;
      if (typeof extra !== "number" || !isFinite(extra) || extra < 1 || extra > 470) {
        return { error: "Invalid panel width" };
      }
      var target = Math.min(w.width + extra, w.monitorWidth);
      w.record = { active: true, start: w.width, target: target };
      return { ok: target - w.width };
    }
    if (call.command === "prepare_side_panel_restore") {
      if (!record || !record.active) return { ok: 0 };
      if (Math.abs(w.width - record.target) > 2) {
        record.active = false;
        return { ok: 0 };
      }
      var restored = Math.min(record.start, w.monitorWidth);
      w.record = { active: true, start: restored, target: record.target };
      return { ok: record.target - restored };
    }
    var progress = args.progress;
    if (typeof progress !== "number" || !isFinite(progress) || progress < 0 || progress > 1) {
      return { error: "Invalid animation progress" };
    }
    if (!record || !record.active) return { ok: null };
    w.width = record.start + progress * (record.target - record.start);
    if (progress === 0 && args.restoring === true) record.active = false;
    return { ok: null };
  }

  // The first rule that matches answers the call; a `hold` rule keeps it pending. A `fallback` rule answers
  // only when no other rule matches, wherever it stands (the default answers of the page's own start-up).
  // Side-panel commands no rule answers go to the window a test gave.
  function apply(call) {
    if (panelWindow !== null && PANEL_COMMANDS.indexOf(call.command) >= 0 && !rules.some(function (rule) {
      return matches(rule, call);
    })) {
      return settle(call, panelCommand(call));
    }
    var ordered = rules.filter(function (rule) {
      return !rule.fallback;
    }).concat(rules.filter(function (rule) {
      return rule.fallback;
    }));
    for (var i = 0; i < ordered.length; i++) {
      var rule = ordered[i];
      if (!matches(rule, call)) continue;
      if (rule.times !== undefined) rule.times--;
      if (rule.hold) {
        call.state = "held";
        return true;
      }
      return settle(call, Object.prototype.hasOwnProperty.call(rule, "error") ? { error: rule.error } : { ok: rule.ok });
    }
    return false;
  }

  function record(command, args) {
    var call = {
      seq: nextSeq++,
      command: command,
      channel: null,
      arg: null,
      args: args,
      state: "pending"
    };
    if (command === "legacy" && args && typeof args === "object") {
      call.channel = typeof args.channel === "string" ? args.channel : null;
      call.arg = Array.isArray(args.args) && args.args.length > 0 ? args.args[0] : null;
    }
    calls.push(call);
    return call;
  }

  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(new Error(String(e && e.message)));
    }
    var call = record(String(command), JSON.parse(text));
    return new Promise(function (resolve, reject) {
      pending.set(call.seq, { resolve: resolve, reject: reject });
      if (call.command.indexOf("shell:") === 0) {
        shellCommand(call);
        return;
      }
      apply(call);
    });
  }

  // The shell's own page-side commands, answered as the program answers them.
  function shellCommand(call) {
    if (call.command === "shell:event.listen") {
      settle(call, { ok: nextListener++ });
    } else if (call.command === "shell:event.unlisten") {
      settle(call, { ok: null });
    } else if (call.command === "shell:window.beginDrag") {
      drags.push(Date.now());
      settle(call, { ok: null });
    } else {
      settle(call, { error: NOT_FOUND + call.command });
    }
  }

  function listen(event, handler) {
    var name = String(event);
    return invoke("shell:event.listen", { event: name }).then(function (id) {
      listeners.set(id, { event: name, handler: handler });
      return function () {
        return unlisten(name, id);
      };
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("shell:event.unlisten", { event: String(event), id: id });
  }

  function beginDrag() {
    return invoke("shell:window.beginDrag", {});
  }

  function emit(event, payload) {
    var copy = clone(payload);
    later(function () {
      listeners.forEach(function (entry) {
        if (entry.event !== event) return;
        try {
          entry.handler({ event: event, payload: copy });
        } catch (e) {
          realSetTimeout(function () {
            throw e;
          }, 0);
        }
      });
    });
  }

  function latestSession() {
    for (var i = calls.length - 1; i >= 0; i--) {
      var call = calls[i];
      if (call.channel === "room-start" && call.arg && typeof call.arg.sessionId === "string") {
        return call.arg.sessionId;
      }
    }
    return null;
  }

  // The page's window as a window manager would leave it.
  function setWindow(state) {
    var before = windowState || { focused: document.hasFocus(), visible: !document.hidden };
    windowState = {
      focused: state.focused === undefined ? before.focused : Boolean(state.focused),
      visible: state.visible === undefined ? before.visible : Boolean(state.visible)
    };
    if (before.visible !== windowState.visible) document.dispatchEvent(new Event("visibilitychange"));
    if (before.focused !== windowState.focused) window.dispatchEvent(new Event(windowState.focused ? "focus" : "blur"));
  }

  Object.defineProperty(Document.prototype, "hasFocus", {
    configurable: true,
    value: (function (real) {
      return function () {
        return windowState ? windowState.focused : real.call(this);
      };
    })(Document.prototype.hasFocus)
  });
  ["hidden", "visibilityState"].forEach(function (name) {
    var real = Object.getOwnPropertyDescriptor(Document.prototype, name);
    Object.defineProperty(Document.prototype, name, {
      configurable: true,
      get: function () {
        if (!windowState) return real.get.call(this);
        if (name === "hidden") return !windowState.visible;
        return windowState.visible ? "visible" : "hidden";
      }
    });
  });

  // With ?interface=off the chat interface does not start (it starts only where it finds its gate): tests of
  // the bridge script alone, whose counted calls and events the interface's own listeners would share.
  var interfaceOff = new URLSearchParams(window.location.search).get("interface") === "off";

  // Ids a page asks for and does not have are faults of the page.
  var realGetElementById = Document.prototype.getElementById;
  Document.prototype.getElementById = function (id) {
    var script = document.currentScript;
    if (interfaceOff && id === "codeGate" && script && /\/interface-1\.js$/.test(script.src)) return null;
    var element = realGetElementById.call(this, id);
    if (element === null && missingIds.indexOf(String(id)) < 0) missingIds.push(String(id));
    return element;
  };

  window.addEventListener("error", function (event) {
    var target = event.target;
    if (target && target !== window && (target.src || target.href)) {
      errors.push("failed to load " + (target.src || target.href));
    } else {
      errors.push(String(event.message || (event.error && event.error.message) || "error"));
    }
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    errors.push("unhandled rejection: " + String(reason && reason.message !== undefined ? reason.message : reason));
  });
  document.addEventListener("securitypolicyviolation", function (event) {
    violations.push({
      directive: event.effectiveDirective || event.violatedDirective,
      blocked: event.blockedURI,
      sample: event.sample || ""
    });
  });

  Object.defineProperty(window, "morvelShell", {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
      window: Object.freeze({ beginDrag: beginDrag }),
      __receive: function () {}
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });

  window.__fakeShell = Object.freeze({
    answer: function (list) {
      (Array.isArray(list) ? list : [list]).forEach(function (rule) {
        rules.push(clone(rule));
      });
      // Calls waiting for an answer take it from the new rules.
      calls.forEach(function (call) {
        if (call.state === "pending" && pending.has(call.seq)) apply(call);
      });
    },
    // Rules that win over every rule given before (a test changing an answer the page already had).
    answerFirst: function (list) {
      rules.unshift.apply(rules, (Array.isArray(list) ? list : [list]).map(clone));
      calls.forEach(function (call) {
        if (call.state === "pending" && pending.has(call.seq)) apply(call);
      });
    },
    calls: function () {
      return clone(calls);
    },
    resolve: function (seq, outcome) {
      var call = calls.filter(function (c) {
        return c.seq === seq;
      })[0];
      if (!call) throw new Error("no call " + seq);
      if (!settle(call, outcome)) throw new Error("call " + seq + " is already answered");
    },
    emit: emit,
    native: function (channel, envelope) {
      emit("native-event", { channel: channel, envelope: envelope });
    },
    session: function (channel, payload, sessionId) {
      var id = sessionId === undefined ? latestSession() : sessionId;
      emit("native-event", { channel: channel, envelope: { sessionId: id, payload: payload } });
    },
    setWindow: setWindow,
    // panelWindow({width, monitorWidth}) gives the side-panel commands a window; panelWindow() reads it.
    panelWindow: function (given) {
      if (given !== undefined) {
        panelWindow = { width: Number(given.width), monitorWidth: Number(given.monitorWidth), record: null };
      }
      return panelWindow === null ? null : clone({ width: panelWindow.width, record: panelWindow.record });
    },
    drags: function () {
      return drags.slice();
    },
    errors: function () {
      return errors.slice();
    },
    violations: function () {
      return clone(violations);
    },
    missingIds: function () {
      return missingIds.slice();
    },
    pendingCount: function () {
      return pending.size;
    }
  });
})();
