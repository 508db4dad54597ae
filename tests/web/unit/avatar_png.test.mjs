// The avatar picture cleaner on PNGs built here chunk by chunk: what passes unchanged, what is dropped, and
// the exact refusal for each malformed or unsupported picture.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts } from "./load.mjs";

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const PREFIX = "data:image/png;base64,";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// One chunk: length, type, data, check value; `length` overrides the written length.
function chunk(type, data = [], length = data.length) {
  const typed = [...type].map((c) => c.charCodeAt(0));
  const out = [];
  const word = (n) => out.push((n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
  word(length);
  out.push(...typed, ...data);
  word(crc32([...typed, ...data]));
  return out;
}

// A 1 x 1 RGBA picture's chunks.
const IHDR = chunk("IHDR", [0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0]);
const IDAT = chunk("IDAT", [0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d]);
const IEND = chunk("IEND");
const ICCP = chunk("iCCP", [0x70, 0x00, 0x00, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01]);
const PHYS = chunk("pHYs", [0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1]);

function png(...chunks) {
  return Uint8Array.from([...SIGNATURE, ...chunks.flat()]);
}

function dataUrl(bytes) {
  return PREFIX + Buffer.from(bytes).toString("base64");
}

const clean = loadScripts(["avatar-png.js"]).morvelAvatarPNG;

function refusal(input) {
  try {
    clean(input);
  } catch (error) {
    return error.message;
  }
  return null;
}

test("a plain 1 x 1 PNG comes back unchanged", () => {
  const url = dataUrl(png(IHDR, IDAT, IEND));
  assert.equal(clean(url), url);
});

test("colour profile and resolution chunks are dropped, the image data kept in order", () => {
  const second = chunk("IDAT", [0x00]);
  assert.equal(clean(dataUrl(png(IHDR, ICCP, IDAT, PHYS, second, chunk("tEXt", [0x61, 0, 0x62]), IEND))),
    dataUrl(png(IHDR, IDAT, second, IEND)));
});

test("the PNG's bytes are accepted as well as its data URL", () => {
  assert.equal(clean(png(IHDR, PHYS, IDAT, IEND)), dataUrl(png(IHDR, IDAT, IEND)));
});

const jpeg = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, ...new Array(40).fill(0)]);
const big = new Array(65536 - 8 - IHDR.length - IEND.length - 12 + 1).fill(0);

// [what, data URL, refusal]
const REFUSALS = [
  ["an animation control chunk", dataUrl(png(IHDR, chunk("acTL", [0, 0, 0, 1, 0, 0, 0, 0]), IDAT, IEND)), "头像格式不支持"],
  ["a frame control chunk", dataUrl(png(IHDR, IDAT, chunk("fcTL", new Array(26).fill(0)), IEND)), "头像格式不支持"],
  ["an unknown critical chunk", dataUrl(png(IHDR, chunk("ZZZZ", [1]), IDAT, IEND)), "头像格式不支持"],
  ["a chunk running past the end", dataUrl(png(IHDR, IDAT, chunk("IEND", [], 4))), "头像数据不完整"],
  ["a cut chunk header", dataUrl(png(IHDR, IDAT, [0, 0, 0])), "头像数据不完整"],
  ["data without IEND", dataUrl(png(IHDR, IDAT)), "头像数据不完整"],
  ["bytes after IEND", dataUrl(png(IHDR, IDAT, IEND, [0])), "头像格式无效"],
  ["a chunk after IEND", dataUrl(png(IHDR, IDAT, IEND, PHYS)), "头像格式无效"],
  ["IDAT before IHDR", dataUrl(png(IDAT, IHDR, IEND)), "头像格式无效"],
  ["an ancillary chunk before IHDR", dataUrl(png(PHYS, IHDR, IDAT, IEND)), "头像格式无效"],
  ["two IHDR", dataUrl(png(IHDR, IHDR, IDAT, IEND)), "头像格式无效"],
  ["IHDR of length 12", dataUrl(png(chunk("IHDR", new Array(12).fill(0)), IDAT, IEND)), "头像格式无效"],
  ["IEND of length 1", dataUrl(png(IHDR, IDAT, chunk("IEND", [0]))), "头像格式无效"],
  ["IEND without IDAT", dataUrl(png(IHDR, IEND)), "头像格式无效"],
  ["32 bytes", dataUrl(png(IHDR, [0, 0, 0]).subarray(0, 32)), "头像格式无效"],
  ["a JPEG", dataUrl(jpeg), "头像格式无效"],
  ["a JPEG data URL", "data:image/jpeg;base64," + Buffer.from(png(IHDR, IDAT, IEND)).toString("base64"), "头像格式无效"],
  ["a broken signature", dataUrl(png(IHDR, IDAT, IEND).map((b, i) => (i === 1 ? 0x51 : b))), "头像格式无效"],
  ["text that is not base64", PREFIX + "iVBO*w0KGgo=", "头像格式无效"],
  ["not a text", 42, "头像格式无效"],
  ["a result of 65,537 bytes", dataUrl(png(IHDR, chunk("IDAT", big), IEND)), "头像超过 64 KB"],
];

test("malformed and unsupported pictures are refused with their reason", async (t) => {
  for (const [what, input, expected] of REFUSALS) {
    await t.test(what, () => assert.equal(refusal(input), expected));
  }
});

test("a result of exactly 65,536 bytes passes, ancillary chunks around it not counted", () => {
  const fits = png(IHDR, chunk("IDAT", big.slice(1)), IEND);
  assert.equal(fits.length, 65536);
  const url = dataUrl(png(IHDR, ICCP, chunk("IDAT", big.slice(1)), PHYS, IEND));
  assert.equal(clean(url), dataUrl(fits));
});
