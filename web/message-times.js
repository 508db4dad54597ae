"use strict";
// MorvelMessageTimes: the time labels of message rows and their refresh. Everything is local time through
// Date, so the labels follow the time zone the page runs in; stored times are never changed by them.

var MorvelMessageTimes = (function () {
  var LABEL_GAP_MS = 5 * 60 * 1000;
  var WEEKDAYS = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

  // The time of `value` in ms (a number, a Date or a date text), or null when it is not a valid time.
  function timeOf(value) {
    var ms = null;
    if (typeof value === "number") ms = value;
    else if (value instanceof Date) ms = value.getTime();
    else if (typeof value === "string" && value.trim() !== "") ms = new Date(value).getTime();
    return typeof ms === "number" && isFinite(ms) ? ms : null;
  }

  function two(number) {
    return number < 10 ? "0" + number : String(number);
  }

  function clock(date) {
    return two(date.getHours()) + ":" + two(date.getMinutes());
  }

  // Whole local calendar days from the day of `a` to the day of `b` (daylight saving days count as one).
  function dayDistance(a, b) {
    var from = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
    var to = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
    return Math.round((to - from) / 86400000);
  }

  function sameDay(a, b) {
    return dayDistance(a, b) === 0;
  }

  // The label of a message sent at `at`, read at `now`; "" for an invalid time.
  function format(at, now) {
    var ms = timeOf(at);
    if (ms === null) return "";
    var date = new Date(ms);
    var reference = timeOf(now);
    var today = new Date(reference === null ? Date.now() : reference);
    var days = dayDistance(date, today);
    if (days === 0) return clock(date);
    if (days === 1) return "昨天 " + clock(date);
    if (date.getFullYear() !== today.getFullYear()) {
      return date.getFullYear() + "年" + (date.getMonth() + 1) + "月" + date.getDate() + "日 " + clock(date);
    }
    if (days >= 2 && days <= 6) return WEEKDAYS[date.getDay()] + " " + clock(date);
    return (date.getMonth() + 1) + "月" + date.getDate() + "日 " + clock(date);
  }

  // The full date and time of `at` (the label's tooltip); "" for an invalid time.
  function full(at) {
    var ms = timeOf(at);
    if (ms === null) return "";
    var date = new Date(ms);
    return date.getFullYear() + "年" + (date.getMonth() + 1) + "月" + date.getDate() + "日 " +
      WEEKDAYS[date.getDay()] + " " + clock(date);
  }

  // For rows sent at `timestamps` (in list order): the label each row shows, or null for none. A row is
  // labelled when it starts a run, starts a new local day, or lies 5 minutes or more from the last label;
  // an invalid time gets none and the next valid row starts a new run.
  function plan(timestamps, now) {
    var list = Array.isArray(timestamps) ? timestamps : [];
    var labels = new Array(list.length);
    var lastLabel = null;
    var previous = null;
    for (var i = 0; i < list.length; i++) {
      var ms = timeOf(list[i]);
      if (ms === null) {
        labels[i] = null;
        lastLabel = null;
        previous = null;
        continue;
      }
      var date = new Date(ms);
      var labelled = lastLabel === null || previous === null || !sameDay(previous, date) ||
        Math.abs(ms - lastLabel) >= LABEL_GAP_MS;
      if (labelled) {
        labels[i] = format(ms, now);
        lastLabel = ms;
      } else {
        labels[i] = null;
      }
      previous = date;
    }
    return labels;
  }

  // What the labels depend on besides the times: the local date and the time zone's offset at `now`.
  function contextKey(now) {
    var ms = timeOf(now);
    var date = new Date(ms === null ? Date.now() : ms);
    return date.getFullYear() + "-" + (date.getMonth() + 1) + "-" + date.getDate() + "@" + date.getTimezoneOffset();
  }

  return { format: format, full: full, plan: plan, contextKey: contextKey };
})();
