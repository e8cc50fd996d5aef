#!/usr/bin/env python3
"""Builds a Codex home directory as the Codex desktop App leaves it on disk, for tests.

Standard library only. Use it as a module (``build(spec, home)``) or from the command line:

    python3 codex_home.py SPEC.json HOME            build HOME from the JSON spec
    python3 codex_home.py long-rollout OUT LINES [TURN_EVERY]
                                                     write a rollout of LINES lines

Spec (every key optional):

  states: [ {                          state_*.sqlite files; the newest mtime wins for readers
      file: "state_5.sqlite",
      columns: [...],                  subset of THREAD_COLUMNS (default: all)
      threads: [ {column: value, ..., rollout: "sessions/x.jsonl"} ],
                                       `rollout` becomes an absolute `rollout_path`
      projects: [ {id, name} ],        creates the `projects` table
      wal: false | "no-wal-file" | "with-wal-file",
      mtime: seconds } ]
  rollouts: [ {path: "sessions/..", records: [record | "raw line"], newline_at_end: true} ]
  symlinks: [ {path: "sessions/link.jsonl", target: "/elsewhere"} ]
  history: [ {session_id, text, ts} ]            history.jsonl (the CLI's prompt history)
  projection: {                                    thread_history_1.sqlite
      wal: false | "no-wal-file" | "with-wal-file",
      threads: [ {thread_id, rollout: "sessions/..", offset_delta: 0, offset: N,
                  turns: [ {turn_id, status, error_json, started_at, first_user_item_id} ],
                  items: [ {turn_id, item: {...}} ] } ] }
  goals: [ {thread_id, goal_id, objective, status, ...} ]      goals_1.sqlite, table thread_goals

Rollout line forms (see the record helpers below): session_meta, turn_context, event_msg
(task_started, task_complete, turn_aborted, token_count, item_completed) and response_item
(message, agent_message, function_call, custom_tool_call, and their outputs).

Choices where the desktop's files leave a shape open:
  - the projection tables name their thread column `thread_id`;
  - `item_completed` is an event_msg whose payload is {type, thread_id, turn_id, item}.
"""

import json
import os
import sqlite3
import sys

THREAD_COLUMNS = [
    "id", "name", "title", "cwd", "updated_at", "updated_at_ms", "recency_at", "recency_at_ms",
    "model_provider", "model", "originator", "source", "thread_source", "archived", "is_pinned",
    "project_id", "rollout_path", "agent_nickname", "agent_role", "agent_path",
]
INTEGER_COLUMNS = {"updated_at", "updated_at_ms", "recency_at", "recency_at_ms", "archived", "is_pinned"}


# --- rollout records ---------------------------------------------------------------------------

def session_meta(thread_id, cwd="/work"):
    return {"type": "session_meta", "payload": {"id": thread_id, "cwd": cwd}}


def task_started(turn_id):
    return {"type": "event_msg", "payload": {"type": "task_started", "turn_id": turn_id}}


def task_complete(turn_id=None):
    return {"type": "event_msg", "payload": {"type": "task_complete", "turn_id": turn_id}}


def turn_aborted(turn_id=None):
    return {"type": "event_msg", "payload": {"type": "turn_aborted", "turn_id": turn_id}}


def turn_context(model=None, effort=None, collaboration_model=None, collaboration_effort=None):
    payload = {}
    if model is not None:
        payload["model"] = model
    if effort is not None:
        payload["effort"] = effort
    if collaboration_model is not None or collaboration_effort is not None:
        payload["collaboration_mode"] = {"settings": {
            "model": collaboration_model, "reasoning_effort": collaboration_effort}}
    return {"type": "turn_context", "payload": payload}


def token_count(total_tokens, context_window=None):
    return {"type": "event_msg", "payload": {"type": "token_count", "info": {
        "last_token_usage": {"total_tokens": total_tokens}, "model_context_window": context_window}}}


def user_message(text):
    return {"type": "response_item", "payload": {
        "type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}}


def assistant_message(text, phase=None):
    payload = {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": text}]}
    if phase is not None:
        payload["phase"] = phase
    return {"type": "response_item", "payload": payload}


def agent_message(text, item_id=None):
    payload = {"type": "agent_message", "text": text}
    if item_id is not None:
        payload["id"] = item_id
    return {"type": "response_item", "payload": payload}


def function_call(call_id, name="shell", arguments="{}"):
    return {"type": "response_item", "payload": {
        "type": "function_call", "call_id": call_id, "name": name, "arguments": arguments}}


def function_call_output(call_id, output="ok"):
    return {"type": "response_item", "payload": {
        "type": "function_call_output", "call_id": call_id, "output": output}}


def custom_tool_call(call_id, name="apply_patch", input_text=""):
    return {"type": "response_item", "payload": {
        "type": "custom_tool_call", "call_id": call_id, "name": name, "input": input_text}}


def custom_tool_call_output(call_id, output="ok"):
    return {"type": "response_item", "payload": {
        "type": "custom_tool_call_output", "call_id": call_id, "output": output}}


def item_completed(thread_id, turn_id, item):
    return {"type": "event_msg", "payload": {
        "type": "item_completed", "thread_id": thread_id, "turn_id": turn_id, "item": item}}


def user_message_receipt(thread_id, turn_id, client_id, item_id="u1"):
    return item_completed(thread_id, turn_id, {"type": "UserMessage", "id": item_id, "client_id": client_id})


def file_change(thread_id, turn_id, item_id, changes, status=None):
    item = {"type": "FileChange", "id": item_id, "changes": changes}
    if status is not None:
        item["status"] = status
    return item_completed(thread_id, turn_id, item)


def image_view(thread_id, turn_id, path, item_id=None):
    item = {"type": "ImageView", "path": path}
    if item_id is not None:
        item["id"] = item_id
    return item_completed(thread_id, turn_id, item)


def simple_turn(turn_id, user_text, answer_text):
    """The records of one ordinary completed turn."""
    return [task_started(turn_id), turn_context(model="gpt-test"), user_message(user_text),
            assistant_message(answer_text, phase="final_answer"), task_complete(turn_id)]


# --- files -------------------------------------------------------------------------------------

def _line(record):
    if isinstance(record, str):
        return record
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def write_rollout(path, records, newline_at_end=True):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = "\n".join(_line(r) for r in records)
    if records and newline_at_end:
        text += "\n"
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def write_long_rollout(path, lines, turn_every=10, thread_id="00000000-0000-4000-8000-000000000000"):
    """A rollout of `lines` lines with a turn start every `turn_every` lines, written in a stream."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(_line(session_meta(thread_id)) + "\n")
        written = 1
        turn = 0
        while written < lines:
            position = (written - 1) % turn_every
            if position == 0:
                record = task_started("turn-%d" % turn)
            elif position == turn_every - 1:
                record = task_complete("turn-%d" % turn)
                turn += 1
            elif position == 1:
                record = user_message("question %d" % turn)
            else:
                record = assistant_message("answer %d line %d" % (turn, position), phase="commentary")
            handle.write(_line(record) + "\n")
            written += 1


def _set_wal(path, mode):
    """Leaves the database in WAL mode; with "with-wal-file" a writer keeps its log open."""
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.commit()
    connection.close()  # the last close checkpoints and removes the -wal file
    if mode == "with-wal-file":
        for suffix in ("-wal", "-shm"):
            open(path + suffix, "ab").close()


def _sql_value(column, value):
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bool):
        return int(value)
    return value


def write_state(home, spec):
    path = os.path.join(home, spec.get("file", "state_5.sqlite"))
    columns = spec.get("columns", THREAD_COLUMNS)
    if os.path.exists(path):
        os.remove(path)
    connection = sqlite3.connect(path)
    definitions = ", ".join(
        "%s %s" % (c, "INTEGER" if c in INTEGER_COLUMNS else "TEXT") for c in columns)
    connection.execute("CREATE TABLE threads (%s)" % definitions)
    for thread in spec.get("threads", []):
        row = dict(thread)
        if "rollout" in row:
            row["rollout_path"] = os.path.join(home, row.pop("rollout"))
        row = {k: v for k, v in row.items() if k in columns}
        names = list(row)
        connection.execute(
            "INSERT INTO threads (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names))),
            [_sql_value(n, row[n]) for n in names])
    if "projects" in spec:
        connection.execute("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)")
        for project in spec["projects"]:
            connection.execute("INSERT INTO projects (id, name) VALUES (?, ?)", (project["id"], project.get("name")))
    connection.commit()
    connection.close()
    if spec.get("wal"):
        _set_wal(path, spec["wal"])
    if "mtime" in spec:
        os.utime(path, (spec["mtime"], spec["mtime"]))
    return path


def write_projection(home, spec):
    path = os.path.join(home, "thread_history_1.sqlite")
    if os.path.exists(path):
        os.remove(path)
    connection = sqlite3.connect(path)
    connection.executescript("""
        CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY, next_rollout_byte_offset INTEGER);
        CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, status TEXT, error_json TEXT, started_at INTEGER,
                                   first_user_item_id TEXT, PRIMARY KEY (thread_id, turn_id));
        CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, item_json TEXT);
    """)
    for thread in spec.get("threads", []):
        thread_id = thread["thread_id"]
        if "offset" in thread:
            offset = thread["offset"]
        else:
            offset = os.path.getsize(os.path.join(home, thread["rollout"])) + thread.get("offset_delta", 0)
        connection.execute("INSERT INTO thread_history_projection_state VALUES (?, ?)", (thread_id, offset))
        for turn in thread.get("turns", []):
            error = turn.get("error_json")
            connection.execute("INSERT INTO thread_turns VALUES (?, ?, ?, ?, ?, ?)", (
                thread_id, turn["turn_id"], turn.get("status", "completed"),
                json.dumps(error) if error is not None else None, turn.get("started_at"),
                turn.get("first_user_item_id")))
        for ordinal, entry in enumerate(thread.get("items", [])):
            item = entry["item"]
            connection.execute("INSERT INTO thread_items VALUES (?, ?, ?, ?)", (
                thread_id, entry["turn_id"], entry.get("ordinal", ordinal),
                item if isinstance(item, str) else json.dumps(item, ensure_ascii=False)))
    connection.commit()
    connection.close()
    if spec.get("wal"):
        _set_wal(path, spec["wal"])


def write_goals(home, goals):
    path = os.path.join(home, "goals_1.sqlite")
    columns = ["thread_id", "goal_id", "objective", "status", "token_budget", "tokens_used",
               "time_used_seconds", "created_at_ms", "updated_at_ms"]
    for goal in goals:
        columns += [k for k in goal if k not in columns]
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE thread_goals (%s)" % ", ".join(columns))
    for goal in goals:
        names = list(goal)
        connection.execute("INSERT INTO thread_goals (%s) VALUES (%s)" % (
            ", ".join(names), ", ".join("?" * len(names))), [_sql_value(n, goal[n]) for n in names])
    connection.commit()
    connection.close()


def build(spec, home):
    os.makedirs(home, exist_ok=True)
    for name in ("sessions", "archived_sessions"):
        os.makedirs(os.path.join(home, name), exist_ok=True)
    for rollout in spec.get("rollouts", []):
        write_rollout(os.path.join(home, rollout["path"]), rollout.get("records", []),
                      rollout.get("newline_at_end", True))
    for link in spec.get("symlinks", []):
        path = os.path.join(home, link["path"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(link["target"], path)
    if "history" in spec:
        with open(os.path.join(home, "history.jsonl"), "w", encoding="utf-8") as handle:
            for entry in spec["history"]:
                handle.write(_line(entry) + "\n")
    for state in spec.get("states", []):
        write_state(home, state)
    if "projection" in spec:
        write_projection(home, spec["projection"])
    if "goals" in spec:
        write_goals(home, spec["goals"])
    return home


def main(argv):
    if len(argv) >= 3 and argv[0] == "long-rollout":
        write_long_rollout(argv[1], int(argv[2]), int(argv[3]) if len(argv) > 3 else 10)
        return 0
    if len(argv) != 2:
        sys.stderr.write("usage: codex_home.py SPEC.json HOME | long-rollout OUT LINES [TURN_EVERY]\n")
        return 2
    with open(argv[0], encoding="utf-8") as handle:
        spec = json.load(handle)
    build(spec, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
