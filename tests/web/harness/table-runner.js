"use strict";
// Runs the cases of a pure-function table (tests/web/tables/*.json) the same way under node and in the
// engine: arguments decoded ({"$bytes": base64} is a Uint8Array; {"$roomCode": {prefix, json}} is the prefix and
// the compact JSON of `json` in unpadded URL-safe base64; {"$number": "NaN"} and "±Infinity" are those numbers),
// the function found by its dotted name on the global object, its value (awaited) encoded back, and `ok`
// compared as a subset.
var TableRunner = {
  decode: function (value) {
    if (Array.isArray(value)) return value.map(TableRunner.decode);
    if (value !== null && typeof value === "object") {
      var keys = Object.keys(value);
      if (keys.length === 1 && keys[0] === "$bytes") {
        return Uint8Array.from(atob(value.$bytes), function (c) { return c.charCodeAt(0); });
      }
      if (keys.length === 1 && keys[0] === "$number") return Number(value.$number);
      if (keys.length === 1 && keys[0] === "$roomCode") {
        var bytes = new TextEncoder().encode(JSON.stringify(value.$roomCode.json));
        var binary = "";
        for (var b = 0; b < bytes.length; b++) binary += String.fromCharCode(bytes[b]);
        return value.$roomCode.prefix + btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
      }
      var out = {};
      keys.forEach(function (key) { out[key] = TableRunner.decode(value[key]); });
      return out;
    }
    return value;
  },

  encode: function (value) {
    if (value instanceof ArrayBuffer) value = new Uint8Array(value);
    if (value instanceof Uint8Array) {
      var text = "";
      for (var i = 0; i < value.length; i++) text += String.fromCharCode(value[i]);
      return { $bytes: btoa(text) };
    }
    if (Array.isArray(value)) return value.map(TableRunner.encode);
    if (value !== null && typeof value === "object") {
      var out = {};
      Object.keys(value).forEach(function (key) { out[key] = TableRunner.encode(value[key]); });
      return out;
    }
    return value === undefined ? null : value;
  },

  // Whether `actual` holds everything of `expected` (objects: their listed members; arrays: element-wise).
  subset: function (expected, actual) {
    if (Array.isArray(expected)) {
      return Array.isArray(actual) && actual.length === expected.length &&
        expected.every(function (item, i) { return TableRunner.subset(item, actual[i]); });
    }
    if (expected !== null && typeof expected === "object") {
      return actual !== null && typeof actual === "object" && !Array.isArray(actual) &&
        Object.keys(expected).every(function (key) {
          return Object.prototype.hasOwnProperty.call(actual, key) && TableRunner.subset(expected[key], actual[key]);
        });
    }
    return expected === actual;
  },

  // One case: null when it holds, else what went wrong. A case may name its own function (tables that hold
  // several rules of one area).
  runCase: async function (global, functionName, testCase) {
    var parts = (typeof testCase.function === "string" ? testCase.function : functionName).split(".");
    var owner = global;
    for (var i = 0; i < parts.length - 1; i++) owner = owner[parts[i]];
    var fn = owner[parts[parts.length - 1]];
    if (typeof fn !== "function") return "no function " + parts.join(".");
    var outcome;
    try {
      outcome = { ok: TableRunner.encode(await fn.apply(owner, TableRunner.decode(testCase.args || []))) };
    } catch (e) {
      outcome = { error: String(e && e.message !== undefined ? e.message : e) };
    }
    if (Object.prototype.hasOwnProperty.call(testCase, "error")) {
      return outcome.error === testCase.error ? null : "expected error " + JSON.stringify(testCase.error) +
        ", got " + JSON.stringify(outcome);
    }
    if (Object.prototype.hasOwnProperty.call(outcome, "error")) return "threw " + JSON.stringify(outcome.error);
    if (Object.prototype.hasOwnProperty.call(testCase, "ok") && !TableRunner.subset(testCase.ok, outcome.ok)) {
      return "expected " + JSON.stringify(testCase.ok) + ", got " + JSON.stringify(outcome.ok);
    }
    return null;
  }
};
