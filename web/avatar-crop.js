"use strict";
// morvelAvatarCrop: the drag and zoom cropper of a chosen avatar picture. It checks the file, shows a square
// of the picture that the user moves and zooms, and answers a small cleaned PNG made from the decoded picture
// (never from the preview), or null when the user cancels or a newer choice outdates this one.
(function (global) {
  var TYPES = ["image/png", "image/jpeg", "image/webp"];
  var MAX_FILE_BYTES = 10 * 1024 * 1024;
  var MAX_SIDE = 16384;
  var MAX_PIXELS = 32000000;
  var MIN_ZOOM = 1;
  var MAX_ZOOM = 4;
  var SLIDER_STEP = 0.01;
  var BUTTON_STEP = 0.1;
  var EXPORT_SIZES = [128, 112, 96];
  var EXPORT_SKIP = 110000; // a canvas export longer than this cannot clean down to a picture peers accept
  var PICTURE_MAX = 87406;
  var PREVIEW_POINTS = 240;
  var PREVIEW_MAX_SCALE = 3;
  var kWrongType = "请选择 JPG、PNG 或 WebP 图片";
  var kTooBig = "请选择 10 MB 以内的图片";
  var kUnreadable = "无法读取这张图片，请换一张试试";
  var kTooLarge = "图片尺寸过大，请换一张小一些的图片";
  var kNoSizeFits = "无法处理这张图片，请换一张试试";
  var kExportFailed = "图片处理失败，请重试";
  var kCleanTooLarge = "头像超过 64 KB";

  var dialog = null; // the dialog's elements, made on first use
  var current = null; // the open crop: picture, geometry, origin, callbacks and the promise's resolver
  var ticket = 0; // outdates every earlier open()

  function make(tag, className, text) {
    var made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function closeMark() {
    var ns = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("class", "mark");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("width", "14");
    svg.setAttribute("height", "14");
    svg.setAttribute("aria-hidden", "true");
    var path = document.createElementNS(ns, "path");
    path.setAttribute("d", "M3 3l10 10M13 3L3 13");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", "1.6");
    path.setAttribute("stroke-linecap", "round");
    svg.appendChild(path);
    return svg;
  }

  function build() {
    if (dialog !== null) return dialog;
    var overlay = make("div", "overlay avatarCropOverlay");
    overlay.id = "avatarCropOverlay";
    overlay.setAttribute("role", "dialog");
    overlay.setAttribute("aria-modal", "true");
    overlay.setAttribute("aria-labelledby", "avatarCropTitle");
    overlay.setAttribute("aria-describedby", "avatarCropDescription");
    var card = make("div", "dialogCard avatarCropCard");
    var title = make("h2", "", "裁剪头像");
    title.id = "avatarCropTitle";
    var close = make("button", "closeButton avatarCropClose");
    close.type = "button";
    close.setAttribute("aria-label", "取消裁剪");
    close.appendChild(closeMark());
    var description = make("p", "avatarCropDescription", "把喜欢的部分，留在画面里。");
    description.id = "avatarCropDescription";
    var stage = make("div", "avatarCropStage");
    stage.tabIndex = 0;
    stage.setAttribute("aria-describedby", "avatarCropHint");
    var canvas = make("canvas", "avatarCropCanvas");
    stage.appendChild(canvas);
    var hint = make("p", "avatarCropHint", "拖动或方向键移动");
    hint.id = "avatarCropHint";
    var zoomRow = make("div", "avatarCropZoom");
    var zoomOut = make("button", "avatarCropZoomOut", "−");
    zoomOut.type = "button";
    zoomOut.setAttribute("aria-label", "缩小");
    var slider = make("input", "avatarCropSlider");
    slider.type = "range";
    slider.min = String(MIN_ZOOM);
    slider.max = String(MAX_ZOOM);
    slider.step = String(SLIDER_STEP);
    slider.value = "1";
    slider.setAttribute("aria-label", "缩放");
    var zoomIn = make("button", "avatarCropZoomIn", "+");
    zoomIn.type = "button";
    zoomIn.setAttribute("aria-label", "放大");
    var output = make("output", "avatarCropPercent", "100%");
    zoomRow.append(zoomOut, slider, zoomIn, output);
    var error = make("p", "formError avatarCropError");
    error.setAttribute("role", "alert");
    var buttons = make("div", "dialogButtons avatarCropButtons");
    var cancelButton = make("button", "avatarCropCancel", "取消");
    cancelButton.type = "button";
    var confirmButton = make("button", "avatarCropConfirm", "使用头像");
    confirmButton.type = "button";
    buttons.append(cancelButton, confirmButton);
    card.append(title, close, description, stage, hint, zoomRow, error, buttons);
    overlay.appendChild(card);
    document.body.appendChild(overlay);
    dialog = {
      overlay: overlay, stage: stage, canvas: canvas, slider: slider, zoomIn: zoomIn, zoomOut: zoomOut,
      output: output, error: error, confirm: confirmButton, cancel: cancelButton, close: close
    };
    wire(dialog);
    return dialog;
  }

  // --- geometry: a square of side min(width, height) / zoom around a centre kept inside the picture ---

  function side(crop) {
    return Math.min(crop.width, crop.height) / crop.zoom;
  }

  function clampCentre(crop) {
    var half = side(crop) / 2;
    crop.cx = Math.min(Math.max(crop.cx, half), crop.width - half);
    crop.cy = Math.min(Math.max(crop.cy, half), crop.height - half);
  }

  // The crop square in picture pixels: {x, y, side}.
  function square(crop) {
    var s = side(crop);
    return { x: crop.cx - s / 2, y: crop.cy - s / 2, side: s };
  }

  function setZoom(zoom) {
    if (current === null || !isFinite(zoom)) return;
    current.zoom = Math.min(Math.max(Math.round(zoom * 100) / 100, MIN_ZOOM), MAX_ZOOM);
    clampCentre(current);
    paint();
  }

  // Moves the picture by (dx, dy) picture pixels: the crop's centre goes the other way.
  function movePicture(dx, dy) {
    if (current === null) return;
    current.cx -= dx;
    current.cy -= dy;
    clampCentre(current);
    paint();
  }

  function paint() {
    if (current === null || dialog === null) return;
    var d = dialog;
    d.slider.value = current.zoom.toFixed(2);
    d.output.textContent = Math.round(current.zoom * 100) + "%";
    d.zoomOut.disabled = current.zoom <= MIN_ZOOM;
    d.zoomIn.disabled = current.zoom >= MAX_ZOOM;
    var scale = Math.min(Math.max(global.devicePixelRatio || 1, 1), PREVIEW_MAX_SCALE);
    var pixels = Math.round(PREVIEW_POINTS * scale);
    if (d.canvas.width !== pixels) d.canvas.width = pixels;
    if (d.canvas.height !== pixels) d.canvas.height = pixels;
    var context = d.canvas.getContext("2d");
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
    context.clearRect(0, 0, pixels, pixels);
    var box = square(current);
    context.drawImage(current.picture, box.x, box.y, box.side, box.side, 0, 0, pixels, pixels);
  }

  // --- export ---

  function exportAt(size) {
    var canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    var context = canvas.getContext("2d");
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
    var box = square(current);
    context.drawImage(current.picture, box.x, box.y, box.side, box.side, 0, 0, size, size);
    var made = canvas.toDataURL("image/png");
    canvas.width = 0;
    canvas.height = 0;
    return made;
  }

  // The first size whose cleaned export peers accept; throws the message to show otherwise.
  function render() {
    for (var i = 0; i < EXPORT_SIZES.length; i++) {
      var made = exportAt(EXPORT_SIZES[i]);
      if (typeof made !== "string" || made.indexOf("data:image/png;base64,") !== 0) throw new Error(kExportFailed);
      if (made.length > EXPORT_SKIP) continue;
      var cleaned;
      try {
        cleaned = global.morvelAvatarPNG(made);
      } catch (error) {
        if (error && error.message === kCleanTooLarge) continue;
        throw error;
      }
      if (typeof cleaned === "string" && cleaned.length <= PICTURE_MAX) return cleaned;
    }
    throw new Error(kNoSizeFits);
  }

  function confirm() {
    if (current === null || current.exporting) return;
    current.exporting = true;
    dialog.confirm.disabled = true;
    dialog.error.textContent = "";
    var answer = null;
    try {
      answer = render();
    } catch (error) {
      var message = error && typeof error.message === "string" && error.message !== "" ? error.message : kExportFailed;
      dialog.error.textContent = message;
    }
    if (current === null) return;
    current.exporting = false;
    dialog.confirm.disabled = false;
    if (answer !== null) finish(answer, { focus: true, notify: true });
  }

  // --- opening and closing ---

  function releasePicture(picture, url) {
    if (picture) {
      picture.onload = null;
      picture.onerror = null;
      picture.removeAttribute("src");
    }
    if (url) URL.revokeObjectURL(url);
  }

  // Closes the open crop with `answer`: the picture is released, the origin gets its focus back when asked
  // and still usable, and onToggle hears of it unless `notify` is false.
  function finish(answer, how) {
    var crop = current;
    if (crop === null) return;
    current = null;
    dialog.overlay.classList.remove("show");
    releasePicture(crop.picture, crop.url);
    var canvas = dialog.canvas;
    canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
    dialog.error.textContent = "";
    if (how.notify !== false && typeof crop.onToggle === "function") crop.onToggle(false);
    var origin = crop.origin;
    if (how.focus !== false && origin && document.contains(origin) && !origin.disabled &&
        origin.closest("[inert]") === null && origin.getClientRects().length > 0) {
      origin.focus();
    }
    crop.resolve(answer);
  }

  function cancel(how) {
    ticket += 1;
    var options = how || {};
    if (current !== null) finish(null, { focus: options.focus !== false, notify: options.notify !== false });
  }

  // Loads `file` into a picture element; rejects with the user's message when it does not decode.
  function decode(file) {
    return new Promise(function (resolve, reject) {
      var url = URL.createObjectURL(file);
      var picture = new Image();
      picture.decoding = "async";
      picture.onload = function () {
        resolve({ picture: picture, url: url });
      };
      picture.onerror = function () {
        releasePicture(picture, url);
        reject(new Error(kUnreadable));
      };
      picture.src = url;
    });
  }

  function open(file, options) {
    var given = options || {};
    cancel({ focus: false, notify: true });
    var mine = ++ticket;
    var stillCurrent = function () {
      return mine === ticket && (typeof given.isCurrent !== "function" || given.isCurrent() === true);
    };
    if (!file || typeof file.type !== "string" || TYPES.indexOf(file.type) < 0) {
      return Promise.reject(new Error(kWrongType));
    }
    if (typeof file.size !== "number" || file.size > MAX_FILE_BYTES) return Promise.reject(new Error(kTooBig));
    return decode(file).then(function (loaded) {
      var width = loaded.picture.naturalWidth;
      var height = loaded.picture.naturalHeight;
      if (!stillCurrent()) {
        releasePicture(loaded.picture, loaded.url);
        return null;
      }
      if (!(width > 0 && height > 0) || width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS) {
        releasePicture(loaded.picture, loaded.url);
        throw new Error(kTooLarge);
      }
      var d = build();
      return new Promise(function (resolve) {
        current = {
          picture: loaded.picture, url: loaded.url, width: width, height: height, zoom: 1,
          cx: width / 2, cy: height / 2, origin: given.origin || document.activeElement,
          onToggle: given.onToggle, resolve: resolve, exporting: false, drag: null
        };
        d.error.textContent = "";
        d.confirm.disabled = false;
        d.overlay.classList.add("show");
        paint();
        if (typeof current.onToggle === "function") current.onToggle(true);
        d.stage.focus();
      });
    }, function (error) {
      if (!stillCurrent()) return null;
      throw error;
    });
  }

  // --- input ---

  function focusables() {
    return Array.from(dialog.overlay.querySelectorAll("button, input, [tabindex]")).filter(function (node) {
      return !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0;
    });
  }

  function onKey(event) {
    if (current === null) return;
    if (event.key === "Escape") {
      // Only this layer closes: the dialog under it (and its draft) stays.
      event.preventDefault();
      event.stopPropagation();
      finish(null, { focus: true, notify: true });
      return;
    }
    if (event.key === "Tab") {
      var list = focusables();
      if (list.length === 0) return;
      var at = list.indexOf(document.activeElement);
      var next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
      event.preventDefault();
      list[next].focus();
      return;
    }
    if (event.target === dialog.slider && event.key.indexOf("Arrow") === 0) return;
    if (event.key === "+" || event.key === "=") {
      event.preventDefault();
      setZoom(current.zoom + BUTTON_STEP);
    } else if (event.key === "-") {
      event.preventDefault();
      setZoom(current.zoom - BUTTON_STEP);
    } else if (event.key.indexOf("Arrow") === 0 && event.target !== dialog.slider) {
      var step = side(current) * (event.shiftKey ? 0.1 : 0.02);
      var dx = event.key === "ArrowLeft" ? -step : event.key === "ArrowRight" ? step : 0;
      var dy = event.key === "ArrowUp" ? -step : event.key === "ArrowDown" ? step : 0;
      if (dx === 0 && dy === 0) return;
      event.preventDefault();
      movePicture(dx, dy);
    }
  }

  function wire(d) {
    d.overlay.addEventListener("keydown", onKey);
    d.slider.addEventListener("input", function () {
      setZoom(Number(d.slider.value));
    });
    d.zoomIn.addEventListener("click", function () {
      if (current !== null) setZoom(current.zoom + BUTTON_STEP);
    });
    d.zoomOut.addEventListener("click", function () {
      if (current !== null) setZoom(current.zoom - BUTTON_STEP);
    });
    d.confirm.addEventListener("click", confirm);
    [d.cancel, d.close].forEach(function (button) {
      button.addEventListener("click", function () {
        finish(null, { focus: true, notify: true });
      });
    });
    d.stage.addEventListener("pointerdown", function (event) {
      if (current === null || !event.isPrimary || event.button !== 0) return;
      event.preventDefault();
      d.stage.focus();
      current.drag = { id: event.pointerId, x: event.clientX, y: event.clientY };
      if (typeof d.stage.setPointerCapture === "function") d.stage.setPointerCapture(event.pointerId);
    });
    d.stage.addEventListener("pointermove", function (event) {
      if (current === null || current.drag === null || event.pointerId !== current.drag.id) return;
      var box = d.stage.getBoundingClientRect();
      var perPoint = box.width > 0 ? side(current) / box.width : 0;
      var dx = (event.clientX - current.drag.x) * perPoint;
      var dy = (event.clientY - current.drag.y) * perPoint;
      current.drag.x = event.clientX;
      current.drag.y = event.clientY;
      movePicture(dx, dy);
    });
    ["pointerup", "pointercancel", "lostpointercapture"].forEach(function (type) {
      d.stage.addEventListener(type, function (event) {
        if (current !== null && current.drag !== null && event.pointerId === current.drag.id) current.drag = null;
      });
    });
  }

  // Leaving the page ends a crop without telling anyone.
  if (typeof global.addEventListener === "function") {
    global.addEventListener("pagehide", function () {
      cancel({ focus: false, notify: false });
    });
  }

  global.morvelAvatarCrop = {
    open: open,
    cancel: cancel,
    get isOpen() {
      return current !== null;
    }
  };
})(window);
