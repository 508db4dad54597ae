// By hand: following the draft mentions through one typed character, on drafts of 1,000, 4,000 and 16,000
// characters with 32 mentions, beside comparing the two texts alone (their common prefix and suffix), the
// least any edit tracking must do. Run from the source tree:
//
//     node bench/web/follow_mentions_bench.mjs
//
// Each figure is the mean time of one call over many rounds, both measured in the same run.
import { loadScripts } from "../../tests/web/unit/load.mjs";

const ROUNDS = 2000;
const context = loadScripts(["interface-1.js"]);

function draft(length, count) {
  const label = "@成员";
  const gap = Math.floor(length / count) - label.length;
  let text = "";
  const mentions = [];
  for (let i = 0; i < count; i++) {
    mentions.push({ peerId: "member" + String(i).padStart(4, "0"), start: text.length, length: label.length, label });
    text += label + "字".repeat(gap);
  }
  return { text, mentions };
}

function compare(before, after) {
  const limit = Math.min(before.length, after.length);
  let prefix = 0;
  while (prefix < limit && before.charCodeAt(prefix) === after.charCodeAt(prefix)) prefix++;
  let suffix = 0;
  while (suffix < limit - prefix &&
    before.charCodeAt(before.length - 1 - suffix) === after.charCodeAt(after.length - 1 - suffix)) suffix++;
  return prefix + suffix;
}

function mean(fn) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; i++) fn();
  return Number(process.hrtime.bigint() - started) / 1e6 / ROUNDS;
}

for (const length of [1000, 4000, 16000]) {
  const { text, mentions } = draft(length, 32);
  const at = Math.floor(text.length / 2) + 1;
  const edited = text.slice(0, at) + "x" + text.slice(at);
  const follow = mean(() => context.followMentions(text, edited, mentions, {}));
  const plain = mean(() => compare(text, edited));
  console.log(`${String(length).padStart(6)} characters, 32 mentions: followMentions ${follow.toFixed(4)} ms; ` +
    `comparing the texts ${plain.toFixed(4)} ms`);
}
