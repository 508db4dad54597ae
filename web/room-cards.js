"use strict";
// morvelRoomCards: the room-card styles the page may offer (from the native catalogue, the built-in style
// first), a fair draw of a style per invitation, and the cards the native side draws, remembered per
// invitation and style. Loaded before the chat interface, which calls it from the invitation dialog.

var ROOM_CARD_ASSET = "assets/room-cards/figma-01.png";
var ROOM_CARD_CODEC_VERSION = 2;
var ROOM_CARD_MEMORY = 24;
var ROOM_CARD_STYLE_ID = /^[a-z0-9-]{1,48}$/;
var ROOM_CARD_UNSUPPORTED = "此房卡样式暂不支持";
// SHA-256 of the shipped built-in card picture; the unit test checks it against the file.
var ROOM_CARD_BUILTIN_SHA256 = "e54149fb3afaf9f8fe509e61a4bb8de5d9021988986590e7293c5bedbeca62d2";

var morvelRoomCards = (function () {
  var builtIn = {
    id: "figma-01", name: "赤日山海", version: 2, sha256: ROOM_CARD_BUILTIN_SHA256, asset: ROOM_CARD_ASSET,
    codecVersion: ROOM_CARD_CODEC_VERSION
  };
  var cards = {
    templates: {},
    defaultTemplate: builtIn.id,
    builtInTemplate: builtIn
  };
  cards.templates[builtIn.id] = builtIn;

  var shuffled = []; // ids still to draw in this round
  var lastPicked = "";
  var warming = null;
  var made = new Map(); // invitation, style and version -> the pending or finished request, oldest first

  function native() {
    return typeof haldmereNative === "undefined" ? null : haldmereNative;
  }

  // A uniform integer in [0, bound) from the secure random source: 32-bit values at or above the largest
  // multiple of `bound` are drawn again, so no value is favoured.
  cards.randomBelow = function (bound) {
    var limit = Math.floor(4294967296 / bound) * bound;
    var word = new Uint32Array(1);
    for (;;) {
      crypto.getRandomValues(word);
      if (word[0] < limit) return word[0] % bound;
    }
  };

  function sameTemplates(a, b) {
    var left = Object.keys(a);
    var right = Object.keys(b);
    return left.length === right.length && left.every(function (id, i) {
      return id === right[i] && JSON.stringify(a[id]) === JSON.stringify(b[id]);
    });
  }

  // Reads the native catalogue and adopts its styles when they differ from the current ones; a failure or an
  // empty catalogue keeps the last known styles.
  cards.prepare = function () {
    var bridge = native();
    if (bridge === null) return Promise.resolve(cards.templates);
    return Promise.resolve()
      .then(function () {
        return bridge.getRoomCardCatalog();
      })
      .then(function (catalog) {
        var next = {};
        var list = catalog && Array.isArray(catalog.cards) ? catalog.cards : [];
        list.forEach(function (card) {
          if (!card || typeof card.styleId !== "string" || !ROOM_CARD_STYLE_ID.test(card.styleId)) return;
          next[card.styleId] = {
            id: card.styleId, name: String(card.name || ""), version: Number(card.version) || 0,
            sha256: String(card.sha256 || ""), asset: ROOM_CARD_ASSET, codecVersion: ROOM_CARD_CODEC_VERSION
          };
        });
        if (Object.keys(next).length > 0 && !sameTemplates(next, cards.templates)) {
          cards.templates = next;
          shuffled = [];
        }
        return cards.templates;
      })
      .catch(function () {
        return cards.templates;
      });
  };

  cards.warmup = function () {
    if (warming === null) warming = cards.prepare();
    return warming;
  };

  // The next style id of a shuffled round of all styles; a new round never starts with the style drawn last.
  cards.pickTemplate = function () {
    if (shuffled.length === 0) {
      shuffled = Object.keys(cards.templates);
      for (var i = shuffled.length - 1; i > 0; i--) {
        var j = cards.randomBelow(i + 1);
        var kept = shuffled[i];
        shuffled[i] = shuffled[j];
        shuffled[j] = kept;
      }
      if (shuffled.length > 1 && shuffled[0] === lastPicked) {
        var first = shuffled[0];
        shuffled[0] = shuffled[shuffled.length - 1];
        shuffled[shuffled.length - 1] = first;
      }
    }
    lastPicked = shuffled.shift() || cards.defaultTemplate;
    return lastPicked;
  };

  // The native side's card ({dataURL}) for `invitation` in style `templateId`. Concurrent callers share one
  // request; successes are remembered (the newest ROOM_CARD_MEMORY), failures forgotten.
  // Errors: ROOM_CARD_UNSUPPORTED, or the native failure.
  cards.create = function (invitation, templateId) {
    if (!Object.prototype.hasOwnProperty.call(cards.templates, templateId)) {
      return Promise.reject(new Error(ROOM_CARD_UNSUPPORTED));
    }
    var template = cards.templates[templateId];
    var key = JSON.stringify([String(invitation), template.id, template.version]);
    if (made.has(key)) return made.get(key);
    var bridge = native();
    var request = Promise.resolve()
      .then(function () {
        if (bridge === null) throw new Error(ROOM_CARD_UNSUPPORTED);
        return bridge.createRoomCard({
          invitation: String(invitation), styleId: template.id, codecVersion: template.codecVersion
        });
      })
      .then(
        function (answer) {
          while (made.size > ROOM_CARD_MEMORY) made.delete(made.keys().next().value);
          return answer;
        },
        function (error) {
          if (made.get(key) === request) made.delete(key);
          throw error;
        });
    made.set(key, request);
    return request;
  };

  return cards;
})();
