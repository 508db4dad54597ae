// The message vault under node's WebCrypto: the checks of harness/vault-checks.js, each in a fresh context of
// the chat interface (test_vault.py runs the same checks in the engine).
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts } from "./load.mjs";

const checksFile = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../harness/vault-checks.js");
const checksSource = readFileSync(checksFile, "utf8");

function context() {
  const made = loadScripts(["interface-1.js"]);
  vm.runInContext(checksSource, made, { filename: "vault-checks.js" });
  return made;
}

for (const name of context().VaultChecks.names) {
  test(name, async () => {
    const made = context();
    assert.equal(await made.VaultChecks.run(made, name), null);
  });
}
