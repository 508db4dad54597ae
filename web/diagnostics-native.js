"use strict";
// connectionDiagnostic: the diagnostics window's only way to the program. Three commands and a poll of the
// view every 1,500 ms; nothing else of the program is reachable from this page.

var connectionDiagnostic = Object.freeze({
  refreshMs: 1500,

  // The diagnostics view (version, rows, attempts, generation).
  getState: function () {
    return window.morvelShell.core.invoke("diagnostic_state", {});
  },

  // Puts the report on the clipboard.
  copy: function () {
    return window.morvelShell.core.invoke("diagnostic_copy", {});
  },

  // Retries the connection of the session the view came from; answers the new view. A view of an older
  // session is refused by the program.
  retry: function (generation) {
    return window.morvelShell.core.invoke("diagnostic_retry", { generation: String(generation) });
  },

  // Passes a fresh view to `callback` every 1,500 ms; a failed question is skipped without a word. Answers the
  // function that stops the polling.
  onState: function (callback) {
    var timer = setInterval(function () {
      connectionDiagnostic.getState().then(callback, function () {});
    }, connectionDiagnostic.refreshMs);
    return function () {
      clearInterval(timer);
    };
  }
});
