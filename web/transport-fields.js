"use strict";
// The fields of one logged frame explained for the transparency view: what the record is, which cipher texts
// it carries, every field with a label, a value text and an explanation, and what the service reported back
// for it. Pure functions over the records the program logs; no document access.

var MorvelTransportFields = (function () {
  var REDACTED = "[redacted]";
  var DISPLAY_LIMIT = "[display limit]";
  var CIPHER_DEPTH = 6;
  var CIPHER_MAX = 8;
  var ARRAY_SHOWN = 8;
  var FIELD_DEPTH = 7;
  var FIELD_ROWS = 220;

  var ACTION_NAMES = {
    list: "查询待收消息",
    put: "暂存离线密文",
    ack: "确认保存并清除密文",
    join: "加入房间",
    get: "查询待收消息",
    delete: "清除密文",
    packet: "转发密文",
    send: "转发数据",
    sent: "投递回报",
    welcome: "连接已建立",
    peers: "房间成员信息",
    ping: "连接保活",
    pong: "连接保活回应",
    error: "服务端返回错误"
  };
  var CATEGORY_NAMES = {
    encrypted: "加密内容",
    "key-exchange": "建立加密连接",
    "transport-ack": "投递确认",
    control: "连接与查询"
  };
  var STAGE_NAMES = {
    "transport-sent": "本机已发出",
    "transport-received": "本机已收到",
    "server-confirmed": "服务端接收回报已核对",
    "server-reported": "服务端回报 · 未核对",
    "server-rejected": "服务端拒绝请求"
  };
  var SERVER_STAGES = ["server-confirmed", "server-reported", "server-rejected"];
  var DIRECTION_NAMES = { outgoing: "本机 → 云端", incoming: "云端 → 本机" };
  var ROUTE_NAMES = { internet: "互联网", lan: "局域网", offline: "附近连接", auto: "自动连接" };
  var TIME_KEYS = ["observedAt", "expiresAt", "at", "createdAt", "receivedAt"];
  var BYTE_KEYS = ["wireBytes", "bytesToServer", "receivedBytes"];
  var NAMED_KEYS = {
    direction: DIRECTION_NAMES,
    stage: STAGE_NAMES,
    category: CATEGORY_NAMES,
    action: ACTION_NAMES,
    requestAction: ACTION_NAMES,
    mode: ROUTE_NAMES,
    route: ROUTE_NAMES
  };
  var CHECK_KEYS = ["frameDigest", "packetDigest", "receipt", "redactions", "truncated"];
  var UNKNOWN_EXPLANATION = "本版尚未定义这个字段的用途，不推测其含义。";
  var REDACTED_NOTE = " 这份记录没有显示实际值。";

  // Every key a logged record may carry: [label, explanation].
  var GLOSSARY = {
    v: ["协议版本", "这份数据遵循的协议格式版本，不含任何聊天内容。"],
    id: ["记录编号", "本机为这条传输记录生成的随机编号，只用于在界面中区分记录。"],
    observedAt: ["记录时间", "本机发出或收到这份数据的时间。"],
    mode: ["传输方式", "这份数据经过的连接方式，例如互联网中转或局域网。"],
    direction: ["传输方向", "数据是本机发往云端，还是云端发给本机。"],
    stage: ["传输阶段", "本机对这份数据的处理进度，以及是否核对过服务端回报。"],
    peerId: ["成员匿名标识", "房间内某位成员的随机匿名编号，不是姓名、账号或设备名。"],
    category: ["记录类别", "本机根据字段判断的用途：加密内容、建立加密连接、投递确认或连接与查询。"],
    wireBytes: ["本条数据大小", "本条应用数据的字节数，不含网络封装开销。"],
    bytesToServer: ["发往云端的数据量", "这条记录计入发往服务端的字节数；接收记录为 0。"],
    byteScope: ["计量范围", "说明字节数只统计应用数据，不含 TLS、IP 等网络开销。"],
    frameDigest: ["整包校验指纹", "用于核对两份数据是否一致；不是正文，不能用它还原消息。"],
    packetDigest: ["数据包校验指纹", "转发部分的摘要，用于核对服务端转交的数据没有被改动；不能用它还原消息。"],
    envelope: ["信封", "实际发送或收到的数据结构；认证凭据等敏感字段已隐藏。"],
    action: ["本次操作", "list 查询待收消息；put 暂存密文；ack 确认保存并清除对应密文。"],
    roomId: ["房间路由标识", "让服务端找到对应房间的匿名标识，不是房间密码。"],
    address: ["收件箱地址", "定位待收密文所在的收件箱；不是邮箱或真实姓名。"],
    expiresAt: ["到期时间", "服务端可以保留这份数据的最晚时间，到期后删除。"],
    at: ["请求时间", "请求生成的时间，用于防止旧请求被重复使用。"],
    nonce: ["一次性随机值", "用于识别重复请求、防止重放，不是解密钥匙。"],
    publicKey: ["公开验签公钥", "服务端用它核验请求签名；它不是私钥，不能解密聊天正文。"],
    signature: ["请求签名", "用于核验请求来源和内容是否被改动，不是消息正文。"],
    token: ["访问凭据", "用于服务访问认证；界面隐藏实际值，避免泄露。"],
    redactions: ["隐藏字段说明", "列出为了避免泄露而未展示的字段及原因。"],
    truncated: ["显示是否截短", "为限制记录大小，过长内容或过多字段会被截短；原始传输不因此改变。"],
    packet: ["转发数据包", "交给服务端转发给其他成员的数据，正文部分已加密。"],
    ct: ["密文内容", "这是加密后的内容。云端没有正文的解密钥匙，不能从这里直接读出原文。"],
    iv: ["加密初始值", "每次加密使用的随机起始值，可以公开，不是解密钥匙。"],
    tag: ["完整性标签", "用于发现密文是否被改动，不能用它读出正文。"],
    s: ["序号", "加密数据在会话中的顺序编号，用于发现丢失或重复，不含正文。"],
    seq: ["投递序号", "可靠投递使用的顺序编号，用于确认和补发，不含正文。"],
    t: ["数据类型", "标明这个数据包是加密内容、握手还是控制信息。"],
    type: ["消息类型", "标明这条服务消息的种类，例如加入、转发或回报。"],
    pub: ["握手公钥", "建立加密连接时交换的临时公钥；它是公开的，不是私钥。"],
    p: ["成员标识", "本地连接中表明发送方的匿名编号，不是姓名或账号。"],
    auto: ["自动连接封装", "自动连接模式在多条路径上投递时附加的信息，正文仍在其中加密。"],
    kind: ["封装种类", "说明自动连接封装是数据还是确认。"],
    stream: ["数据流", "自动连接中区分不同数据流的编号，不含正文。"],
    route: ["传输路径", "这份数据经过的路径，例如互联网、局域网或附近连接。"],
    digest: ["内容摘要", "用于核对数据一致性的指纹，不能用它还原消息。"],
    from: ["发送方", "发送这份数据的成员匿名编号，不是姓名或账号。"],
    to: ["接收方", "这份数据要送达的成员匿名编号，不是姓名或账号。"],
    toBox: ["目标收件箱", "离线密文要放入的收件箱标识；不是邮箱或真实姓名。"],
    senderKey: ["发送方公钥", "用于核验离线密文来源的公开密钥，不是私钥。"],
    ephemeral: ["临时公钥", "为这份离线密文临时生成的公开密钥，用完即弃；不是私钥。"],
    createdAt: ["创建时间", "这份离线密文生成的时间。"],
    ids: ["密文编号列表", "本次要确认或清除的离线密文编号，不含正文。"],
    messages: ["待收密文列表", "服务端返回的待收离线密文，每一项的正文都已加密。"],
    ok: ["请求处理结果", "true 表示服务端报告请求处理成功，不代表成员已读。"],
    stored: ["暂存结果", "true 表示服务端报告已暂存密文，不代表对方已收到或阅读。"],
    deleted: ["清除数量", "服务端报告已清除的离线密文数量，不代表对方已读。"],
    receipt: ["服务端接收回报", "用于与本机发送数据核对，不是对方已读回执。"],
    verified: ["是否核对通过", "本机把服务端回报与自己的记录比对后的结果；不是独立审计。"],
    verification: ["核对结果", "匹配表示服务端回报与本机记录一致；不是独立审计。"],
    serverFrameDigest: ["服务端计算的指纹", "服务端对收到数据计算的摘要，用于与本机指纹比对；不能用它还原消息。"],
    forwardedPacketDigest: ["转发数据包指纹", "服务端转发出去的数据包摘要，用于核对转发内容没有被改动。"],
    forwardedPacketMatches: ["转发内容是否一致", "服务端转发的数据包与本机发出的是否相同；不代表对方已读。"],
    receivedBytes: ["服务端收到的大小", "服务端报告收到的字节数，用于与本机发送大小比对。"],
    receivedAt: ["服务端收到时间", "服务端报告收到这份数据的时间。"],
    connectionId: ["连接编号", "服务端为一次连接分配的临时编号，不是账号或设备名。"],
    toConnection: ["目标连接编号", "服务端转发时使用的对方临时连接编号，不是账号或设备名。"],
    peers: ["在线成员列表", "服务端告知的同房间在线成员匿名编号，不含姓名或消息。"],
    code: ["结果代码", "服务端或连接返回的简短代码，用于说明处理结果或错误原因。"],
    r: ["房间标签", "本地连接中用来认出同一房间的标签，不是房间密码。"],
    port: ["连接端口", "本地连接使用的网络端口号，不含聊天内容。"],
    n: ["随机数", "本地连接握手使用的一次性随机值，不是解密钥匙。"],
    m: ["握手校验值", "本地连接握手的校验值，用于确认对方知道房间，不是房间密码。"],
    mac: ["消息校验值", "用于发现数据是否被改动的校验值，不能用它读出正文。"],
    requestId: ["请求编号", "本机为一次服务请求生成的编号，用于把请求和响应对应起来。"],
    requestAction: ["请求操作", "这条记录所属服务请求的操作，例如查询、暂存或确认。"],
    httpStatus: ["服务端状态码", "服务端对请求返回的 HTTP 状态码，200 表示处理成功。"],
    storage: ["保存方式", "服务端报告的离线密文保存方式，不含正文。"]
  };

  var ENVELOPE_ID = ["请求 / 信封编号", "标识这次请求或密文信封，不是聊天原文。"];
  var RECORD_VERSION = "这份本机传输记录的格式版本。";
  var REDACTION_ENTRY = ["隐藏原因", "认证材料不会在界面中显示实际值。"];
  var REDACTION_REASONS = [
    [": authentication material", "：认证材料已隐藏"],
    [": unrecognized field", "：当时未识别，已隐藏"]
  ];

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  }

  function pad(number) {
    return (number < 10 ? "0" : "") + number;
  }

  // The local date and time of `ms` as the Chinese locale writes it with a 24-hour clock.
  function localTime(ms) {
    var date = new Date(ms);
    if (isNaN(date.getTime())) return String(ms);
    return date.getFullYear() + "/" + pad(date.getMonth() + 1) + "/" + pad(date.getDate()) + " " +
      pad(date.getHours()) + ":" + pad(date.getMinutes()) + ":" + pad(date.getSeconds());
  }

  // `number` grouped by thousands as the Chinese locale groups it.
  function grouped(number) {
    var text = String(Math.trunc(number));
    var sign = text.charAt(0) === "-" ? "-" : "";
    var digits = sign ? text.slice(1) : text;
    return sign + digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  }

  // Every `ct` text of the envelope that is not hidden, with its path: through `packet`, `auto`, `envelope`
  // and the first 8 `messages`, at most 6 levels and 8 results.
  function ciphers(event) {
    var found = [];
    function walk(node, path, level) {
      if (found.length >= CIPHER_MAX || level > CIPHER_DEPTH || !isObject(node)) return;
      if (typeof node.ct === "string" && node.ct !== REDACTED) found.push({ path: path + ".ct", text: node.ct });
      ["packet", "auto", "envelope"].forEach(function (key) {
        walk(node[key], path + "." + key, level + 1);
      });
      if (Array.isArray(node.messages)) {
        node.messages.slice(0, ARRAY_SHOWN).forEach(function (entry, index) {
          walk(entry, path + ".messages[" + index + "]", level + 1);
        });
      }
    }
    walk(event && event.envelope, "envelope", 1);
    return found.slice(0, CIPHER_MAX);
  }

  function envelopeOf(event) {
    return event && isObject(event.envelope) ? event.envelope : null;
  }

  // What the record is: {action, kind, emptyText, note, direction, status, ciphers}.
  function describe(event) {
    var record = event || {};
    var envelope = envelopeOf(record);
    var action = record.requestAction;
    if (typeof action !== "string" || action === "") {
      action = envelope && typeof envelope.action === "string" ? envelope.action :
        envelope && typeof envelope.type === "string" ? envelope.type : "";
    }
    var found = ciphers(record);
    var category = typeof record.category === "string" ? record.category : "";
    var kind;
    if (category === "transport-ack") kind = "投递确认";
    else if (category === "key-exchange") kind = "建立加密连接";
    else if (found.length > 0) kind = "传输密文";
    else kind = own(ACTION_NAMES, action) || own(CATEGORY_NAMES, category) || "传输记录";
    var emptyText = "不含聊天正文";
    var note = "这条记录用于连接或投递。";
    var incoming = record.direction === "incoming";
    if (envelope === null) {
      emptyText = "未记录可展示的正文";
      note = "无法从这条记录确定返回内容。";
    } else if (action === "list" || action === "get") {
      if (!incoming) note = "只查询有没有待收消息，不发送聊天正文。";
      else if (Array.isArray(envelope.messages) && envelope.messages.length === 0) {
        emptyText = "本次没有待收消息";
        note = "服务端返回了空列表，没有聊天密文。";
      } else note = "本次返回中没有可展示的密文。";
    } else if (category === "key-exchange") {
      note = "这是公开握手信息，不是聊天正文或私钥。";
    } else if (category === "transport-ack" || action === "ack" || action === "sent") {
      note = "这是投递或保存确认，不等于对方已读。";
    }
    return {
      action: action,
      kind: kind,
      emptyText: emptyText,
      note: note,
      direction: incoming ? DIRECTION_NAMES.incoming : DIRECTION_NAMES.outgoing,
      status: own(STAGE_NAMES, record.stage) || "已记录传输",
      ciphers: found
    };
  }

  // The text a value shows as, for the field `key`.
  function valueText(key, value, present) {
    if (present === false || value === undefined) return "未记录";
    if (value === REDACTED) return "已隐藏";
    if (value === DISPLAY_LIMIT) return "已达到显示上限";
    if (value === null) return "未指定（null）";
    if (key === "truncated" && typeof value === "boolean") return value ? "是 · 内容已截短" : "否 · 未因长度截短";
    if (key === "expiresAt" && value === 0) return "不按固定时间到期（0）";
    if (TIME_KEYS.indexOf(key) >= 0 && typeof value === "number") return localTime(value) + "（" + value + "）";
    if (BYTE_KEYS.indexOf(key) >= 0 && typeof value === "number") return grouped(value) + " 字节";
    var names = own(NAMED_KEYS, key);
    if (names && typeof value === "string" && own(names, value)) return own(names, value) + "（" + value + "）";
    if (key === "byteScope" && value === "application-frame-excludes-network-overhead") return "应用数据，不含网络封装";
    if (typeof value === "boolean") return value ? "是（true）" : "否（false）";
    if (Array.isArray(value)) return value.length === 0 ? "空列表（0 项）" : value.length + " 项";
    if (isObject(value)) return Object.keys(value).length + " 个字段";
    return String(value);
  }

  function redactionText(entry) {
    if (typeof entry !== "string") return valueText("", entry);
    for (var i = 0; i < REDACTION_REASONS.length; i++) {
      var suffix = REDACTION_REASONS[i][0];
      if (entry.length >= suffix.length && entry.slice(entry.length - suffix.length) === suffix) {
        return entry.slice(0, entry.length - suffix.length) + REDACTION_REASONS[i][1];
      }
    }
    return entry;
  }

  // The field groups of a record: [{title, rows: [{path, key, label, explanation, value, depth}]}], empty
  // groups dropped; at most 220 rows, 7 levels and the first 8 entries of an array.
  function fields(event) {
    var record = isObject(event) ? event : {};
    var budget = { left: FIELD_ROWS };
    function push(rows, row) {
      if (budget.left <= 0) return false;
      budget.left -= 1;
      rows.push(row);
      return true;
    }
    function labelOf(key, context) {
      if (context.redactionEntry) return REDACTION_ENTRY;
      if (key === "id" && context.inEnvelope) return ENVELOPE_ID;
      if (key === "v" && context.topLevel) return [GLOSSARY.v[0], RECORD_VERSION];
      return own(GLOSSARY, key) || [key, UNKNOWN_EXPLANATION];
    }
    function add(rows, key, value, path, depth, context) {
      if (depth > FIELD_DEPTH) return;
      var named = labelOf(key, context);
      var explanation = named[1];
      if (value === REDACTED) explanation += REDACTED_NOTE;
      var shown = context.redactionEntry ? redactionText(value) : valueText(key, value);
      if (!push(rows, { path: path, key: key, label: named[0], explanation: explanation, value: shown,
        depth: depth })) return;
      var inner = { inEnvelope: context.inEnvelope || key === "envelope" && context.topLevel, topLevel: false };
      if (Array.isArray(value)) {
        value.slice(0, ARRAY_SHOWN).forEach(function (entry, index) {
          var entryContext = { inEnvelope: inner.inEnvelope, topLevel: false,
            redactionEntry: key === "redactions" && context.topLevel };
          add(rows, key, entry, path + "[" + index + "]", depth + 1, entryContext);
        });
      } else if (isObject(value)) {
        Object.keys(value).forEach(function (child) {
          add(rows, child, value[child], path + "." + child, depth + 1, inner);
        });
      }
    }
    var local = [];
    var sent = [];
    var checks = [];
    Object.keys(record).forEach(function (key) {
      if (key === "envelope" || CHECK_KEYS.indexOf(key) >= 0) return;
      add(local, key, record[key], key, 1, { topLevel: true });
    });
    if (isObject(record.envelope)) {
      Object.keys(record.envelope).forEach(function (key) {
        add(sent, key, record.envelope[key], "envelope." + key, 1, { inEnvelope: true });
      });
    } else if (Object.prototype.hasOwnProperty.call(record, "envelope")) {
      add(sent, "envelope", record.envelope, "envelope", 1, { topLevel: true });
    }
    CHECK_KEYS.forEach(function (key) {
      if (Object.prototype.hasOwnProperty.call(record, key)) add(checks, key, record[key], key, 1, { topLevel: true });
    });
    return [
      { title: "本机记录的信息", rows: local },
      { title: "实际发送 / 收到的字段", rows: sent },
      { title: "核对与显示范围", rows: checks }
    ].filter(function (group) {
      return group.rows.length > 0;
    });
  }

  // What the service reported for the record: the stage of an incoming one; for an outgoing one the latest
  // server stage of a record whose receipt names its frame digest, else the answer to its request.
  function receiptStatus(event, allEvents) {
    var record = event || {};
    if (record.direction === "incoming") return own(STAGE_NAMES, record.stage) || "本机已收到";
    var list = Array.isArray(allEvents) ? allEvents : [];
    var digest = record.frameDigest;
    var latest = null;
    if (typeof digest === "string" && digest !== "") {
      list.forEach(function (other) {
        if (!other || other === record || SERVER_STAGES.indexOf(other.stage) < 0) return;
        if (!isObject(other.receipt) || other.receipt.frameDigest !== digest) return;
        if (latest === null || (Number(other.observedAt) || 0) >= (Number(latest.observedAt) || 0)) latest = other;
      });
    }
    if (latest !== null) return STAGE_NAMES[latest.stage];
    var requestId = record.requestId;
    if (requestId !== undefined && requestId !== null && requestId !== "") {
      var answer = null;
      list.forEach(function (other) {
        if (other && other !== record && other.direction === "incoming" && other.requestId === requestId) {
          answer = other;
        }
      });
      if (answer !== null) return answer.httpStatus === 200 ? "服务端已返回响应" : "服务端返回错误";
    }
    return "已发送 · 尚无接收回报";
  }

  return Object.freeze({
    describe: describe,
    fields: fields,
    ciphers: ciphers,
    receiptStatus: receiptStatus,
    valueText: valueText,
    localTime: localTime,
    groupedNumber: grouped,
    GLOSSARY: GLOSSARY,
    ACTION_NAMES: ACTION_NAMES,
    CATEGORY_NAMES: CATEGORY_NAMES,
    STAGE_NAMES: STAGE_NAMES,
    ROUTE_NAMES: ROUTE_NAMES
  });
})();
