// The panel motion under node: the curve against an independent solver, and the frame loop driven by an
// injected frame callback and clock. test_side_panel.py runs the same scenarios in the engine.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts } from "./load.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The scenarios are plain script text shared with the engine test: they define `motionScenarios`.
const scenarios = readFileSync(path.resolve(here, "../harness/motion-scenarios.js"), "utf8");

// The curve (0.2, 0.8, 0.2, 1) solved with 60 bisection steps on its x coordinate.
function independentEase(x) {
  const coordinate = (t, a, b) => 3 * (1 - t) ** 2 * t * a + 3 * (1 - t) * t ** 2 * b + t ** 3;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 60; i++) {
    const middle = (low + high) / 2;
    if (coordinate(middle, 0.2, 0.2) < x) low = middle;
    else high = middle;
  }
  return coordinate((low + high) / 2, 0.8, 1);
}

test("the curve at the middle matches an independent solver", () => {
  const { MorvelPanelMotion } = loadScripts(["panel-motion.js"]);
  for (const x of [0.5, 0.1, 0.9]) {
    assert.ok(Math.abs(MorvelPanelMotion.ease(x) - independentEase(x)) < 1e-6, `at ${x}`);
  }
});

test("the curve never falls over 1,001 points", () => {
  const { MorvelPanelMotion } = loadScripts(["panel-motion.js"]);
  let previous = -Infinity;
  for (let i = 0; i <= 1000; i++) {
    const value = MorvelPanelMotion.ease(i / 1000);
    assert.ok(value >= previous, `at ${i / 1000}`);
    previous = value;
  }
  assert.equal(previous, 1);
});

test("the frame loop", async (t) => {
  const context = loadScripts(["panel-motion.js"]);
  const module = { exports: {} };
  new Function("module", scenarios)(module);
  for (const [name, scenario] of Object.entries(module.exports.motionScenarios)) {
    await t.test(name, async () => {
      const outcome = await scenario(context.MorvelPanelMotion);
      assert.deepEqual(outcome.got, outcome.expected);
    });
  }
});
