// The page's room-code reader against the program's own decoder: every code the decoder accepts at a given
// time (tests/vectors/invite.json, checked by the independent oracle) the page reads the same way, except a
// version-2 code of mode `lan`, which the page refuses.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts } from "./load.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const vectors = JSON.parse(readFileSync(path.resolve(here, "../../vectors/invite.json"), "utf8"));
const PAGE_REFUSES = new Map([["v2 lan", "Room Code 模式或版本无效"]]);

test("accepted invite-decode vectors read alike", async (t) => {
  const context = loadScripts(["interface-1.js"]);
  const accepted = vectors.filter(
    (v) => v.command === "invite-decode" && v.input.now !== null && v.input.now !== undefined && v.answer.ok);
  assert.ok(accepted.length >= 10);
  for (const vector of accepted) {
    await t.test(vector.name, () => {
      if (PAGE_REFUSES.has(vector.name)) {
        assert.throws(() => context.readRoomCode(vector.input.text, vector.input.now),
                      { message: PAGE_REFUSES.get(vector.name) });
        return;
      }
      const read = context.readRoomCode(vector.input.text, vector.input.now);
      const want = vector.answer.ok;
      assert.deepEqual(
        [read.version, read.mode, read.retention, read.expiresAt, read.relayUrl],
        [want.version, want.mode, want.retention, want.expiresAt, want.relayUrl]);
      assert.equal(read.secret.length, 32);
    });
  }
});

test("codes the decoder refuses at a given time the page refuses too", async (t) => {
  const context = loadScripts(["interface-1.js"]);
  const refused = vectors.filter(
    (v) => v.command === "invite-decode" && typeof v.input.now === "number" && v.answer.error !== undefined);
  for (const vector of refused) {
    await t.test(vector.name, () => {
      assert.throws(() => context.readRoomCode(vector.input.text, vector.input.now));
    });
  }
});
