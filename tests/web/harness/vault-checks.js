"use strict";
// The message vault's checks, run unchanged under node (tests/web/unit/vault.test.mjs) and in the engine
// (tests/web/page/test_vault.py) against the global object `g` that holds the chat interface's functions.
// Each check answers null when it holds, else what went wrong.
var VaultChecks = (function () {
  function pattern(length) {
    var bytes = new Uint8Array(length);
    for (var i = 0; i < length; i++) bytes[i] = (i * 31 + 7) & 255;
    return bytes;
  }

  function sameBytes(a, b) {
    if (!(a instanceof Uint8Array) || !(b instanceof Uint8Array) || a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  function allZero(bytes) {
    return bytes instanceof Uint8Array && bytes.every(function (b) { return b === 0; });
  }

  async function failure(promise) {
    try {
      await promise;
      return null;
    } catch (error) {
      return String(error && error.message !== undefined ? error.message : error);
    }
  }

  // A copy of the sealed fields of `part` without its live key, as a part reads once its key is released.
  function withoutLiveKey(part) {
    var copy = {};
    Object.keys(part).forEach(function (key) {
      if (key !== "liveKey") copy[key] = part[key] instanceof Uint8Array ? part[key].slice() : part[key];
    });
    return copy;
  }

  var SEALED = ["liveKey", "iv", "cipher", "metaIv", "metaCipher", "wrapIv", "wrappedKey"];

  var checks = [
    ["texts open as they were sealed", async function (g) {
      var key = await g.createSessionKey();
      var texts = ["今晚八点见。", "长".repeat(20000), "👍🏽 家 👨‍👩‍👧 🐻‍❄️"];
      if ((await g.sealTextPart(key, "")) !== null) return "the empty text has a part";
      if ((await g.openTextPart(key, null)) !== "") return "no part is not the empty text";
      for (var i = 0; i < texts.length; i++) {
        var part = await g.sealTextPart(key, texts[i]);
        var shape = [part.kind, part.iv.length, part.wrapIv.length, part.liveKey.length].join();
        if (shape !== "text,12,12,32") return "part shape of text " + i + ": " + shape;
        if ((await g.openTextPart(key, part)) !== texts[i]) return "text " + i + " differs";
        var unwrapped = await g.openTextPart(key, withoutLiveKey(part));
        if (unwrapped !== texts[i]) return "text " + i + " unwrapped differs";
      }
      return null;
    }],
    ["two seals of one text share nothing", async function (g) {
      var key = await g.createSessionKey();
      var a = await g.sealTextPart(key, "今晚八点见。");
      var b = await g.sealTextPart(key, "今晚八点见。");
      var same = ["iv", "wrapIv", "cipher", "wrappedKey", "liveKey"].filter(function (field) {
        return sameBytes(a[field], b[field]);
      });
      return same.length === 0 ? null : "equal: " + same.join(", ");
    }],
    ["the session key cannot be exported", async function (g) {
      var key = await g.createSessionKey();
      if (key.extractable !== false) return "extractable";
      if (key.algorithm.name !== "AES-GCM" || key.algorithm.length !== 256) {
        return "algorithm " + JSON.stringify(key.algorithm);
      }
      if (key.usages.slice().sort().join() !== "decrypt,encrypt") return "usages " + key.usages.join();
      var raw = await failure(crypto.subtle.exportKey("raw", key));
      var jwk = await failure(crypto.subtle.exportKey("jwk", key));
      return raw !== null && jwk !== null ? null : "exported";
    }],
    ["a part does not open under another session key", async function (g) {
      var key = await g.createSessionKey();
      var other = await g.createSessionKey();
      var part = await g.sealTextPart(key, "今晚八点见。");
      var text = await failure(g.openTextPart(other, withoutLiveKey(part)));
      var file = await g.sealFilePart(key, new File([pattern(100)], "a.png", { type: "image/png" }));
      var meta = await failure(g.readFileMeta(other, withoutLiveKey(file)));
      if (text === null || meta === null) return "opened under another key";
      var own = await g.openTextPart(key, withoutLiveKey(part));
      return own === "今晚八点见。" ? null : "not opened under its key";
    }],
    ["a file of exactly 12 MiB seals and opens byte for byte", async function (g) {
      var key = await g.createSessionKey();
      var bytes = pattern(12 * 1024 * 1024);
      var part = await g.sealFilePart(key, new File([bytes], "a.png", { type: "image/png" }));
      var opened = await g.openFilePart(key, part);
      if (!sameBytes(opened.bytes, bytes)) return "bytes differ";
      if (opened.name !== "a.png" || opened.type !== "image/png" || opened.size !== bytes.length) {
        return "metadata " + JSON.stringify([opened.name, opened.type, opened.size]);
      }
      var meta = await g.readFileMeta(key, part);
      if (JSON.stringify(meta) !== JSON.stringify({ name: "a.png", type: "image/png", size: 12582912 })) {
        return "meta " + JSON.stringify(meta);
      }
      var larger = new File([bytes, new Uint8Array(1)], "a.png", { type: "image/png" });
      var over = await failure(g.sealFilePart(key, larger));
      if (over !== "a.png 超过 12 MB 限制") return "one byte more: " + over;
      var untyped = await g.sealFilePart(key, new File([pattern(3)], "notes"));
      var untypedMeta = await g.readFileMeta(key, untyped);
      return untypedMeta.type === "application/octet-stream" ? null : "untyped as " + untypedMeta.type;
    }],
    ["a sticker part keeps its bytes, name, MIME and size", async function (g) {
      var key = await g.createSessionKey();
      var bytes = pattern(40);
      var binary = "";
      for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
      var sticker = { data: btoa(binary), name: "wave.gif", mime: "image/gif", width: 64, height: 48 };
      var part = await g.sealStickerPart(key, sticker);
      var opened = await g.openFilePart(key, part);
      if (!sameBytes(opened.bytes, bytes) || opened.name !== "wave.gif" || opened.type !== "image/gif") {
        return "opened wrongly";
      }
      var fields = JSON.stringify({ width: 64, height: 48, mime: "image/gif" });
      return JSON.stringify(part.sticker) === fields ? null : "sticker fields";
    }],
    ["a lazy part's metadata defaults", async function (g) {
      var cases = [
        [{}, { name: "图片", type: "image/png", size: 0 }],
        [{ mime: "image/gif", size: 9 }, { name: "图片", type: "image/gif", size: 9 }],
        [{ name: "a.jpg", type: "image/jpeg", mime: "image/gif", width: 4, height: 3 },
          { name: "a.jpg", type: "image/jpeg", size: 0, width: 4, height: 3 }]
      ];
      for (var i = 0; i < cases.length; i++) {
        var part = g.makeLazyPart({ messageId: "m", index: i, epoch: 1 }, cases[i][0]);
        var want = cases[i][1];
        var wrong = Object.keys(want).filter(function (k) { return part.mediaMeta[k] !== want[k]; });
        if (wrong.length > 0) return "case " + i + ": " + wrong.join();
        if (part.historyMedia.index !== i || part.cipher !== undefined) return "case " + i + " source";
      }
      return null;
    }],
    ["dropping the cipher zeroes every array and a lazy part loads again", async function (g) {
      var key = await g.createSessionKey();
      var answers = [];
      g.haldmereNative = {
        getHistoryMedia: function (messageId, index) {
          var answer = { data: pattern(50), name: "", type: "image/webp" };
          answers.push([messageId, index, answer]);
          return Promise.resolve(answer);
        }
      };
      g.vaultRoomOpen = function () { return true; };
      g.sessionKey = key;
      var part = g.makeLazyPart({ messageId: "m1", index: 0, epoch: g.sessionEpoch }, { name: "p.webp" });
      var opened = await g.openFilePart(key, part);
      if (answers.length !== 1 || answers[0][0] !== "m1" || answers[0][1] !== 0) {
        return "asked " + JSON.stringify(answers);
      }
      if (!allZero(answers[0][2].data)) return "the answer's bytes were not zeroed";
      if (!sameBytes(opened.bytes, pattern(50)) || opened.name !== "p.webp") return "first load wrong";
      var held = SEALED.map(function (field) { return part[field]; });
      g.dropPartCipher(part);
      if (held.some(function (bytes) { return bytes === undefined; })) return "a sealed field was missing";
      if (!held.every(allZero)) return "not zeroed";
      var left = SEALED.filter(function (field) { return field in part; });
      if (left.length > 0) return "left: " + left.join();
      var again = await g.openFilePart(key, part);
      if (answers.length !== 2 || !sameBytes(again.bytes, pattern(50))) return "not loaded again";
      var file = await g.sealFilePart(key, new File([pattern(10)], "f.png", { type: "image/png" }));
      var fileHeld = SEALED.map(function (field) { return file[field]; });
      g.dropPartCipher(file);
      var fileLeft = SEALED.some(function (field) { return field in file; });
      if (!fileHeld.every(allZero) || fileLeft) return "file part not dropped";
      return null;
    }],
    ["a wiped part is disposed and never loads", async function (g) {
      var key = await g.createSessionKey();
      var calls = 0;
      g.haldmereNative = {
        getHistoryMedia: function () {
          calls++;
          return Promise.resolve({ data: pattern(5), name: "x.png", type: "image/png" });
        }
      };
      g.vaultRoomOpen = function () { return true; };
      g.sessionKey = key;
      var part = g.makeLazyPart({ messageId: "m2", index: -1, epoch: g.sessionEpoch }, {});
      await g.loadLazyPart(part);
      var held = SEALED.map(function (field) { return part[field]; });
      g.wipePart(part);
      if (part.disposed !== true) return "not disposed";
      if (!held.every(allZero)) return "not zeroed";
      var left = SEALED.some(function (field) { return field in part; });
      if (left || part.historyMedia !== undefined || part.mediaMeta !== undefined) return "fields left";
      var error = await failure(g.loadLazyPart(part));
      if (error !== "图片已隐藏" || calls !== 1) return "wiped part loaded: " + error + " after " + calls;
      var text = await g.sealTextPart(key, "bye");
      g.wipePart(text);
      return (await failure(g.openTextPart(key, text))) !== null ? null : "a wiped text opened";
    }]
  ];

  return {
    names: checks.map(function (check) { return check[0]; }),
    run: async function (g, name) {
      var check = checks.filter(function (c) { return c[0] === name; })[0];
      try {
        return await check[1](g);
      } catch (error) {
        return "threw " + String(error && error.message !== undefined ? error.message : error);
      }
    }
  };
})();
