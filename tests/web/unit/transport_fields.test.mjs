// The transparency view's field explanations over records the program's own recorder makes: the frames of
// tests/web/fixtures/transparency-frames.json become records through `morvel-core transparency-record` when
// the test runs, so neither the frames' fields nor the records' keys can drift from what the program logs.
import { existsSync, readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScripts } from "./load.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const frames = JSON.parse(readFileSync(path.resolve(here, "../fixtures/transparency-frames.json"), "utf8"));
const tool = process.env.MORVEL_CORE || path.resolve(here, "../../../build/test/tools/morvel-core");
const START = 1767225600000;

// name -> record, in the fixture's order, one second apart.
function records() {
  const lines = frames.map((frame, index) => {
    const input = { id: `event-${index}`, observedAt: START + index * 1000, route: frame.route,
      direction: frame.direction, stage: frame.stage, frame: frame.frame };
    if (frame.peer !== undefined) input.peer = frame.peer;
    if (frame.receipt !== undefined) input.receipt = frame.receipt;
    return JSON.stringify({ command: "transparency-record", input });
  });
  const run = spawnSync(tool, ["--batch"], { input: lines.join("\n") + "\n", encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  const answers = run.stdout.trim().split("\n").map((line) => JSON.parse(line));
  const out = new Map();
  answers.forEach((answer, index) => {
    assert.ok(answer.ok, JSON.stringify(answer));
    out.set(frames[index].name, answer.ok);
  });
  return out;
}

// Values of the page's context compared by their JSON: its arrays belong to another realm.
const same = (actual, expected, message) =>
  assert.deepEqual(JSON.parse(JSON.stringify(actual ?? null)), expected, message);

const skip = existsSync(tool) ? false : `no morvel-core at ${tool}`;
const fields = () => loadScripts(["transport-fields.js"]).MorvelTransportFields;

test("records of the program's recorder explained", { skip }, async (t) => {
  const T = fields();
  const events = records();
  const all = [...events.values()];
  const cases = [
    ["three cipher texts: two shown, the note counts three", () => {
      const event = events.get("mailbox list of three");
      assert.equal(T.ciphers(event).length, 3);
      same(T.ciphers(event).map((c) => c.path),
        ["envelope.messages[0].ct", "envelope.messages[1].ct", "envelope.messages[2].ct"]);
      assert.equal(T.describe(event).kind, "传输密文");
    }],
    ["nine messages: at most eight walked", () => {
      const event = structuredClone(events.get("mailbox list of three"));
      const one = event.envelope.messages[0];
      event.envelope.messages = Array.from({ length: 9 }, () => structuredClone(one));
      assert.equal(T.ciphers(event).length, 8);
      assert.ok(T.ciphers(events.get("mailbox list of nine")).length <= 8);
    }],
    ["a hidden ct is no cipher text", () => {
      const event = structuredClone(events.get("relay send"));
      event.envelope.packet.ct = "[redacted]";
      same(T.ciphers(event), []);
    }],
    ["an outgoing frame with a later server receipt of its digest", () => {
      assert.equal(events.get("relay send").frameDigest, events.get("relay receipt").receipt.frameDigest);
      assert.equal(T.receiptStatus(events.get("relay send"), all), "服务端接收回报已核对");
    }],
    ["an outgoing frame without any receipt", () => {
      assert.equal(T.receiptStatus(events.get("mailbox put"), all), "已发送 · 尚无接收回报");
    }],
    ["a request answered with 200 or 500", () => {
      const sent = { ...events.get("mailbox list"), requestId: "r-1", requestAction: "list" };
      const answer = { ...events.get("mailbox empty list"), requestId: "r-1", requestAction: "list", httpStatus: 200 };
      assert.equal(T.receiptStatus(sent, [sent, answer]), "服务端已返回响应");
      assert.equal(T.receiptStatus(sent, [sent, { ...answer, httpStatus: 500 }]), "服务端返回错误");
    }],
    ["incoming records show their stage", () => {
      assert.equal(T.receiptStatus(events.get("relay packet"), all), "本机已收到");
      assert.equal(T.receiptStatus(events.get("mailbox error answer"), all), "服务端拒绝请求");
    }],
    ["descriptions per action and category", () => {
      const d = (name) => T.describe(events.get(name));
      same([d("relay join").kind, d("relay join").note], ["加入房间", "这条记录用于连接或投递。"]);
      assert.equal(d("mailbox list").note, "只查询有没有待收消息，不发送聊天正文。");
      assert.equal(d("mailbox list").kind, "查询待收消息");
      same([d("key exchange").kind, d("key exchange").note],
        ["建立加密连接", "这是公开握手信息，不是聊天正文或私钥。"]);
      same([d("transport ack").kind, d("transport ack").note],
        ["投递确认", "这是投递或保存确认，不等于对方已读。"]);
      assert.equal(d("mailbox ack").note, "这是投递或保存确认，不等于对方已读。");
      same([d("relay send").direction, d("relay packet").direction], ["本机 → 云端", "云端 → 本机"]);
      assert.equal(d("relay send").status, "本机已发出");
      const emptyList = { ...events.get("mailbox empty list"), requestAction: "list" };
      same([T.describe(emptyList).emptyText, T.describe(emptyList).note],
        ["本次没有待收消息", "服务端返回了空列表，没有聊天密文。"]);
      const otherList = { ...events.get("mailbox put answer"), requestAction: "list" };
      assert.equal(T.describe(otherList).note, "本次返回中没有可展示的密文。");
      const bare = { ...events.get("relay join") };
      delete bare.envelope;
      same([T.describe(bare).emptyText, T.describe(bare).note],
        ["未记录可展示的正文", "无法从这条记录确定返回内容。"]);
    }],
    ["the three groups and their special rows", () => {
      const groups = T.fields(events.get("mailbox list"));
      same(groups.map((g) => g.title), ["本机记录的信息", "实际发送 / 收到的字段", "核对与显示范围"]);
      const row = (group, p) => groups[group].rows.find((r) => r.path === p);
      assert.equal(row(0, "v").explanation, "这份本机传输记录的格式版本。");
      assert.equal(row(0, "id").label, "记录编号");
      assert.equal(row(1, "envelope.token").value, "已隐藏");
      assert.match(row(1, "envelope.token").explanation, / 这份记录没有显示实际值。$/);
      assert.equal(row(2, "truncated").value, "否 · 未因长度截短");
      assert.equal(row(2, "redactions[0]").label, "隐藏原因");
      const put = T.fields(events.get("mailbox put"));
      assert.equal(put[1].rows.find((r) => r.path === "envelope.envelope.id").label, "请求 / 信封编号");
    }],
    ["redaction reasons in words", () => {
      const event = { ...events.get("relay join"), redactions: [".token: authentication material", ".x: unrecognized field"] };
      const rows = T.fields(event).find((g) => g.title === "核对与显示范围").rows;
      same(rows.filter((r) => r.label === "隐藏原因").map((r) => r.value),
        [".token：认证材料已隐藏", ".x：当时未识别，已隐藏"]);
    }],
    ["an unknown key: its own name and the undefined purpose", () => {
      const event = { ...events.get("relay join"), futureField: 1 };
      const row = T.fields(event)[0].rows.find((r) => r.path === "futureField");
      same([row.label, row.explanation], ["futureField", "本版尚未定义这个字段的用途，不推测其含义。"]);
    }],
    ["220 rows at most", () => {
      const wide = {};
      for (let i = 0; i < 300; i++) wide["k" + i] = i;
      const rows = T.fields({ ...events.get("relay join"), envelope: wide }).flatMap((g) => g.rows);
      assert.equal(rows.length, 220);
    }],
    ["7 levels at most, 8 entries of an array", () => {
      let deep = { leaf: 1 };
      for (let i = 0; i < 10; i++) deep = { inner: deep };
      const rows = T.fields({ envelope: { nest: deep, list: Array.from({ length: 12 }, (_, i) => i) } })[0].rows;
      assert.equal(Math.max(...rows.map((r) => r.depth)), 7);
      assert.equal(rows.filter((r) => r.path.startsWith("envelope.list[")).length, 8);
    }],
  ];
  for (const [name, check] of cases) await t.test(name, check);
});

test("value texts", () => {
  const T = fields();
  const at = new Date(2026, 0, 1, 8, 5, 9).getTime();
  const table = [
    ["ct", "[redacted]", "已隐藏"],
    ["ct", "[display limit]", "已达到显示上限"],
    ["peerId", null, "未指定（null）"],
    ["peerId", undefined, "未记录"],
    ["truncated", true, "是 · 内容已截短"],
    ["truncated", false, "否 · 未因长度截短"],
    ["expiresAt", 0, "不按固定时间到期（0）"],
    ["observedAt", at, `2026/01/01 08:05:09（${at}）`],
    ["wireBytes", 1234567, "1,234,567 字节"],
    ["bytesToServer", 0, "0 字节"],
    ["mode", "internet", "互联网（internet）"],
    ["route", "offline", "附近连接（offline）"],
    ["mode", "auto", "自动连接（auto）"],
    ["direction", "outgoing", "本机 → 云端（outgoing）"],
    ["stage", "server-reported", "服务端回报 · 未核对（server-reported）"],
    ["category", "key-exchange", "建立加密连接（key-exchange）"],
    ["action", "ack", "确认保存并清除密文（ack）"],
    ["requestAction", "list", "查询待收消息（list）"],
    ["action", "future", "future"],
    ["byteScope", "application-frame-excludes-network-overhead", "应用数据，不含网络封装"],
    ["ok", true, "是（true）"],
    ["stored", false, "否（false）"],
    ["ids", [], "空列表（0 项）"],
    ["ids", ["a", "b"], "2 项"],
    ["receipt", { a: 1, b: 2, c: 3 }, "3 个字段"],
    ["seq", 7, "7"],
  ];
  for (const [key, value, text] of table) assert.equal(T.valueText(key, value), text, `${key} ${JSON.stringify(value)}`);
});

test("every glossary key has a label and one explanation", () => {
  const T = fields();
  const keys = Object.keys(T.GLOSSARY);
  assert.equal(keys.length, 72);
  for (const key of keys) {
    const [label, explanation] = T.GLOSSARY[key];
    assert.ok(typeof label === "string" && label.length > 0 && label.length <= 12, key);
    assert.ok(typeof explanation === "string" && explanation.endsWith("。"), key);
  }
  same(T.GLOSSARY.ct, ["密文内容", "这是加密后的内容。云端没有正文的解密钥匙，不能从这里直接读出原文。"]);
  same(T.GLOSSARY.truncated,
    ["显示是否截短", "为限制记录大小，过长内容或过多字段会被截短；原始传输不因此改变。"]);
});
