// By hand: cleaning an avatar picture with morvelAvatarPNG (decoding its data URL, walking its chunks and
// encoding the answer again) on PNGs of 4,096, 16,384 and 65,536 bytes (the largest a peer accepts), beside
// decoding the same text with atob alone, the least any look at the picture must do. The pictures are built
// here: signature, IHDR, a pHYs the cleaner drops, IDAT chunks of 8 KiB and IEND. Run from the source tree:
//
//     node bench/web/avatar_png_bench.mjs
//
// Each figure is the mean time of one call over many rounds, both measured in the same run.
import { randomBytes } from "node:crypto";
import { loadScripts } from "../../tests/web/unit/load.mjs";

const ROUNDS = 500;
const context = loadScripts(["avatar-png.js"]);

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

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// A PNG of exactly `total` bytes; the cleaned picture is the same less the 21 bytes of pHYs.
function picture(total) {
  const head = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", [0, 0, 0, 128, 0, 0, 0, 128, 8, 6, 0, 0, 0]),
    chunk("pHYs", [0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1]),
  ]);
  const tail = chunk("IEND", []);
  const parts = [head];
  let left = total - head.length - tail.length;
  while (left > 0) {
    const size = Math.min(8192, left - 12);
    parts.push(chunk("IDAT", randomBytes(size)));
    left -= size + 12;
  }
  parts.push(tail);
  const made = Buffer.concat(parts);
  if (made.length !== total) throw new Error("built " + made.length + " bytes, not " + total);
  return "data:image/png;base64," + made.toString("base64");
}

function mean(fn) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; i++) fn();
  return Number(process.hrtime.bigint() - started) / 1e6 / ROUNDS;
}

for (const size of [4096, 16384, 65536]) {
  const text = picture(size);
  const body = text.slice("data:image/png;base64,".length);
  const cleaned = context.morvelAvatarPNG(text);
  if (Buffer.from(cleaned.split(",")[1], "base64").length !== size - 21) throw new Error("pHYs was not dropped");
  let kept = 0; // the answers are used, so that no engine drops the calls
  mean(() => (kept += context.morvelAvatarPNG(text).length));
  const clean = mean(() => (kept += context.morvelAvatarPNG(text).length));
  const decode = mean(() => (kept += atob(body).length));
  if (kept === 0) throw new Error("nothing measured");
  console.log(`${String(size).padStart(6)} bytes (${text.length} characters): morvelAvatarPNG ` +
    `${clean.toFixed(4)} ms; atob of the same text ${decode.toFixed(4)} ms`);
}
