// The English page shows the gateway's own Chinese texts through `gatewayText` (web/i18n.js). The
// texts the phone can be answered with are read from the C++ sources here, string literal by
// string literal, so that a new refusal without an English form fails this check instead of
// reaching an English page in Chinese. Runs without a browser or a gateway.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CJK = /[\u3400-\u9fff\uff00-\uffef]/;

// Everything behind the phone's routes. The desktop controller (src/app/desktop, src/app/lifecycle)
// and the command line (src/main) have screens of their own and are not read here.
const PHONE_SOURCES = ["src/api", "src/app/service", "src/clients", "src/features"];

// Files under those whose texts only the desktop controller shows: its credentials, its network
// and access settings.
const DESKTOP_ONLY_FILES = [
  "src/features/accounts/connection_vault.hpp",
  "src/features/auth/ip_policy.cpp",
  "src/features/auth/login_settings.cpp",
  "src/features/network/interfaces.hpp",
];

// Texts under those that never reach the page: what a notification itself says (written for the
// push service, in the user's chosen wording), names of files on the computer, and the join of two
// sentences.
const NOT_SHOWN = new Set([
  // notifications' own messages
  "入口通知测试", "网关已启动", "访问入口已更新", "已启动。", "的当前访问入口如下。", "\\n访问地址：\\n",
  "局域网地址需在同一网络访问；固定域名需要先完成部署。\\n请使用原网关登录方式访问。",
  "Codex 手机通知测试", "收到这条消息表示 ", " 通道已连通。",
  " 需要你处理", "本轮运行遇到问题，请打开聊天查看并手动继续或调整模型。", " 运行已完成",
  "有 ", " 次运行已完成，请打开聊天查看。", " 需要你的确认", " 项请求等待处理，请打开聊天查看。", "聊天",
  "Pelorin · IP 已自动封禁", "：IP ", " 连续输错密码 ",
  " 次，已加入黑名单。\\n关联登录已撤销。请在电脑网关 App 的“登录设备 → 自动封禁 IP”中查看或解除。",
  // what the gateway writes to a Claude Code chat for the user: a declined tool, uploaded files
  "用户拒绝了本次操作", "请读取并参考这些已上传的本机文件：\\n",
  // a goal's activation message, written to the agent and hidden from the chat
  "目标已恢复。请继续执行当前目标。", "目标已创建。请立即开始执行当前目标，不要重复创建目标。",
]);

// The string literals of a C++ source with their lines; adjacent literals are one text, comments
// and character literals are skipped.
export function literals(source) {
  const found = [];
  let line = 1;
  let last = null;  // { text, line, end }
  for (let i = 0; i < source.length;) {
    const c = source[i];
    if (source.startsWith("//", i)) {
      const end = source.indexOf("\n", i);
      i = end < 0 ? source.length : end;
    } else if (source.startsWith("/*", i)) {
      const end = source.indexOf("*/", i + 2);
      line += (source.slice(i, end).match(/\n/g) || []).length;
      i = end + 2;
    } else if (c === "R" && source[i + 1] === '"' && !/\w/.test(source[i - 1] || "")) {
      // A raw literal: no escapes, ended by its own delimiter.
      const open = source.indexOf("(", i);
      const delimiter = source.slice(i + 2, open);
      const close = source.indexOf(`)${delimiter}"`, open);
      const text = source.slice(open + 1, close);
      found.push(last = { text, line, end: close + delimiter.length + 2 });
      line += (text.match(/\n/g) || []).length;
      i = last.end;
    } else if (c === "'") {
      // A digit separator (60'000) or a character literal.
      if (/[0-9a-fA-F]/.test(source[i - 1] || "") && /[0-9a-fA-F]/.test(source[i + 1] || "")) i += 1;
      else {
        const m = /^'(\\.|[^'\\])*'/.exec(source.slice(i, i + 12));
        i += m ? m[0].length : 1;
      }
    } else if (c === '"') {
      let j = i + 1;
      let text = "";
      while (source[j] !== '"') {
        if (source[j] === "\\") {
          text += source.slice(j, j + 2);
          j += 2;
        } else text += source[j++];
      }
      if (last && /^\s*$/.test(source.slice(last.end, i))) {
        last.text += text;
        last.end = j + 1;
      } else {
        last = { text, line, end: j + 1 };
        found.push(last);
      }
      i = j + 1;
    } else {
      if (c === "\n") line += 1;
      i += 1;
    }
  }
  return found.map(({ text, line: at }) => ({ text, line: at }));
}

function phoneTexts() {
  const texts = [];
  const skipped = new Set();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(REPO, dir), { withFileTypes: true })) {
      const file = path.posix.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (/\.(cpp|hpp)$/.test(entry.name) && !DESKTOP_ONLY_FILES.includes(file)) {
        for (const { text, line } of literals(fs.readFileSync(path.join(REPO, file), "utf8"))) {
          if (NOT_SHOWN.has(text)) skipped.add(text);
          else if (CJK.test(text)) texts.push({ text, where: `${file}:${line}` });
        }
      }
    }
  };
  PHONE_SOURCES.forEach(walk);
  return { texts, skipped };
}

async function englishPage() {
  globalThis.document ??= { documentElement: {} };
  globalThis.localStorage ??= { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  const i18n = await import(pathToFileURL(path.join(REPO, "web/i18n.js")));
  i18n.setLanguage("en");
  return i18n;
}

test("the literal reader joins adjacent literals and skips comments, characters and separators", () => {
  const source = [
    '// "注释"',
    'const char* a = "前半" "后半";  /* "块注释" */',
    "char q = '\"'; int n = 60'000;",
    'throw Refusal("文件超过 " + std::to_string(n) + " MB 下载限制");',
    'auto raw = R"x(原始")x";',
  ].join("\n");
  assert.deepEqual(literals(source), [
    { text: "前半后半", line: 2 },
    { text: "文件超过 ", line: 4 },
    { text: " MB 下载限制", line: 4 },
    { text: "原始\"", line: 5 },
  ]);
});

// A text with a variable part is covered by its pattern: each literal piece of the sentence must be
// a piece of a pattern that gatewayText knows.
test("every Chinese text a phone route can answer has an English form", async () => {
  const { gatewayText, gatewayTextPieces } = await englishPage();
  const pieces = gatewayTextPieces();
  const { texts, skipped } = phoneTexts();
  assert.deepEqual([...NOT_SHOWN].filter((text) => !skipped.has(text)), [], "texts skipped here are still written");
  for (const root of PHONE_SOURCES) assert.ok(texts.some(({ where }) => where.startsWith(`${root}/`)), `texts read in ${root}`);
  const missing = texts.filter(({ text }) => {
    const unescaped = text.replace(/\\n/g, "\n").replace(/\\"/g, '"');
    if (gatewayText(unescaped) !== unescaped) return false;
    const piece = unescaped.trim();
    return !pieces.some((known) => known.includes(piece));
  });
  assert.deepEqual(missing.map(({ text, where }) => `${where}  ${text}`), []);
});

// The variable part is kept, and translated in turn when it is a text of the gateway's own.
test("texts with a variable part keep it, translated where the gateway wrote it", async () => {
  const { gatewayText } = await englishPage();
  const cases = [
    ["文件超过 50 MB 下载限制", "The file is over the 50 MB download limit"],
    ["查询参数 offset 必须为整数", "The query parameter offset must be an integer"],
    ["飞书未接受通知（19024：签名或时间无效）", "Feishu did not accept the notification (19024: invalid signature or time)"],
    ["钉钉未接受通知（HTTP 500）", "DingTalk did not accept the notification (HTTP 500)"],
    ["build-box 终端响应超时", "The build-box terminal did not answer in time"],
    ["表单字段格式不正确：name", "A form field is not in a valid form: name"],
    ["文件超过 MB 下载限制", "文件超过 MB 下载限制"],
  ];
  assert.deepEqual(cases.map(([zh]) => [zh, gatewayText(zh)]), cases);
});
