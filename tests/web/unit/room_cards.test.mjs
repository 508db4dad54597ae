// morvelRoomCards under node: the fair draw, the shuffled rounds, the catalogue filter and the remembered
// cards, with a scripted random source and a small native double.
import { readFileSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts, webDir } from "./load.mjs";

// A native double: the catalogue lists `ids`; createRoomCard answers after the test lets it (or fails for
// invitations beginning with "fail").
function nativeDouble(ids) {
  const calls = [];
  return {
    calls,
    getRoomCardCatalog: async () => ({
      revision: 3,
      cards: ids.map((id) => ({ styleId: id, name: id, version: 3, sha256: "0".repeat(64), bytes: 100 })),
    }),
    createRoomCard: async (options) => {
      calls.push(options);
      await null;
      if (options.invitation.startsWith("fail")) throw new Error("drawing failed");
      return { dataURL: "data:image/png;base64,AAAA" + calls.length };
    },
  };
}

function cardsWith(ids) {
  const context = loadScripts(["room-cards.js"]);
  context.haldmereNative = nativeDouble(ids);
  return context;
}

test("a draw above the largest multiple of the bound is drawn again", () => {
  const context = loadScripts(["room-cards.js"]);
  const script = [4294967295, 4294967294, 7];
  const drawn = [];
  context.crypto = {
    getRandomValues(array) {
      drawn.push(script[drawn.length]);
      array[0] = drawn[drawn.length - 1];
      return array;
    },
  };
  assert.equal(context.morvelRoomCards.randomBelow(3), 4294967294 % 3);
  assert.equal(drawn.length, 2);
  assert.equal(context.morvelRoomCards.randomBelow(3), 7 % 3);
});

test("300 draws from three styles never repeat one in a row and use each", async () => {
  const context = cardsWith(["ok-1", "ok-2", "ok-3"]);
  await context.morvelRoomCards.prepare();
  let last = "";
  const seen = new Set();
  for (let i = 0; i < 300; i++) {
    const id = context.morvelRoomCards.pickTemplate();
    assert.notEqual(id, last, `draw ${i}`);
    last = id;
    seen.add(id);
  }
  assert.deepEqual([...seen].sort(), ["ok-1", "ok-2", "ok-3"]);
});

test("prepare keeps valid style ids only and keeps the last map on failure", async () => {
  const context = cardsWith(["ok-1", "Bad_Id", "a".repeat(49), "a".repeat(48)]);
  const cards = context.morvelRoomCards;
  assert.deepEqual(Object.keys(cards.templates), ["figma-01"]);
  await cards.prepare();
  assert.deepEqual(Object.keys(cards.templates), ["ok-1", "a".repeat(48)]);
  assert.equal(cards.templates["ok-1"].asset, "assets/room-cards/figma-01.png");
  assert.equal(cards.templates["ok-1"].codecVersion, 2);
  context.haldmereNative.getRoomCardCatalog = async () => { throw new Error("offline"); };
  await cards.prepare();
  assert.deepEqual(Object.keys(cards.templates), ["ok-1", "a".repeat(48)]);
  assert.equal(cards.warmup(), cards.warmup());
});

test("create shares, remembers 24, forgets failures and refuses unknown styles", async () => {
  const context = cardsWith(["figma-01"]);
  const cards = context.morvelRoomCards;
  const calls = context.haldmereNative.calls;
  const [a, b] = await Promise.all([cards.create("inv-0", "figma-01"), cards.create("inv-0", "figma-01")]);
  assert.equal(calls.length, 1);
  assert.equal(a.dataURL, b.dataURL);
  assert.deepEqual({ ...calls[0] }, { invitation: "inv-0", styleId: "figma-01", codecVersion: 2 });
  for (let i = 1; i < 24; i++) await cards.create(`inv-${i}`, "figma-01");
  await cards.create("inv-0", "figma-01");
  assert.equal(calls.length, 24, "24 entries are all remembered");
  await cards.create("inv-24", "figma-01");
  await cards.create("inv-1", "figma-01");
  assert.equal(calls.length, 25, "inv-1 is still remembered");
  await cards.create("inv-0", "figma-01");
  assert.equal(calls.length, 26, "the 25th entry evicted the oldest");
  await assert.rejects(cards.create("fail-1", "figma-01"), { message: "drawing failed" });
  await assert.rejects(cards.create("fail-1", "figma-01"), { message: "drawing failed" });
  assert.equal(calls.length, 28, "a failure is forgotten");
  await assert.rejects(cards.create("inv-0", "figma-99"), { message: "此房卡样式暂不支持" });
});

test("the built-in style names the shipped picture", () => {
  const context = loadScripts(["room-cards.js"]);
  const builtIn = context.morvelRoomCards.templates["figma-01"];
  assert.deepEqual({ ...builtIn }, {
    id: "figma-01", name: "赤日山海", version: 2, asset: "assets/room-cards/figma-01.png", codecVersion: 2,
    sha256: createHash("sha256").update(readFileSync(path.join(webDir, builtIn.asset))).digest("hex"),
  });
  assert.equal(context.morvelRoomCards.defaultTemplate, "figma-01");
});
