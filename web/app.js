"use strict";
// The interim page: shows the program's version, boots the records, lists the rooms of the answer and logs
// the events the page hears. Everything reaches the program through morvelShell.

var InterimPage = {
  // The events the page logs.
  heardEvents: ["native-event", "policy-changed", "update-progress", "native-service-event"],
  maxLogLines: 200,

  // One line of the event log (pure; node can test it).
  describeEvent: function (event) {
    var payload = event.payload === undefined ? "null" : JSON.stringify(event.payload);
    if (payload.length > 300) payload = payload.slice(0, 300) + "…";
    return event.event + " " + payload;
  },

  // The rooms of a boot answer as label texts (pure).
  roomLabels: function (answer) {
    if (!answer || !Array.isArray(answer.rooms)) return [];
    return answer.rooms.map(function (room) {
      if (room && typeof room.name === "string" && room.name !== "") return room.name;
      return room && typeof room.id === "string" ? room.id : "?";
    });
  },

  setStatus: function (text, failed) {
    var status = document.getElementById("status");
    status.textContent = text;
    status.classList.toggle("failed", Boolean(failed));
  },

  logEvent: function (event) {
    var log = document.getElementById("events");
    var line = document.createElement("li");
    line.textContent = InterimPage.describeEvent(event);
    log.appendChild(line);
    while (log.children.length > InterimPage.maxLogLines) log.removeChild(log.firstChild);
  },

  showRooms: function (answer) {
    var list = document.getElementById("rooms");
    list.replaceChildren();
    InterimPage.roomLabels(answer).forEach(function (label) {
      var item = document.createElement("li");
      item.textContent = label;
      list.appendChild(item);
    });
  },

  start: function () {
    var shell = window.morvelShell;
    if (!shell) {
      InterimPage.setStatus("页面未连接到程序", true);
      return;
    }
    InterimPage.heardEvents.forEach(function (name) {
      shell.event.listen(name, InterimPage.logEvent);
    });
    document.getElementById("header").addEventListener("mousedown", function (event) {
      if (event.button === 0 && event.target === event.currentTarget) shell.window.beginDrag();
    });
    shell.core.invoke("app_version", {}).then(function (version) {
      document.getElementById("version").textContent = String(version);
    }, function () {});
    shell.core.invoke("boot", {}).then(function (answer) {
      InterimPage.showRooms(answer);
      InterimPage.setStatus("已就绪");
    }, function (error) {
      InterimPage.setStatus(error.message, true);
    });
  }
};

if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", InterimPage.start);
}
if (typeof module !== "undefined") module.exports = InterimPage;
