// Loads shipped page scripts, in page order, into a fresh vm context that offers what pages use without a
// document: webcrypto, TextEncoder/TextDecoder, URL, Intl, atob/btoa, Blob/File, timers. Scripts come from
// MORVEL_WEB_DIR (default: web/ of the source tree).
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { webcrypto } from "node:crypto";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = process.env.MORVEL_WEB_DIR || path.resolve(here, "../../../web");
export const tablesDir = path.resolve(here, "../tables");
const harnessDir = path.resolve(here, "../harness");

// A Date whose no-argument form and now() read `now` (ms since the epoch).
function fixedDate(now) {
  return class extends Date {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() {
      return now;
    }
  };
}

// The context with `scripts` (file names under webDir) run in it; `now` fixes its clock.
export function loadScripts(scripts, { now } = {}) {
  const context = {
    console, crypto: webcrypto, TextEncoder, TextDecoder, URL, URLSearchParams, Intl, atob, btoa, Blob, File,
    setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, structuredClone,
    Date: now === undefined ? Date : fixedDate(now),
  };
  context.window = context;
  context.globalThis = context;
  vm.createContext(context);
  for (const name of ["table-runner.js"]) {
    vm.runInContext(readFileSync(path.join(harnessDir, name), "utf8"), context, { filename: name });
  }
  for (const name of scripts) {
    vm.runInContext(readFileSync(path.join(webDir, name), "utf8"), context, { filename: name });
  }
  return context;
}
