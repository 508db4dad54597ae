// The page rules every shipped file of web/ keeps, checked on the source: strict classic scripts that load
// without a document, no connection APIs, outside text never parsed as markup, no style attributes (the nonce
// makes the engine ignore them), elements by literal id, and no test hook.
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts, webDir } from "./load.mjs";

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

const files = filesUnder(webDir);
const scripts = files.filter((file) => file.endsWith(".js"));
const pages = files.filter((file) => file.endsWith(".html"));

// [what, pattern] a shipped script must not contain.
const SCRIPT_RULES = [
  ["markup from text", /\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write/],
  ["a connection", /\bfetch\s*\(|XMLHttpRequest|\bWebSocket\b|\bEventSource\b|sendBeacon/],
  ["a style attribute", /setAttribute\(\s*["']style["']|\.style\.cssText\s*=|style\s*=\s*\\?["']/],
  ["an element by a computed id", /getElementById\(\s*(?!["'][^"']*["']\s*\))|\bbyId\(\s*(?!["'][^"']*["']\s*\))/],
  ["a test hook", /__fakeShell|__fakeClock|__harness__|__test/],
  ["code from text", /\beval\s*\(|new\s+Function\s*\(/],
];
// [what, pattern] a shipped page must not contain.
const PAGE_RULES = [
  ["a style attribute", /<[a-z][^>]*\sstyle\s*=/i],
  ["an event attribute", /<[a-z][^>]*\son[a-z]+\s*=/i],
  ["an inline script", /<script(?![^>]*\ssrc=)[^>]*>/i],
  ["a module script", /<script[^>]*type\s*=\s*["']?module/i],
  ["a test hook", /__fakeShell|__fakeClock|__harness__/],
];

test("shipped scripts", async (t) => {
  for (const file of scripts) {
    const text = readFileSync(file, "utf8");
    await t.test(path.relative(webDir, file), () => {
      assert.match(text, /^"use strict";/, "must begin with \"use strict\";");
      // The chat interface's one lookup function passes its caller's literal id on.
      const checked = text.replace(/\nfunction byId\(id\) \{\n  return document\.getElementById\(id\);\n\}\n/, "\n");
      for (const [what, pattern] of SCRIPT_RULES) assert.doesNotMatch(checked, pattern, what);
      // Its top level runs without a document.
      loadScripts([path.relative(webDir, file)]);
    });
  }
});

test("shipped pages", async (t) => {
  for (const file of pages) {
    const text = readFileSync(file, "utf8");
    await t.test(path.relative(webDir, file), () => {
      for (const [what, pattern] of PAGE_RULES) assert.doesNotMatch(text, pattern, what);
    });
  }
});
