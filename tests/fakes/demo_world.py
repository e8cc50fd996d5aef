#!/usr/bin/env python3
"""A small, lively Codex world for `make demo` and the browser tests.

It builds a Codex home with a handful of realistic chats in three projects and plays the desktop
App that owns the live ones: the fake desktop of fake_desktop.py, plus chats that answer the
phone's actions the way the App does. Nothing here needs a desktop App or a network.

Chats (stable names; their thread ids are the same on every run):

    welcome    idle, a rich history: Markdown, code in several languages, a formula, commands with
               output, file changes, a tool call, a failed deploy
    running    a turn in progress that reports a step every few seconds
    approval   a turn waiting for a command approval
    question   a turn waiting for answers to two questions
    saved      saved only (the desktop does not have it open): SQL, Python, a diagram, an
               interrupted turn
    cli        saved only, started in the terminal: read-only on the phone until the phone continues
               it; then it runs in the home's CLI daemon (fake_codex.LiveThreads on the control
               socket, reached through the managed package's `codex`, which runs fake_codex.py),
               which answers like the live chats below

What the live chats do with the follower requests of a follower client (the gateway):

    thread-follower-start-turn     answered at once; the chat turns active with the user's message
                                   (its clientUserMessageId kept as the message's client id), a
                                   reply streams in over about two seconds, the turn completes
    thread-follower-steer-turn     the text joins the running turn, which acknowledges it
    thread-follower-interrupt-turn the running turn ends as interrupted, the chat idle
    approval decisions, user input, elicitation responses
                                   the pending request disappears, an agent message says what was
                                   decided, the turn completes

Every finished item is also appended to the chat's saved rollout (with the user message's client
id), so a gateway that restarts finds what happened. `--speed` divides every delay (the browser
tests run fast; the demo at 1).

Control commands (one JSON line each on the control socket, one JSON answer line), on top of
fake_desktop.py's own ("count", "frames", "set-answer", "drop", …):

    {"do": "chats"}                                → {"chats": {name: thread id}}
    {"do": "demo-reset"}                           back to the initial world (files, live states,
                                                   frame log)
    {"do": "agent-say", "thread", "text"}          an agent message arrives now → {"itemId"}
    {"do": "request-approval", "thread"[, "kind"]} a new pending request: kind "command"
                                                   (default), "file", "question" or "elicitation"
                                                   → {"requestId", "turnId"}
    {"do": "tool-image", "thread"}                 a finished tool call whose result holds a PNG
                                                   image arrives now → {"itemId"}
    {"do": "received", "method"}                   → {"ids": [...], "params": [...]}: per request of
                                                   that method, its clientUserMessageId (start and
                                                   steer), else the requestId it answers; and its
                                                   params
    {"do": "open-thread", "thread", "cwd", "title"[, "rollout"]}
                                                   the App opens a thread a runtime created (as a
                                                   `codex://threads/<id>` link makes it do): it
                                                   owns it from now on, idle and empty; turns go
                                                   to `rollout` (default: sessions/fake-<id>.jsonl)
    {"do": "cli-received", "method"}               → {"params": [...]}: the params of each request of
                                                   that method the CLI daemon received
    {"do": "stop"}                                 ends the program

`thread` is a thread id or a chat name. Use in-process as `DemoWorld(home, speed).start()`, or as a
program:

    demo_world.py --codex-home DIR [--ready-file F] [--parent-pid P] [--speed X]
                  [--claude DIR --gateway-data DATA]

which builds the home when DIR is empty (or was built by this program before: it is rebuilt;
any other non-empty directory is refused, so a real Codex home is never touched), starts the
desktop on it and prints one line {"socket", "control", "pid", "chats"} (also written to F).
With --claude it also saves three Claude Code chats under DIR, switches Claude Code on in the
gateway's data directory DATA, and adds "claude": {"env", "chats", "log"} to that line: the
environment the gateway needs to find the fake `claude` and those chats.
"""

import argparse
import copy
import json
import os
import re
import sqlite3
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import codex_home as home_builder  # noqa: E402
import fake_codex  # noqa: E402
from fake_desktop import (REQUEST_VERSIONS, Control, FakeDesktop, process_exists,  # noqa: E402
                          run_command)

MARKER = ".demo-world"
STATE_FILE = "state_5.sqlite"
MODEL = "gpt-5.1-codex"
EFFORT = "medium"
OWNER = "desktop-window-1"
CONTEXT_WINDOW = 272000
NAMESPACE = uuid.UUID("6f0c1f7e-3b9a-4c55-9a41-1d2f6c7e8a90")

APPROVAL_METHODS = {
    "thread-follower-command-approval-decision",
    "thread-follower-file-approval-decision",
    "thread-follower-permissions-request-approval-response",
    "thread-follower-submit-user-input",
    "thread-follower-submit-mcp-server-elicitation-response",
}
HANDLED_METHODS = APPROVAL_METHODS | {
    "thread-follower-start-turn", "thread-follower-steer-turn", "thread-follower-interrupt-turn"}


def chat_id(name):
    return str(uuid.uuid5(NAMESPACE, "chat:" + name))


def now_ms():
    return int(time.time() * 1000)


# --- the projects ----------------------------------------------------------------------------

PROJECTS = {
    "storefront": {"id": "b1c6e0a4-storefront", "name": "storefront", "files": {
        "README.md": "# storefront\n\nThe shop's web app: a React front end and a small Node API.\n",
        "package.json": '{\n  "name": "storefront",\n  "private": true,\n  "scripts": {\n'
                        '    "dev": "vite",\n    "test": "vitest run",\n    "migrate": "node scripts/migrate.js"\n'
                        '  }\n}\n',
        "src/cart/total.ts": "export function cartTotal(lines: CartLine[]): number {\n"
                             "  const cents = lines.reduce((sum, l) => sum + Math.round(l.price * 100) * l.qty, 0);\n"
                             "  return cents / 100;\n}\n",
        "src/server/health.ts": "export const health = () => ({ status: 'ok' });\n",
    }},
    "pipeline": {"id": "5d2f9b7c-pipeline", "name": "events-pipeline", "files": {
        "README.md": "# events-pipeline\n\nIngests click events, aggregates them nightly into Postgres.\n",
        "pipeline/aggregate.py": "def nightly(conn):\n    conn.execute(open('sql/daily_rollup.sql').read())\n",
        "sql/daily_rollup.sql": "INSERT INTO daily_rollup SELECT day, count(*) FROM events GROUP BY day;\n",
        "pyproject.toml": '[project]\nname = "events-pipeline"\nrequires-python = ">=3.11"\n',
    }},
    "dotfiles": {"id": None, "name": None, "files": {
        "README.md": "# dotfiles\n\nShell and editor settings.\n",
        "install.sh": "#!/bin/sh\nln -sf \"$PWD/zshrc\" ~/.zshrc\n",
    }},
}


# --- the chats, in a neutral form -------------------------------------------------------------
#
# A turn is {"items": [entry, ...], "end": "completed" | "interrupted" | "failed" | None} where an
# entry is one of
#   ("user", text)                       ("reasoning", [summary lines])
#   ("say", text)  commentary            ("answer", text)  the turn's final answer
#   ("command", command, output, exit code; None while it runs)
#   ("patch", [(path, unified diff), ...])
#   ("tool", server, tool, arguments, result text)
#   ("error", message)

WELCOME = [
    {"end": "completed", "items": [
        ("user", "这个仓库是做什么的？帮我快速梳理一下结构。"),
        ("reasoning", ["先看目录和 package.json，再看入口文件。"]),
        ("command", "ls -la && cat package.json",
         "README.md\npackage.json\nsrc/\nscripts/\ntests/\n\n"
         '{\n  "name": "storefront",\n  "scripts": { "dev": "vite", "test": "vitest run" }\n}', 0),
        ("answer",
         "## storefront 概览\n\n这是一个小型电商前端加一个 Node API：\n\n"
         "| 目录 | 作用 |\n|---|---|\n| `src/cart/` | 购物车与价格计算 |\n"
         "| `src/server/` | Express API（商品、订单） |\n| `scripts/` | 数据库迁移脚本 |\n"
         "| `tests/` | Vitest 单元测试 |\n\n"
         "```text\nsrc/\n├── cart/\n│   ├── total.ts\n│   └── discounts.ts\n└── server/\n"
         "    ├── index.ts\n    └── orders.ts\n```\n\n"
         "常用命令：`npm run dev` 启动，`npm test` 跑测试。"),
    ]},
    {"end": "completed", "items": [
        ("user", "购物车总价有 bug：打折后有时显示 0.30000000000000004，帮我修一下。"),
        ("command", "npm test -- src/cart",
         " FAIL  tests/cart/total.test.ts > applies a 10% discount\n"
         "AssertionError: expected 0.30000000000000004 to be 0.3\n\n"
         " Tests  1 failed | 11 passed (12)", 1),
        ("say", "测试复现了问题：价格用浮点数直接相乘再相加，误差会累积。我改成按“分”计算。"),
        ("patch", [("src/cart/total.ts",
                    "--- a/src/cart/total.ts\n+++ b/src/cart/total.ts\n@@ -1,4 +1,5 @@\n"
                    " export function cartTotal(lines: CartLine[]): number {\n"
                    "-  const total = lines.reduce((sum, l) => sum + l.price * l.qty * (1 - l.discount), 0);\n"
                    "-  return total;\n"
                    "+  const cents = lines.reduce(\n"
                    "+    (sum, l) => sum + Math.round(l.price * 100 * (1 - l.discount)) * l.qty, 0);\n"
                    "+  return cents / 100;\n }\n")]),
        ("command", "npm test -- src/cart", " ✓ tests/cart/total.test.ts (12)\n\n Tests  12 passed (12)", 0),
        ("answer",
         "已修复，原因是二进制浮点数无法精确表示 0.1 这类小数。现在每一行先换算成整数“分”并四舍五入：\n\n"
         "$$\\text{total} = \\frac{1}{100}\\sum_{i} q_i \\cdot "
         "\\operatorname{round}\\big(100\\,p_i\\,(1-d_i)\\big)$$\n\n"
         "```ts\nexport function cartTotal(lines: CartLine[]): number {\n"
         "  const cents = lines.reduce(\n"
         "    (sum, l) => sum + Math.round(l.price * 100 * (1 - l.discount)) * l.qty, 0);\n"
         "  return cents / 100;\n}\n```\n\n12 个测试全部通过。"),
    ]},
    {"end": "failed", "items": [
        ("user", "顺便部署到 staging 看看。"),
        ("command", "./scripts/deploy.sh staging",
         "Building storefront… done (14.2s)\nUploading bundle to staging…\n"
         "error: ExpiredToken: the security token included in the request is expired", 1),
        ("error", "部署失败：staging 的云凭据已过期。请在电脑上重新登录云账号后再试。"),
    ]},
    {"end": "completed", "items": [
        ("user", "好的，我稍后处理凭据。先给 API 加一个健康检查接口，并开一个 PR。"),
        ("patch", [("src/server/health.ts",
                    "--- /dev/null\n+++ b/src/server/health.ts\n@@ -0,0 +1,6 @@\n"
                    "+import type { Request, Response } from 'express';\n+\n"
                    "+export function health(_req: Request, res: Response) {\n"
                    "+  res.json({ status: 'ok', uptime: process.uptime() });\n+}\n+\n"),
                   ("src/server/index.ts",
                    "--- a/src/server/index.ts\n+++ b/src/server/index.ts\n@@ -8,6 +8,7 @@\n"
                    " app.use(express.json());\n+app.get('/healthz', health);\n"
                    " app.use('/api/orders', orders);\n")]),
        ("command", "curl -s localhost:3000/healthz", '{"status":"ok","uptime":12.84}', 0),
        ("tool", "github", "create_pull_request",
         {"title": "Add /healthz endpoint", "head": "feat/healthz", "base": "main"},
         "Created pull request #42: https://git.example.com/shop/storefront/pull/42"),
        ("answer",
         "健康检查接口已加好，PR 是 **#42**。可以这样验证：\n\n"
         "```bash\ncurl -s http://localhost:3000/healthz | jq .\n```\n\n返回：\n\n"
         "```json\n{ \"status\": \"ok\", \"uptime\": 12.84 }\n```"),
    ]},
]

RUNNING_START = {"end": None, "items": [
    ("user", "Migrate the ingestion jobs from cron to the new scheduler, one job at a time, and keep "
             "the old crontab until every job has run once."),
    ("reasoning", ["List the cron entries, port them to scheduler definitions, dry-run each."]),
    ("command", "crontab -l | grep -c pipeline", "12", 0),
    ("say", "There are **12** cron jobs. I'll port them one by one and dry-run each on the scheduler."),
]}

RUNNING_JOBS = ["ingest_clicks", "ingest_orders", "dedupe_sessions", "enrich_geo", "daily_rollup",
                "weekly_rollup", "export_parquet", "vacuum_events", "refresh_dashboards",
                "backfill_campaigns", "prune_raw", "alert_lag"]

RUNNING_STEPS = 400

APPROVAL_START = {"end": None, "items": [
    ("user", "Add a `shipped_at` column to orders and run the migration on staging."),
    ("patch", [("scripts/migrations/0042_shipped_at.sql",
                "--- /dev/null\n+++ b/scripts/migrations/0042_shipped_at.sql\n@@ -0,0 +1,3 @@\n"
                "+ALTER TABLE orders ADD COLUMN shipped_at timestamptz;\n"
                "+CREATE INDEX orders_shipped_at_idx ON orders (shipped_at);\n+\n")]),
    ("say", "The migration is written. Running it touches the staging database, so I need your "
            "approval for the command."),
    ("command", "npm run migrate -- --env staging", "", None),
]}

QUESTION_START = {"end": None, "items": [
    ("user", "Set up CI for this repo: lint, type-check and the tests on every push."),
    ("command", "ls .github 2>/dev/null; cat pyproject.toml",
     '[project]\nname = "events-pipeline"\nrequires-python = ">=3.11"', 0),
    ("say", "There is no CI yet. Two choices decide the workflow, so I'm asking before writing it."),
]}

QUESTIONS = [
    {"id": "ci_provider", "header": "CI", "question": "Which CI service should run the checks?",
     "options": [{"label": "GitHub Actions", "description": "Workflow in .github/workflows"},
                 {"label": "GitLab CI", "description": "Pipeline in .gitlab-ci.yml"}]},
    {"id": "python_versions", "header": "Python", "question": "Which Python versions should be tested?",
     "options": [{"label": "3.11 only", "description": "Fastest"},
                 {"label": "3.11 and 3.12", "description": "A matrix of two jobs"}]},
]

SAVED = [
    {"end": "completed", "items": [
        ("user", "What does the nightly job write, and where?"),
        ("answer", "`pipeline/aggregate.py` runs `sql/daily_rollup.sql` at 02:00 and writes one row per "
                   "day into `daily_rollup` (Postgres)."),
    ]},
    {"end": "completed", "items": [
        ("user", "It takes 40 minutes now. Find out why and fix it, the Python job included."),
        ("command", "psql -c 'EXPLAIN ANALYZE SELECT day, count(*) FROM events GROUP BY day'",
         "HashAggregate  (cost=1893421.10..1893423.10 rows=200)\n"
         "  ->  Seq Scan on events  (rows=48211932) (actual time=0.02..29411.8)\n"
         "Execution Time: 2391442.117 ms", 0),
        ("say", "It scans all **48 million** events every night, although only yesterday's rows change."),
        ("patch", [("pipeline/aggregate.py",
                    "--- a/pipeline/aggregate.py\n+++ b/pipeline/aggregate.py\n@@ -1,2 +1,6 @@\n"
                    "-def nightly(conn):\n-    conn.execute(open('sql/daily_rollup.sql').read())\n"
                    "+from datetime import date, timedelta\n+\n+\n"
                    "+def nightly(conn, day: date | None = None):\n"
                    "+    day = day or date.today() - timedelta(days=1)\n"
                    "+    conn.execute(ROLLUP_SQL, {'day': day})\n")]),
        ("command", "pytest -q tests/test_aggregate.py", "....\n4 passed in 0.61s", 0),
        ("answer",
         "Fixed: the job now aggregates only the new day and upserts it.\n\n"
         "```sql\nINSERT INTO daily_rollup (day, events)\nSELECT date_trunc('day', ts), count(*)\n"
         "FROM events\nWHERE ts >= %(day)s AND ts < %(day)s + interval '1 day'\n"
         "GROUP BY 1\nON CONFLICT (day) DO UPDATE SET events = excluded.events;\n```\n\n"
         "```python\ndef nightly(conn, day: date | None = None):\n"
         "    day = day or date.today() - timedelta(days=1)\n"
         "    conn.execute(ROLLUP_SQL, {'day': day})\n```\n\n"
         "With an index on `events (ts)` the cost drops from $O(n)$ over all events to "
         "$O(k \\log n)$ for the $k$ new ones; last night's data took **38 s**.\n\n"
         "```mermaid\nflowchart LR\n  A[events] -->|yesterday only| B(aggregate)\n"
         "  B --> C[(daily_rollup)]\n```"),
    ]},
    {"end": "interrupted", "items": [
        ("user", "Now backfill the last two years with the new query."),
        ("say", "Backfilling 730 days, 30 days per batch…"),
        ("command", "python -m pipeline.backfill --days 730 --batch 30",
         "batch 1/25 done (30 days, 2.1M events)\nbatch 2/25 done (30 days, 2.3M events)", None),
    ]},
]

CLI = [
    {"end": "completed", "items": [
        ("user", "zshrc 启动太慢了，看看是哪里拖慢的"),
        ("command", "zsh -i -c 'zprof' | head -5",
         "num  calls  time                self\n 1)    1   412.31  84.12%  nvm_auto\n"
         " 2)    2    38.02   7.76%  compinit", 0),
        ("answer", "主要是 `nvm` 在启动时自动加载（占 84%）。改成按需加载：\n\n"
                   "```zsh\nnvm() { unset -f nvm; source \"$NVM_DIR/nvm.sh\"; nvm \"$@\" }\n```\n\n"
                   "启动时间从约 490 ms 降到 80 ms。"),
    ]},
]

CHATS = {
    "welcome": {"title": "梳理 storefront 仓库并修复购物车总价", "project": "storefront", "live": True,
                "turns": WELCOME, "age_minutes": 12},
    "running": {"title": "Migrate ingestion jobs to the new scheduler", "project": "pipeline",
                "live": True, "turns": [RUNNING_START], "age_minutes": 1},
    "approval": {"title": "Add shipped_at to orders and migrate staging", "project": "storefront",
                 "live": True, "turns": [APPROVAL_START], "age_minutes": 3},
    "question": {"title": "Set up CI for events-pipeline", "project": "pipeline", "live": True,
                 "turns": [QUESTION_START], "age_minutes": 6},
    "saved": {"title": "Speed up the nightly aggregation", "project": "pipeline", "live": False,
              "turns": SAVED, "age_minutes": 60 * 26},
    "cli": {"title": "zshrc 启动慢", "project": "dotfiles", "live": False, "cli": True, "turns": CLI,
            "age_minutes": 60 * 24 * 3},
}


# --- rendering: live items and rollout records -------------------------------------------------

# A 2×2 red PNG, for tool outputs that carry an image.
TINY_PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGN4YGAARAwQCgAlzgUBlaDndgAAAABJRU5ErkJggg==")


def live_item(entry, item_id, cwd):
    kind = entry[0]
    if kind == "user":
        return {"type": "userMessage", "id": item_id, "content": [{"type": "text", "text": entry[1]}]}
    if kind == "reasoning":
        return {"type": "reasoning", "id": item_id, "summary": list(entry[1])}
    if kind in ("say", "answer"):
        return {"type": "agentMessage", "id": item_id, "text": entry[1],
                "phase": "commentary" if kind == "say" else "final_answer"}
    if kind == "command":
        _, command, output, code = entry
        status = "inProgress" if code is None else ("completed" if code == 0 else "failed")
        item = {"type": "commandExecution", "id": item_id, "command": command, "cwd": cwd,
                "status": status, "aggregatedOutput": output}
        if code is not None:
            item["exitCode"] = code
        return item
    if kind == "patch":
        return {"type": "fileChange", "id": item_id, "status": "completed",
                "changes": [{"path": path, "kind": {"type": "add" if diff.startswith("--- /dev/null")
                                                    else "update"}, "diff": diff}
                            for path, diff in entry[1]]}
    if kind == "tool":
        _, server, tool, arguments, result = entry
        return {"type": "mcpToolCall", "id": item_id, "server": server, "tool": tool,
                "status": "completed", "arguments": arguments,
                "result": {"content": [{"type": "text", "text": result}]}}
    if kind == "error":
        return {"type": "error", "id": item_id, "message": entry[1]}
    raise ValueError("unknown entry %r" % (kind,))


def rollout_records(entry, thread_id, turn_id, item_id, cwd, client_id=None):
    """The rollout lines Codex writes for one finished entry."""
    kind = entry[0]
    if kind == "user":
        records = [home_builder.user_message(entry[1])]
        if client_id:
            records.append(home_builder.user_message_receipt(thread_id, turn_id, client_id, item_id))
        return records
    if kind == "say":
        return [home_builder.assistant_message(entry[1], phase="commentary")]
    if kind == "answer":
        return [home_builder.assistant_message(entry[1], phase="final_answer")]
    if kind == "command":
        _, command, output, code = entry
        arguments = json.dumps({"command": ["bash", "-lc", command], "workdir": cwd}, ensure_ascii=False)
        records = [home_builder.function_call(item_id, "shell", arguments)]
        if code is not None:
            records.append(home_builder.function_call_output(
                item_id, "Exit code: %d\nOutput:\n%s" % (code, output)))
        return records
    if kind == "patch":
        patch = "*** Begin Patch\n" + "".join(
            "*** Update File: %s\n%s" % (path, diff) for path, diff in entry[1]) + "*** End Patch"
        changes = {path: {"type": "update", "unified_diff": diff} for path, diff in entry[1]}
        return [home_builder.custom_tool_call(item_id, "apply_patch", patch),
                home_builder.custom_tool_call_output(item_id, "Success. Updated the following files:\n" +
                                                     "\n".join("M " + p for p, _ in entry[1])),
                home_builder.file_change(thread_id, turn_id, item_id + "-changes", changes, "completed")]
    if kind == "tool":
        _, server, tool, arguments, result = entry
        return [home_builder.function_call(item_id, "mcp__%s__%s" % (server, tool),
                                           json.dumps(arguments, ensure_ascii=False)),
                home_builder.function_call_output(item_id, result)]
    return []  # reasoning and errors stay out of the saved history


def turn_start_records(turn_id):
    return [home_builder.task_started(turn_id), home_builder.turn_context(model=MODEL, effort=EFFORT)]


def turn_end_records(turn_id, end, tokens):
    records = [home_builder.token_count(tokens, CONTEXT_WINDOW)]
    records.append(home_builder.turn_aborted(turn_id) if end == "interrupted"
                   else home_builder.task_complete(turn_id))
    return records


def rollout_path(thread_id):
    return "sessions/2026/12/01/rollout-%s.jsonl" % thread_id


def project_cwd(home, project):
    return os.path.join(home, "demo-projects", project)


def build_world(home, cli_threads=None):
    """Writes the Codex home (state database, rollouts, project folders) and returns the initial
    live states: {thread id: state}. Chats started in the terminal go into `cli_threads` as the
    CLI daemon reads them: {thread id: app-server thread}."""
    now = now_ms()
    spec_threads, rollouts, live = [], [], {}
    # A signed-in account, as on a real desktop: the phone's queue editor needs its identity.
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "auth.json"), "w", encoding="utf-8") as f:
        json.dump({"auth_mode": "chatgpt", "tokens": {"account_id": "demo-account"}}, f)
    for name, chat in CHATS.items():
        thread_id = chat_id(name)
        project = PROJECTS[chat["project"]]
        cwd = project_cwd(home, chat["project"])
        for path, text in project["files"].items():
            target = os.path.join(cwd, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        updated = now - chat["age_minutes"] * 60000
        started = updated - 60000 * len(chat["turns"])
        records = [home_builder.session_meta(thread_id, cwd)]
        turns, tokens = [], 18000
        for number, turn in enumerate(chat["turns"]):
            turn_id = str(uuid.uuid5(NAMESPACE, "%s:turn:%d" % (name, number)))
            records += turn_start_records(turn_id)
            items = []
            for index, entry in enumerate(turn["items"]):
                item_id = "%s-%d-%d" % (name, number, index)
                items.append(live_item(entry, item_id, cwd))
                records += rollout_records(entry, thread_id, turn_id, item_id, cwd)
            tokens += 4200 * len(turn["items"])
            if turn["end"]:
                records += turn_end_records(turn_id, turn["end"], tokens)
            live_turn = {"turnId": turn_id, "status": turn["end"] or "inProgress",
                         "params": {"model": MODEL, "effort": EFFORT},
                         "turnStartedAtMs": started + number * 60000, "items": items}
            turns.append(live_turn)
            if chat.get("cli") and cli_threads is not None:
                cli_threads.setdefault(thread_id, {"cwd": cwd, "modelProvider": "openai", "name": chat["title"],
                                                   "turns": []})["turns"].append(
                    {"id": turn_id, "status": live_turn["status"], "startedAt": live_turn["turnStartedAtMs"] / 1000,
                     "model": MODEL, "reasoningEffort": EFFORT, "items": items})
        rollout = rollout_path(thread_id)
        rollouts.append({"path": rollout, "records": records})
        row = {"id": thread_id, "title": chat["title"], "cwd": cwd, "updated_at": updated // 1000,
               "updated_at_ms": updated, "model_provider": "openai", "model": MODEL,
               "originator": "codex-tui" if chat.get("cli") else "Codex Desktop",
               "source": "cli" if chat.get("cli") else "vscode", "archived": 0, "rollout": rollout}
        if project["id"]:
            row["project_id"] = project["id"]
        spec_threads.append(row)
        if chat["live"]:
            live[thread_id] = live_state(thread_id, chat, cwd, turns, tokens)
    projects = [{"id": p["id"], "name": p["name"]} for p in PROJECTS.values() if p["id"]]
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, MARKER), "w", encoding="utf-8") as f:
        f.write("built by demo_world.py; rebuilt on every start\n")
    home_builder.build({"rollouts": rollouts}, home)
    # The state database is written beside and renamed over the old one, so a reader never sees
    # it half-written.
    home_builder.write_state(home, {"file": STATE_FILE + ".new", "threads": spec_threads,
                                    "projects": projects})
    os.replace(os.path.join(home, STATE_FILE + ".new"), os.path.join(home, STATE_FILE))
    add_pending_requests(live)
    return live


def live_state(thread_id, chat, cwd, turns, tokens):
    running = turns and turns[-1]["status"] == "inProgress"
    return {
        "id": thread_id, "title": chat["title"], "cwd": cwd, "modelProvider": "openai",
        "latestModel": MODEL, "latestReasoningEffort": EFFORT,
        "latestCollaborationMode": {"mode": "default", "settings": {"model": MODEL}},
        "latestThreadSettings": {"effort": EFFORT, "approvalPolicy": "on-request",
                                 "sandboxPolicy": {"type": "workspaceWrite"}, "approvalsReviewer": "user"},
        "latestTokenUsageInfo": {"last": {"totalTokens": tokens}, "modelContextWindow": CONTEXT_WINDOW},
        "threadRuntimeStatus": {"type": "active" if running else "idle"},
        "turnsPagination": {"hasLoadedOldest": True},
        "turns": turns, "requests": [],
    }


def command_request(state, turn, item):
    return {"id": "req-%s" % uuid.uuid4().hex[:12], "method": "item/commandExecution/requestApproval",
            "params": {"threadId": state["id"], "turnId": turn["turnId"], "itemId": item["id"],
                       "command": item["command"], "cwd": state["cwd"],
                       "reason": "Runs a database migration against the staging environment.",
                       "availableDecisions": ["accept", "decline", "cancel"]}}


def question_request(state, turn):
    return {"id": "req-%s" % uuid.uuid4().hex[:12], "method": "item/tool/requestUserInput",
            "params": {"threadId": state["id"], "turnId": turn["turnId"],
                       "questions": copy.deepcopy(QUESTIONS)}}


def add_pending_requests(live):
    approval = live[chat_id("approval")]
    turn = approval["turns"][-1]
    approval["requests"].append(command_request(approval, turn, turn["items"][-1]))
    approval["threadRuntimeStatus"]["activeFlags"] = ["waitingOnApproval"]
    question = live[chat_id("question")]
    question["requests"].append(question_request(question, question["turns"][-1]))
    question["threadRuntimeStatus"]["activeFlags"] = ["waitingOnUserInput"]


# --- what the agent says --------------------------------------------------------------------

CJK = re.compile(r"[\u3400-\u9fff]")


def reply_text(project, text):
    short = " ".join(text.split())
    short = short if len(short) <= 60 else short[:57] + "…"
    if project == "pipeline":
        lang, code = "python", ("def run(conn, day):\n    rows = conn.execute(QUERY, {'day': day})\n"
                                "    return sum(r.events for r in rows)\n")
    elif project == "storefront":
        lang, code = "ts", ("export async function handle(req: Request): Promise<Response> {\n"
                            "  const body = await req.json();\n  return Response.json({ ok: true, body });\n}\n")
    else:
        lang, code = "bash", "set -euo pipefail\n./install.sh --dry-run\n"
    if CJK.search(text):
        return ("好的，已处理：**%s**\n\n1. 读了相关代码\n2. 做了修改并跑了测试\n\n```%s\n%s```\n\n"
                "测试全部通过。还需要什么吗？" % (short, lang, code))
    return ("Done — here is what I did for **%s**:\n\n1. Read the relevant code.\n"
            "2. Made the change and ran the tests.\n\n```%s\n%s```\n\nAll checks pass. Anything else?"
            % (short, lang, code))


def decision_text(method, params, request):
    if method == "thread-follower-submit-user-input":
        answers = (params.get("response") or {}).get("answers") or {}
        headers = {q.get("id"): q.get("header") or q.get("id")
                   for q in (request.get("params") or {}).get("questions") or []}
        chosen = "; ".join("%s: %s" % (headers.get(key, key), ", ".join(value.get("answers") or []))
                           for key, value in answers.items())
        return ("Thanks — going with %s. The workflow is written and the first run is green."
                % (chosen or "the defaults"))
    if method == "thread-follower-submit-mcp-server-elicitation-response":
        action = (params.get("response") or {}).get("action")
        return "You chose **%s** for the %s request; continuing." % (
            action, (request.get("params") or {}).get("serverName", "tool"))
    if method == "thread-follower-permissions-request-approval-response":
        granted = bool(((params.get("response") or {}).get("permissions")))
        return "Permissions %s; continuing." % ("granted" if granted else "declined")
    decision = params.get("decision")
    if decision == "accept":
        return "Approved — the command ran successfully. The change is in place."
    if decision == "cancel":
        return "Cancelled — I stopped here and changed nothing else."
    return "You declined, so I did not run it. Tell me if you want another way."


# --- the world ---------------------------------------------------------------------------------

class Timeline:
    """Runs one chat's timed steps on its own thread; stop() ends it between steps."""

    def __init__(self, world, steps):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(world, steps), daemon=True)

    def _run(self, world, steps):
        for delay, step in steps:
            if self.stopped.wait(delay / world.speed):
                return
            with world.lock:
                if self.stopped.is_set():
                    return
                try:
                    step()
                except (LookupError, ValueError):  # a reset replaced the turn this step was for
                    return

    def stop(self):
        self.stopped.set()
        if self.thread is not threading.current_thread() and self.thread.is_alive():
            self.thread.join(5)


class DemoWorld(FakeDesktop):
    def __init__(self, codex_home, speed=1.0, log_path=None):
        super().__init__(codex_home, None, log_path)
        self.speed = max(float(speed), 0.01)
        self.chats = {name: chat_id(name) for name in CHATS}
        self.projects = {chat_id(name): chat["project"] for name, chat in CHATS.items()}
        self.timelines = {}  # thread id → Timeline
        self.rollouts = {}  # thread id → rollout path
        self.pending = []  # timelines to start once the current request is answered
        self.cli = None  # the CLI daemon of chats started in the terminal

    # -- lifecycle -----------------------------------------------------------------------------

    def start(self):
        self._build()
        super().start()
        self.ready = {"socket": self.socket_path, "chats": dict(self.chats)}
        return self.ready

    def stop(self):
        with self.lock:
            timelines = list(self.timelines.values())
            self.timelines.clear()
        for timeline in timelines:
            timeline.stop()
        if self.cli:
            self.cli.stop()
        super().stop()

    def _build(self):
        home = self.codex_home
        if os.path.isdir(home) and os.listdir(home) and not os.path.exists(os.path.join(home, MARKER)):
            raise RuntimeError("%s is not empty and was not built by the demo; refusing to touch it" % home)
        cli_threads = {}
        live = build_world(home, cli_threads)
        self._start_cli(cli_threads)
        with self.lock:
            for thread_id, state in live.items():
                old = self.conversations.get(thread_id)
                revision = old.revision + 1 if old else 1
                self.set_conversation(thread_id, state, owner=OWNER, revision=revision)
            for name in CHATS:
                thread_id = chat_id(name)
                self.rollouts[thread_id] = os.path.join(home, rollout_path(thread_id))
            self._start_running_chat()

    def _start_cli(self, threads):
        """The home's CLI daemon (afresh) and the managed package's `codex` that reaches it."""
        if self.cli:
            self.cli.stop()
        codex = os.path.join(self.codex_home, "packages", "app-server-daemon", "current", "bin", "codex")
        os.makedirs(os.path.dirname(codex), exist_ok=True)
        with open(codex, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (sys.executable, os.path.abspath(fake_codex.__file__)))
        os.chmod(codex, 0o755)
        self.cli = fake_codex.LiveThreads(self.codex_home, threads, model=MODEL, pace=2.0 / self.speed,
                                          reply=lambda text: reply_text("dotfiles", text)).start()

    def reset(self):
        with self.lock:
            timelines = list(self.timelines.values())
            self.timelines.clear()
        for timeline in timelines:
            timeline.stop()
        with self.lock:
            self._build()
            self.answers.clear()
            del self.log[:]
            for thread_id in self.conversations:
                if self.conversations[thread_id].followers:
                    self.send_snapshot(thread_id)

    # -- commands ------------------------------------------------------------------------------

    def thread(self, command):
        value = command.get("thread")
        thread_id = self.chats.get(value, value)
        if thread_id not in self.conversations:
            raise ValueError("no live chat %r" % value)
        return thread_id

    def command(self, command):
        do = command.get("do")
        if do == "chats":
            return {"chats": dict(self.chats)}
        if do == "demo-reset":
            self.reset()
            return {}
        if do == "received":
            frames = [entry.get("frame") or {} for entry in self.frames(command["method"])]
            return {"ids": [received_id(frame) for frame in frames],
                    "params": [frame.get("params") for frame in frames]}
        if do == "agent-say":
            return {"itemId": self.agent_say(self.thread(command), command["text"])}
        if do == "tool-image":
            return {"itemId": self.tool_image(self.thread(command))}
        if do == "request-approval":
            return self.request_approval(self.thread(command), command.get("kind", "command"))
        if do == "open-thread":
            return self.open_thread(command)
        if do == "cli-received":
            return {"params": [params for method, params in list(self.cli.requests) if method == command["method"]]}
        return run_command(self, command)

    def open_thread(self, command):
        thread_id = command["thread"]
        cwd = command.get("cwd") or self.codex_home
        rollout = command.get("rollout") or os.path.join(self.codex_home, "sessions", "fake-%s.jsonl" % thread_id)
        with self.lock:
            if thread_id in self.conversations:
                return {"opened": False}
            state = live_state(thread_id, {"title": command.get("title") or ""}, cwd, [], 0)
            self.set_conversation(thread_id, state, owner=OWNER)
            self.projects[thread_id] = os.path.basename(cwd.rstrip("/"))
            self.rollouts[thread_id] = rollout
        return {"opened": True}

    # -- the desktop's side of the follower requests --------------------------------------------

    def _request(self, client, message):
        method = message.get("method")
        params = message.get("params") or {}
        thread_id = params.get("conversationId")
        with self.lock:
            conversation = self.conversations.get(thread_id)
            ours = (method in HANDLED_METHODS and conversation is not None
                    and message.get("version") == REQUEST_VERSIONS[method]
                    and params.get("hostId", message.get("hostId", "local")) == conversation.host
                    and message.get("targetClientId") == conversation.owner
                    and not self.answers.get(method))  # a test's scripted answer wins
            if not ours:
                return super()._request(client, message)
            # The answer goes out first, then the state changes it caused, as the App does.
            try:
                apply = self._follower(method, thread_id, params)
            except DesktopRefusal as refusal:
                return self._answer(client, message.get("requestId"), {"error": str(refusal)})
            self._answer(client, message.get("requestId"), {"result": {}})
            apply()
            starts, self.pending = self.pending, []
        for timeline in starts:
            timeline.thread.start()

    def _follower(self, method, thread_id, params):
        """Checks a follower request as the owner would; returns what to do once it is answered."""
        state = self.conversations[thread_id].state
        if method == "thread-follower-start-turn":
            if state["threadRuntimeStatus"].get("type") == "active":
                raise DesktopRefusal("turn-already-running")
            request = (params.get("turnStart") or {}).get("request") or {}
            return lambda: self._start_turn(thread_id, request)
        running = self._running_turn(state)
        if method == "thread-follower-steer-turn":
            if running is None:
                raise DesktopRefusal("no-active-turn")
            return lambda: self._steer(thread_id, running, params)
        if method == "thread-follower-interrupt-turn":
            if running is None or params.get("expectedTurnId") not in (None, running["turnId"]):
                raise DesktopRefusal("no-active-turn")
            return lambda: self._interrupt(thread_id, running)
        request_id = str(params.get("requestId"))
        if not any(str(r.get("id")) == request_id for r in state.get("requests") or []):
            raise DesktopRefusal("request-not-found")
        return lambda: self._decide(thread_id, method, params)

    def _start_turn(self, thread_id, request):
        text = "\n".join(part.get("text", "") for part in request.get("input") or []
                         if part.get("type") == "text")
        client_id = request.get("clientUserMessageId")
        turn_id = str(uuid.uuid4())
        cwd = self.conversations[thread_id].state.get("cwd")
        user = live_item(("user", text), "item-" + uuid.uuid4().hex[:10], cwd)
        # Images sent with the message show in it, as the App shows them.
        for part in request.get("input") or []:
            if part.get("type") == "localImage" and isinstance(user.get("content"), list):
                user["content"].append({"type": "localImage", "path": part.get("path")})
        if client_id:
            user["clientId"] = client_id
        turn = {"turnId": turn_id, "status": "inProgress", "params": {"model": MODEL, "effort": EFFORT},
                "turnStartedAtMs": now_ms(), "items": [user]}
        self.send_patches(thread_id, [
            {"op": "add", "path": "/turns/-", "value": turn},
            {"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "active"}}])
        self._save(thread_id, turn_start_records(turn_id) + rollout_records(
            ("user", text), thread_id, turn_id, user["id"], cwd, client_id))
        self._schedule(thread_id, self._reply_steps(thread_id, turn_id, text))

    def _reply_steps(self, thread_id, turn_id, text):
        """An answer streamed over about two seconds: a thought, a command, the reply in pieces."""
        project = self.projects[thread_id]
        reply = reply_text(project, text)
        answer_id = "item-" + uuid.uuid4().hex[:10]
        command = {"pipeline": "pytest -q", "storefront": "npm test"}.get(project, "sh -n install.sh")
        output = {"pipeline": "........\n8 passed in 1.12s",
                  "storefront": " Tests  12 passed (12)"}.get(project, "")
        thought = ("reasoning", ["Look at the code, then change it."])
        steps = [(0.2, lambda: self._add_item(thread_id, turn_id, thought)),
                 (0.3, lambda: self._add_item(thread_id, turn_id, ("command", command, output, 0))),
                 (0.3, lambda: self._add_raw(thread_id, turn_id, {"type": "agentMessage", "id": answer_id,
                                                                    "text": "", "phase": "final_answer"}))]
        pieces = 5
        for n in range(1, pieces + 1):
            cut = len(reply) * n // pieces
            steps.append((0.22, lambda cut=cut: self._set_item(thread_id, turn_id, answer_id, "text", reply[:cut])))
        steps.append((0.1, lambda: self._save_item(thread_id, turn_id, ("answer", reply), answer_id)))
        steps.append((0.0, lambda: self._finish_turn(thread_id, turn_id, "completed")))
        return steps

    def _steer(self, thread_id, turn, params):
        text = "\n".join(part.get("text", "") for part in params.get("input") or []
                         if part.get("type") == "text")
        client_id = params.get("clientUserMessageId")
        item_id = "item-" + uuid.uuid4().hex[:10]
        item = {"type": "steeringUserMessage", "id": item_id, "status": "accepted",
                "input": [{"type": "text", "text": text}]}
        if client_id:
            item["clientId"] = client_id
        self._add_raw(thread_id, turn["turnId"], item)
        self._save(thread_id, rollout_records(("user", text), thread_id, turn["turnId"], item_id,
                                              None, client_id))
        note = "Noted: “%s”. I'll take that into account." % " ".join(text.split())
        self.pending.append(Timeline(self, [(0.4, lambda: self._add_item(thread_id, turn["turnId"], ("say", note)))]))

    def _interrupt(self, thread_id, turn):
        timeline = self.timelines.pop(thread_id, None)
        if timeline:
            timeline.stopped.set()  # its thread may be waiting for this lock; it ends by itself
        self._finish_turn(thread_id, turn["turnId"], "interrupted")

    def _decide(self, thread_id, method, params):
        state = self.conversations[thread_id].state
        request_id = str(params.get("requestId"))
        index = next(i for i, r in enumerate(state["requests"]) if str(r.get("id")) == request_id)
        request = state["requests"][index]
        turn_id = (request.get("params") or {}).get("turnId")
        patches = [{"op": "remove", "path": "/requests/%d" % index}]
        if len(state["requests"]) == 1:
            patches.append({"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "active"}})
        self.send_patches(thread_id, patches)
        # The turn ends once nothing in it waits for the user any more (and it is not the chat's
        # own long turn).
        waiting = any((r.get("params") or {}).get("turnId") == turn_id
                      for r in self.conversations[thread_id].state["requests"])
        item_id = (request.get("params") or {}).get("itemId")
        steps = []
        if request.get("method") == "item/commandExecution/requestApproval" and item_id:
            accepted = params.get("decision") == "accept"
            output = "Applying 0042_shipped_at.sql… done\nMigrations complete (1 applied)." if accepted else ""
            steps.append((0.4, lambda: self._finish_command(thread_id, turn_id, item_id, accepted, output)))
        text = decision_text(method, params, request)
        steps.append((0.4, lambda: self._add_item(thread_id, turn_id, ("answer", text))))
        if thread_id in self.timelines or waiting:  # only the answer is added
            self.pending.append(Timeline(self, steps))
        else:
            steps.append((0.3, lambda: self._finish_turn(thread_id, turn_id, "completed")))
            self._schedule(thread_id, steps)

    # -- control-driven events ----------------------------------------------------------------

    def agent_say(self, thread_id, text):
        with self.lock:
            state = self.conversations[thread_id].state
            if not state["turns"]:
                self.send_patches(thread_id, [{"op": "add", "path": "/turns/-", "value": {
                    "turnId": str(uuid.uuid4()), "status": "completed", "items": [],
                    "params": {"model": MODEL, "effort": EFFORT}, "turnStartedAtMs": now_ms()}}])
            turn = self.conversations[thread_id].state["turns"][-1]
            phase = "commentary" if turn["status"] == "inProgress" else "final_answer"
            item_id = "item-" + uuid.uuid4().hex[:10]
            self._add_raw(thread_id, turn["turnId"], {"type": "agentMessage", "id": item_id,
                                                      "text": text, "phase": phase})
            return item_id

    def tool_image(self, thread_id):
        item_id = "item-" + uuid.uuid4().hex[:10]
        with self.lock:
            turn = self.conversations[thread_id].state["turns"][-1]
            self._add_raw(thread_id, turn["turnId"], {
                "type": "mcpToolCall", "id": item_id, "server": "browser", "tool": "screenshot",
                "status": "completed", "arguments": {"url": "http://localhost:3000"},
                "result": {"content": [{"type": "text", "text": "Captured the page."},
                                       {"type": "image", "mimeType": "image/png", "data": TINY_PNG}]}})
        return item_id

    def request_approval(self, thread_id, kind):
        with self.lock:
            state = self.conversations[thread_id].state
            turn = self._running_turn(state)
            if turn is None:
                turn = {"turnId": str(uuid.uuid4()), "status": "inProgress", "items": [],
                        "params": {"model": MODEL, "effort": EFFORT}, "turnStartedAtMs": now_ms()}
                self.send_patches(thread_id, [
                    {"op": "add", "path": "/turns/-", "value": turn},
                    {"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "active"}}])
                self._save(thread_id, turn_start_records(turn["turnId"]))
                state = self.conversations[thread_id].state
                turn = state["turns"][-1]
            if kind == "command":
                item = live_item(("command", "npm run migrate -- --env staging", "", None),
                                 "item-" + uuid.uuid4().hex[:10], state.get("cwd"))
                self._add_raw(thread_id, turn["turnId"], item)
                request = command_request(state, turn, item)
            elif kind == "file":
                item = live_item(("patch", [("src/config.ts", "--- a/src/config.ts\n+++ b/src/config.ts\n"
                                                              "@@ -1 +1 @@\n-export const retries = 1;\n"
                                                              "+export const retries = 3;\n")]),
                                 "item-" + uuid.uuid4().hex[:10], state.get("cwd"))
                item["status"] = "inProgress"
                self._add_raw(thread_id, turn["turnId"], item)
                request = {"id": "req-%s" % uuid.uuid4().hex[:12], "method": "item/fileChange/requestApproval",
                           "params": {"threadId": thread_id, "turnId": turn["turnId"], "itemId": item["id"],
                                      "reason": "Edits a file outside the allowed folders."}}
            elif kind == "question":
                request = question_request(state, turn)
            elif kind == "elicitation":
                request = {"id": "req-%s" % uuid.uuid4().hex[:12], "method": "mcpServer/elicitation/request",
                           "params": {"threadId": thread_id, "turnId": turn["turnId"], "serverName": "github",
                                      "message": "Which branch should the pull request target?", "mode": "form",
                                      "requestedSchema": {"type": "object", "required": ["branch"], "properties": {
                                          "branch": {"type": "string", "title": "Branch",
                                                     "enum": ["main", "develop"]}}}}}
            else:
                raise ValueError("unknown request kind %r" % kind)
            flag = "waitingOnUserInput" if kind in ("question", "elicitation") else "waitingOnApproval"
            self.send_patches(thread_id, [
                {"op": "add", "path": "/requests/-", "value": request},
                {"op": "replace", "path": "/threadRuntimeStatus",
                 "value": {"type": "active", "activeFlags": [flag]}}])
            return {"requestId": request["id"], "turnId": turn["turnId"]}

    # -- the running chat ------------------------------------------------------------------------

    def _start_running_chat(self):
        """The long turn of the running chat: it ports the jobs, then watches their first real
        runs, a step every 3 s (never faster than every 0.5 s, so that fast tests still find it
        running), and completes after RUNNING_STEPS steps."""
        thread_id = chat_id("running")
        turn_id = self.conversations[thread_id].state["turns"][-1]["turnId"]
        delay = max(3.0, 0.5 * self.speed)
        steps = []
        for number, job in enumerate(RUNNING_JOBS, 1):
            steps.append((delay, lambda n=number, j=job: self._add_item(thread_id, turn_id, (
                "say", "Ported `%s` (%d/%d) — the scheduler definition is in `jobs/%s.yaml`."
                % (j, n, len(RUNNING_JOBS), j)))))
            steps.append((delay, lambda j=job: self._add_item(thread_id, turn_id, (
                "command", "scheduler run --dry-run %s" % j, "✓ %s: dry run ok (0 rows written)" % j, 0))))
        for number in range(RUNNING_STEPS - len(steps)):
            job = RUNNING_JOBS[number % len(RUNNING_JOBS)]
            steps.append((delay, lambda n=number, j=job: self._add_item(thread_id, turn_id, (
                "say", "Waiting for first real runs: `%s` finished on the scheduler (%s rows, %.1f s)."
                % (j, "{:,}".format(1200 + 7919 * n % 50000), 0.8 + (n % 17) / 5)))))
        steps.append((delay, lambda: self._add_item(thread_id, turn_id, (
            "answer", "All **%d** jobs run on the scheduler now and each has had a real run. "
                      "`crontab -r` removes the old entries when you are ready." % len(RUNNING_JOBS)))))
        steps.append((0.0, lambda: self._finish_turn(thread_id, turn_id, "completed")))
        self._schedule(thread_id, steps, start=True)

    # -- state changes (called with the lock held) -------------------------------------------

    def _schedule(self, thread_id, steps, start=False):
        """Makes `steps` the chat's timeline; started at once, or (inside a request) right after
        the answer went out."""
        old = self.timelines.pop(thread_id, None)
        if old:
            old.stopped.set()
        timeline = Timeline(self, steps)
        self.timelines[thread_id] = timeline
        if start:
            timeline.thread.start()
        else:
            self.pending.append(timeline)

    @staticmethod
    def _running_turn(state):
        for turn in reversed(state.get("turns") or []):
            if turn.get("status") == "inProgress":
                return turn
        return None

    def _turn_index(self, thread_id, turn_id):
        turns = self.conversations[thread_id].state["turns"]
        for index in range(len(turns) - 1, -1, -1):
            if turns[index]["turnId"] == turn_id:
                return index
        raise ValueError("no turn %s" % turn_id)

    def _add_raw(self, thread_id, turn_id, item):
        index = self._turn_index(thread_id, turn_id)
        self.send_patches(thread_id, [{"op": "add", "path": "/turns/%d/items/-" % index, "value": item}])

    def _add_item(self, thread_id, turn_id, entry):
        item_id = "item-" + uuid.uuid4().hex[:10]
        self._add_raw(thread_id, turn_id, live_item(entry, item_id, self.conversations[thread_id].state.get("cwd")))
        self._save_item(thread_id, turn_id, entry, item_id)

    def _save_item(self, thread_id, turn_id, entry, item_id):
        cwd = self.conversations[thread_id].state.get("cwd")
        self._save(thread_id, rollout_records(entry, thread_id, turn_id, item_id, cwd))

    def _set_item(self, thread_id, turn_id, item_id, key, value):
        index = self._turn_index(thread_id, turn_id)
        items = self.conversations[thread_id].state["turns"][index]["items"]
        position = next(i for i, item in enumerate(items) if item.get("id") == item_id)
        self.send_patches(thread_id, [{"op": "replace", "path": "/turns/%d/items/%d/%s" % (index, position, key),
                                       "value": value}])

    def _finish_command(self, thread_id, turn_id, item_id, accepted, output):
        index = self._turn_index(thread_id, turn_id)
        items = self.conversations[thread_id].state["turns"][index]["items"]
        position = next((i for i, item in enumerate(items) if item.get("id") == item_id), None)
        if position is None:
            return
        item = dict(items[position], status="completed" if accepted else "declined", aggregatedOutput=output)
        if accepted:
            item["exitCode"] = 0
        self.send_patches(thread_id, [{"op": "replace", "path": "/turns/%d/items/%d" % (index, position),
                                       "value": item}])
        if accepted and item.get("type") == "commandExecution":
            self._save_item(thread_id, turn_id, ("command", item["command"], output, 0), item_id)

    def _finish_turn(self, thread_id, turn_id, status):
        state = self.conversations[thread_id].state
        index = self._turn_index(thread_id, turn_id)
        patches = [{"op": "replace", "path": "/turns/%d/status" % index, "value": status}]
        requests = state.get("requests") or []
        for position in range(len(requests) - 1, -1, -1):
            if (requests[position].get("params") or {}).get("turnId") == turn_id:
                patches.append({"op": "remove", "path": "/requests/%d" % position})
        tokens = state["latestTokenUsageInfo"]["last"]["totalTokens"] + 3100
        patches.append({"op": "replace", "path": "/latestTokenUsageInfo/last/totalTokens", "value": tokens})
        still_running = any(t.get("status") == "inProgress" and t["turnId"] != turn_id for t in state["turns"])
        if not still_running:
            patches.append({"op": "replace", "path": "/threadRuntimeStatus", "value": {"type": "idle"}})
        self.send_patches(thread_id, patches)
        self._save(thread_id, turn_end_records(turn_id, status, tokens))
        timeline = self.timelines.get(thread_id)
        if timeline and timeline.thread is threading.current_thread():
            del self.timelines[thread_id]

    def _save(self, thread_id, records):
        """Appends to the saved rollout and moves the chat to the top of the saved list."""
        if not records:
            return
        with open(self.rollouts[thread_id], "a", encoding="utf-8") as f:
            for record in records:
                f.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
        now = now_ms()
        connection = sqlite3.connect(os.path.join(self.codex_home, STATE_FILE), timeout=5)
        try:
            connection.execute("UPDATE threads SET updated_at = ?, updated_at_ms = ? WHERE id = ?",
                               (now // 1000, now, thread_id))
            connection.commit()
        finally:
            connection.close()


class DesktopRefusal(Exception):
    """The desktop's own failure answer to a follower request."""


def received_id(frame):
    params = frame.get("params") or {}
    turn_start = params.get("turnStart") or {}
    request = turn_start.get("request") or {}
    return request.get("clientUserMessageId") or params.get("clientUserMessageId") or params.get("requestId")


class DemoControl(Control):
    """fake_desktop.py's control socket, answering the demo's commands too."""

    def run(self, command):
        return self.desktop.command(command)


CLAUDE_CHATS = [
    {"session": "7c1e4b2a-3d5f-4a6b-8c9d-0e1f2a3b4c5d", "project": "shop-web", "title": "整理购物车代码",
     "tool": True, "age": 120},
    {"session": "2b9d8f6e-1a3c-4e5f-9a7b-6c5d4e3f2a1b", "project": "notes-app", "title": "给笔记加上标签搜索",
     "age": 7200},
    {"session": "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b", "project": "notes-app", "title": "清理旧的构建脚本",
     "mode": "bypassPermissions", "age": 86400},
]


def prepare_claude(folder, data_dir):
    """Saved Claude Code chats in `folder` and the gateway switched to show them; answers the
    environment the gateway runs with, the chats' ids and the fake CLI's log."""
    import fake_claude_transcripts
    config = os.path.join(folder, "config")
    log = os.path.join(folder, "claude.log")
    script = os.path.join(folder, "script.json")
    os.makedirs(config, exist_ok=True)
    chats = []
    now = time.time()
    for chat in CLAUDE_CHATS:
        cwd = os.path.join(folder, "projects", chat["project"])
        os.makedirs(cwd, exist_ok=True)
        path = fake_claude_transcripts.write(config, {"session": chat["session"], "cwd": cwd, "title": chat["title"],
                                                      "tool": chat.get("tool", False),
                                                      "mode": chat.get("mode", "default")})
        os.utime(path, (now - chat["age"], now - chat["age"]))
        chats.append({"nativeId": chat["session"], "title": chat["title"], "cwd": cwd})
    # A message to the CLI asks to run the tests first: the phone sees an approval.
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"askTool": "Bash", "askInput": {"command": "npm test"}}, f)
    settings = os.path.join(data_dir, "desktop-sessions")
    os.makedirs(settings, mode=0o700, exist_ok=True)
    with open(os.path.join(settings, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"enabled": {"claude": True}}, f)
    bin_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "claude_bin")
    env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "CLAUDE_CONFIG_DIR": config,
           "FAKE_CLAUDE_SCRIPT": script, "FAKE_CLAUDE_LOG": log}
    return {"env": env, "chats": chats, "log": log}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codex-home", required=True)
    parser.add_argument("--ready-file", help="written with the ready line once listening")
    parser.add_argument("--parent-pid", type=int, help="exit when this process is gone")
    parser.add_argument("--speed", type=float, default=1.0, help="divides every delay (default 1)")
    parser.add_argument("--control", help="control socket (default: fake-desktop.sock in the Codex home)")
    parser.add_argument("--log", help="frame log, one JSON line per frame")
    parser.add_argument("--claude", help="folder for saved Claude Code chats and the fake CLI's files")
    parser.add_argument("--gateway-data", help="the gateway's data directory (with --claude)")
    args = parser.parse_args(argv)
    if bool(args.claude) != bool(args.gateway_data):
        parser.error("--claude and --gateway-data go together")
    if args.speed <= 0:
        parser.error("--speed must be positive")
    world = DemoWorld(args.codex_home, args.speed, args.log)
    try:
        world.start()
    except (RuntimeError, OSError) as error:
        sys.stderr.write("demo_world: %s\n" % error)
        return 2
    control_path = args.control or os.path.join(world.codex_home, "fake-desktop.sock")
    control = DemoControl(world, control_path)
    line = {"socket": world.socket_path, "control": control_path, "pid": os.getpid(), "chats": world.chats}
    if args.claude:
        line["claude"] = prepare_claude(os.path.abspath(args.claude), os.path.abspath(args.gateway_data))
    ready = json.dumps(line, ensure_ascii=False)
    if args.ready_file:
        temporary = args.ready_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(temporary, args.ready_file)
    print(ready, flush=True)
    try:
        while not control.stopped.wait(0.2):
            if args.parent_pid and not process_exists(args.parent_pid):
                break
    except KeyboardInterrupt:
        pass
    world.stop()
    control.listener.close()
    try:
        os.unlink(control_path)
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
