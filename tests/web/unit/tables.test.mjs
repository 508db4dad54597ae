// Runs every pure-function table of tests/web/tables under node (TZ=Asia/Shanghai); test_tables.py runs the
// same tables unchanged in the engine.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts, tablesDir } from "./load.mjs";

const tables = readdirSync(tablesDir)
  .filter((name) => name.endsWith(".json"))
  .map((name) => [name, JSON.parse(readFileSync(path.join(tablesDir, name), "utf8"))])
  .filter(([, table]) => table && typeof table.function === "string");

for (const [name, table] of tables) {
  test(`${name}: ${table.function}`, async (t) => {
    for (const testCase of table.cases) {
      await t.test(testCase.name, async () => {
        const context = loadScripts(table.script, { now: testCase.now });
        assert.equal(await context.TableRunner.runCase(context, table.function, testCase), null);
      });
    }
  });
}
