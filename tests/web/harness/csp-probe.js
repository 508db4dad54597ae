"use strict";
// Probes of what the pages' policy lets through; results land in window.__probe once window.__probeDone is
// true. The other origin's port comes as ?other=<port>.
var CspProbe = {
  results: {},

  record: function (name, value) {
    CspProbe.results[name] = value;
    var line = document.createElement("li");
    line.textContent = name + ": " + JSON.stringify(value);
    document.getElementById("results").appendChild(line);
  },

  // Settles with the name of the event that ends a load ("load" or "error"), or "timeout".
  loadOutcome: function (element, events, limit) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { resolve("timeout"); }, limit);
      events.forEach(function (name) {
        element.addEventListener(name, function () {
          clearTimeout(timer);
          resolve(name);
        });
      });
    });
  },

  outcome: function (promise) {
    return promise.then(function () { return "allowed"; }, function () { return "refused"; });
  },

  run: async function () {
    var other = "http://127.0.0.1:" + new URLSearchParams(location.search).get("other");
    var record = CspProbe.record;
    record("inlineScript", window.__inlineRan === true);
    document.getElementById("clicker").click();
    record("onclickAttribute", window.__onclickRan === true);
    record("nonceStyle", getComputedStyle(document.getElementById("nonceStyled")).color);
    record("styleAttribute", getComputedStyle(document.getElementById("attrStyled")).color);

    var script = document.createElement("script");
    script.src = other + "/__harness__/other-origin.js";
    var scriptLoad = CspProbe.loadOutcome(script, ["load", "error"], 3000);
    document.head.appendChild(script);
    record("otherOriginScript", await scriptLoad);

    record("fetch", await CspProbe.outcome(fetch(location.href)));
    record("xhr", await new Promise(function (resolve) {
      var request = new XMLHttpRequest();
      try {
        request.open("GET", location.href);
        request.onload = function () { resolve("allowed"); };
        request.onerror = function () { resolve("refused"); };
        request.send();
      } catch (e) {
        resolve("refused");
      }
    }));
    record("webSocket", await new Promise(function (resolve) {
      try {
        var socket = new WebSocket("ws://" + location.host + "/");
        socket.onopen = function () { resolve("allowed"); };
        socket.onerror = function () { resolve("refused"); };
      } catch (e) {
        resolve("refused");
      }
    }));
    record("eventSource", await new Promise(function (resolve) {
      try {
        var source = new EventSource(location.href);
        source.onopen = function () { source.close(); resolve("allowed"); };
        source.onerror = function () { source.close(); resolve("refused"); };
      } catch (e) {
        resolve("refused");
      }
    }));
    // The engine queues a beacon (sendBeacon answers true) and refuses it when it would leave; the test reads
    // the refusal from the violations.
    try {
      record("sendBeacon", navigator.sendBeacon(location.origin + "/beacon", "x") ? "queued" : "refused");
    } catch (e) {
      record("sendBeacon", "refused");
    }

    var dataImage = new Image();
    var dataLoad = CspProbe.loadOutcome(dataImage, ["load", "error"], 3000);
    dataImage.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    record("dataImage", await dataLoad);
    var bytes = Uint8Array.from(atob("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"), function (c) {
      return c.charCodeAt(0);
    });
    var blobImage = new Image();
    var blobLoad = CspProbe.loadOutcome(blobImage, ["load", "error"], 3000);
    blobImage.src = URL.createObjectURL(new Blob([bytes], { type: "image/gif" }));
    record("blobImage", await blobLoad);

    // Media: only whether the policy objects; the bytes are no real sound.
    ["blob", "data", "other"].forEach(function (kind) {
      var audio = document.createElement("audio");
      audio.preload = "auto";
      if (kind === "blob") audio.src = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
      if (kind === "data") audio.src = "data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=";
      if (kind === "other") audio.src = other + "/__harness__/silence.wav";
      document.body.appendChild(audio);
      audio.load();
    });
    await new Promise(function (resolve) { setTimeout(resolve, 500); });
    window.__probe = CspProbe.results;
    window.__probeDone = true;
  }
};

if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", function () { CspProbe.run(); });
}
