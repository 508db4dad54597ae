"use strict";
// morvelAvatarPNG: cleans a chosen avatar picture into a small square PNG. Only the image header, the image
// data and the end chunk pass; colour profiles, resolutions, texts and the like are dropped, animations and
// unknown critical chunks are refused, and the cleaned picture must stay within what peers accept.
(function (global) {
  var PREFIX = "data:image/png;base64,";
  var SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  var MAX_BYTES = 65536;
  var MIN_BYTES = 33; // signature, IHDR with its 13 bytes, and nothing else yet
  var kInvalid = "头像格式无效";
  var kIncomplete = "头像数据不完整";
  var kUnsupported = "头像格式不支持";
  var kTooLarge = "头像超过 64 KB";
  var ANIMATION = ["acTL", "fcTL", "fdAT"];
  var BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

  function fail(text) {
    throw new Error(text);
  }

  function decode(dataUrl) {
    if (ArrayBuffer.isView(dataUrl)) return new Uint8Array(dataUrl.buffer, dataUrl.byteOffset, dataUrl.byteLength);
    if (typeof dataUrl !== "string" || dataUrl.indexOf(PREFIX) !== 0) fail(kInvalid);
    var body = dataUrl.slice(PREFIX.length);
    if (!BASE64.test(body) || body.length % 4 === 1) fail(kInvalid);
    var binary;
    try {
      binary = global.atob(body);
    } catch (error) {
      void error;
      fail(kInvalid);
    }
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function encode(bytes) {
    var binary = "";
    var step = 0x2000; // an argument list this long stays on the engines' fast path
    for (var i = 0; i < bytes.length; i += step) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(i + step, bytes.length)));
    }
    return PREFIX + global.btoa(binary);
  }

  // The cleaned picture of `dataUrl` (a PNG data URL; the PNG's bytes are accepted too) as a new data URL;
  // throws with the reason the picture cannot be an avatar.
  function morvelAvatarPNG(dataUrl) {
    var bytes = decode(dataUrl);
    if (bytes.length < MIN_BYTES) fail(kInvalid);
    for (var s = 0; s < SIGNATURE.length; s++) if (bytes[s] !== SIGNATURE[s]) fail(kInvalid);
    var view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var kept = [bytes.subarray(0, 8)];
    var total = 8;
    var seenHeader = false;
    var seenData = false;
    var ended = false;
    var offset = 8;
    while (offset < bytes.length) {
      if (offset + 12 > bytes.length) fail(kIncomplete);
      var length = view.getUint32(offset);
      if (length > bytes.length - offset - 12) fail(kIncomplete);
      var type = String.fromCharCode(bytes[offset + 4], bytes[offset + 5], bytes[offset + 6], bytes[offset + 7]);
      var end = offset + 12 + length;
      var chunk = bytes.subarray(offset, end);
      if (!seenHeader && type !== "IHDR") fail(kInvalid);
      if (type === "IHDR") {
        if (seenHeader || length !== 13) fail(kInvalid);
        seenHeader = true;
      } else if (type === "IDAT") {
        seenData = true;
      } else if (type === "IEND") {
        if (!seenData || length !== 0 || end !== bytes.length) fail(kInvalid);
        ended = true;
      } else if (ANIMATION.indexOf(type) >= 0 || (bytes[offset + 4] & 0x20) === 0) {
        fail(kUnsupported);
      } else {
        offset = end;
        continue; // an ancillary chunk the avatar does not need
      }
      kept.push(chunk);
      total += chunk.length;
      offset = end;
    }
    if (!ended) fail(kIncomplete);
    if (total > MAX_BYTES) fail(kTooLarge);
    var out = new Uint8Array(total);
    var at = 0;
    kept.forEach(function (part) {
      out.set(part, at);
      at += part.length;
    });
    return encode(out);
  }

  global.morvelAvatarPNG = morvelAvatarPNG;
})(typeof window !== "undefined" ? window : globalThis);
