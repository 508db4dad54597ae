"use strict";
// MorvelComposerPrivacy: masks a draft on screen except around the caret. While the room shows its messages
// only under the pointer, a draft is readable only as the two characters before the caret; holding the peek
// button or the reveal shortcut shows it whole until released.
var MorvelComposerPrivacy = (function () {
  var VISIBLE_CLUSTERS = 2;
  var SHORTCUT_CODE = /^(Key[A-Z]|Digit[0-9]|Space|F([1-9]|1[0-2]))$/;
  var META_REFUSED = ["KeyQ", "KeyW", "KeyH", "KeyM", "KeyC", "KeyV", "KeyX", "KeyA", "KeyZ", "Space"];
  var MODIFIER_KEYS = ["Meta", "Control", "Alt", "Shift", "OS"];
  var kPeekLabel = "按住查看";
  var kPeekTitle = "按住查看全部输入";
  var kPeekShortcutSuffix = " 查看";
  var kPeekShortcutTitleHead = "按住 ";
  var kPeekShortcutTitleTail = " 临时查看全部输入，松开恢复隐藏";
  var COPIED_FONT = ["fontFamily", "fontSize", "fontWeight", "lineHeight", "letterSpacing", "wordSpacing", "tabSize"];

  // The grapheme clusters of `text`: the platform's segmenter, else code points.
  function clusters(text) {
    if (typeof Intl !== "undefined" && typeof Intl.Segmenter === "function") {
      return Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), function (s) {
        return s.segment;
      });
    }
    return Array.from(text);
  }

  function onlyLineBreaks(cluster) {
    return /^[\r\n\u2028\u2029]+$/.test(cluster);
  }

  // The draft split at the caret: {prefix, visible, suffix}; `visible` is the last two clusters before the
  // caret, clusters of line breaks alone shown but not counted.
  function parts(value, caret) {
    var text = typeof value === "string" ? value : "";
    var at = Number.isSafeInteger(caret) ? Math.max(0, Math.min(caret, text.length)) : text.length;
    var before = clusters(text.slice(0, at));
    var counted = 0;
    var index = before.length;
    while (index > 0 && counted < VISIBLE_CLUSTERS) {
      index--;
      if (!onlyLineBreaks(before[index])) counted++;
    }
    return {
      prefix: before.slice(0, index).join(""),
      visible: before.slice(index).join(""),
      suffix: text.slice(at)
    };
  }

  // A reveal chord as stored ({code, meta, ctrl, alt, shift}), or null when it may not be used.
  function normalizeShortcut(value) {
    if (!value || typeof value !== "object" || typeof value.code !== "string") return null;
    var chord = {
      code: value.code,
      meta: value.meta === true,
      ctrl: value.ctrl === true,
      alt: value.alt === true,
      shift: value.shift === true
    };
    if (!SHORTCUT_CODE.test(chord.code)) return null;
    if (!chord.meta && !chord.ctrl && !chord.alt) return null;
    if (chord.meta && META_REFUSED.indexOf(chord.code) >= 0) return null;
    if (chord.ctrl && chord.code === "Space" && !chord.meta && !chord.alt && !chord.shift) return null;
    return chord;
  }

  // The chord as the user reads it: ⌃, ⌥, ⇧, ⌘, then the key; "" for a chord that may not be used.
  function shortcutLabel(value) {
    var chord = normalizeShortcut(value);
    if (chord === null) return "";
    var key = chord.code === "Space" ? "Space" : chord.code.replace(/^Key|^Digit/, "");
    return (chord.ctrl ? "⌃" : "") + (chord.alt ? "⌥" : "") + (chord.shift ? "⇧" : "") + (chord.meta ? "⌘" : "") +
      key;
  }

  function matches(chord, event) {
    return chord !== null && event.code === chord.code && event.metaKey === chord.meta &&
      event.ctrlKey === chord.ctrl && event.altKey === chord.alt && event.shiftKey === chord.shift;
  }

  // Wires masking to the composer's elements; answers {refresh, setShortcut, setMode, release}.
  function attach(options) {
    var input = options.input;
    var mirror = options.mirror;
    var content = options.content || mirror;
    var peek = options.peek || null;
    var quote = options.quote || null;
    var quoteContainer = options.quoteContainer || null;
    var mode = "hover";
    var shortcut = null;
    var held = false;
    var composing = false;
    var quoteHovered = false;
    var drawn = null;
    var frame = null;

    function quoteShown() {
      return quoteContainer !== null && !quoteContainer.hidden;
    }
    function active() {
      return mode === "hover" && !input.disabled && (input.value !== "" || quoteShown());
    }
    function caret() {
      return input.selectionDirection === "backward" ? input.selectionStart : input.selectionEnd;
    }
    function windowReadable() {
      return document.hasFocus() && document.visibilityState === "visible";
    }

    function paintPeek(on) {
      if (peek === null) return;
      var label = shortcutLabel(shortcut);
      peek.hidden = !on;
      peek.disabled = !on;
      peek.textContent = label === "" ? kPeekLabel : label + kPeekShortcutSuffix;
      peek.title = label === "" ? kPeekTitle : kPeekShortcutTitleHead + label + kPeekShortcutTitleTail;
    }

    function paintQuote() {
      if (quote === null) return;
      var masked = mode === "hover" && !held && !(quoteHovered && windowReadable());
      quote.classList.toggle("quote-masked", masked);
      quote.inert = masked;
      if (masked) quote.setAttribute("aria-hidden", "true");
      else quote.removeAttribute("aria-hidden");
    }

    function copyFont() {
      var style = getComputedStyle(input);
      COPIED_FONT.forEach(function (name) {
        mirror.style[name] = style[name];
      });
    }

    function refresh() {
      var on = active();
      var masked = on && !held;
      var key = [masked, input.value, input.selectionStart, input.selectionEnd, input.selectionDirection].join("\u0000");
      paintPeek(on);
      paintQuote();
      input.classList.toggle("draft-masked", masked);
      mirror.hidden = !masked;
      if (!masked) {
        if (drawn !== null) content.replaceChildren();
        drawn = null;
        return;
      }
      if (key !== drawn) {
        drawn = key;
        var split = parts(input.value, caret());
        var prefix = document.createElement("span");
        prefix.className = "draftPrefixMask";
        prefix.textContent = split.prefix;
        var visible = document.createElement("span");
        visible.className = "draftVisible";
        visible.textContent = split.visible;
        var suffix = document.createElement("span");
        suffix.className = "draftSuffixMask";
        suffix.textContent = split.suffix;
        content.replaceChildren(prefix, visible, suffix);
        copyFont();
      }
      mirror.scrollTop = input.scrollTop;
      mirror.scrollLeft = input.scrollLeft;
    }

    function hold() {
      if (!active() || held) return;
      held = true;
      refresh();
    }
    function release() {
      if (!held) return;
      held = false;
      refresh();
    }

    ["input", "click", "keyup", "select", "scroll", "compositionupdate"].forEach(function (name) {
      input.addEventListener(name, refresh);
    });
    document.addEventListener("selectionchange", function () {
      if (document.activeElement === input) refresh();
    });
    input.addEventListener("compositionstart", function () {
      composing = true;
    });
    input.addEventListener("compositionend", function () {
      composing = false;
      refresh();
    });
    input.addEventListener("keydown", function (event) {
      if (event.key === "Escape") release();
      if (composing || event.isComposing || !matches(shortcut, event)) return;
      event.preventDefault();
      hold();
    });
    input.addEventListener("keyup", function (event) {
      if (shortcut !== null && (event.code === shortcut.code || MODIFIER_KEYS.indexOf(event.key) >= 0)) release();
    });
    input.addEventListener("blur", release);
    window.addEventListener("blur", function () {
      release();
      paintQuote();
    });
    window.addEventListener("focus", paintQuote);
    document.addEventListener("visibilitychange", function () {
      release();
      paintQuote();
    });
    window.addEventListener("resize", function () {
      if (frame !== null) return;
      frame = requestAnimationFrame(function () {
        frame = null;
        drawn = null;
        refresh();
      });
    });
    if (peek !== null) {
      peek.addEventListener("pointerdown", function (event) {
        if (!event.isPrimary || event.button !== 0) return;
        event.preventDefault();
        try {
          peek.setPointerCapture(event.pointerId);
        } catch (error) {
          void error;
        }
        hold();
      });
      ["pointerup", "pointercancel", "lostpointercapture"].forEach(function (name) {
        peek.addEventListener(name, release);
      });
      peek.addEventListener("keydown", function (event) {
        if (event.key === "Escape") {
          release();
          return;
        }
        if (event.key !== " " && event.key !== "Enter") return;
        event.preventDefault();
        hold();
      });
      peek.addEventListener("keyup", function (event) {
        if (event.key === " " || event.key === "Enter" || MODIFIER_KEYS.indexOf(event.key) >= 0) release();
      });
      peek.addEventListener("blur", release);
    }
    if (quoteContainer !== null) {
      quoteContainer.addEventListener("pointerenter", function () {
        quoteHovered = true;
        paintQuote();
      });
      quoteContainer.addEventListener("pointerleave", function () {
        quoteHovered = false;
        paintQuote();
      });
    }

    refresh();
    return {
      refresh: refresh,
      setShortcut: function (value) {
        shortcut = normalizeShortcut(value);
        release();
        refresh();
      },
      setMode: function (value) {
        mode = value === "automatic" ? "automatic" : "hover";
        if (mode !== "hover") held = false;
        drawn = null;
        refresh();
      },
      release: release
    };
  }

  return {
    parts: parts,
    attach: attach,
    normalizeShortcut: normalizeShortcut,
    shortcutLabel: shortcutLabel
  };
})();
