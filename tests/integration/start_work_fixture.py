"""A chat gateway that can start work: the fake `codex` runtime on the PATH (its events logged),
and a link opener that plays the desktop App's part for `codex://` links — a new-thread link in a
directory adds that directory to the App's projects (as the App does once the user confirms it),
and every link is recorded.

    g = start_work_gateway(self, live=[0])
    status, body = g.post("/api/sessions", {"project": "local|independent", "title": "t", "id": uuid})
    g.codex_requests("thread/start")     # the stdio runtime's requests, from its log
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_CODEX = os.path.join(HERE, "..", "fakes", "fake_codex.py")

OPENER = r'''#!/usr/bin/env python3
import json, os, sys, urllib.parse
url = sys.argv[1]
with open(os.environ["START_WORK_OPENED"], "a", encoding="utf-8") as f:
    f.write(url + "\n")
prefix = "codex://threads/new?path="
if url.startswith(prefix) and os.environ.get("START_WORK_CONFIRM", "1") == "1":
    path = urllib.parse.unquote(url[len(prefix):])
    state_file = os.path.join(os.environ["START_WORK_HOME"], ".codex-global-state.json")
    try:
        with open(state_file, encoding="utf-8") as f:
            state = json.load(f)
    except (OSError, ValueError):
        state = {}
    projects = state.setdefault("local-projects", {})
    key = "p%d" % (len(projects) + 1)
    projects[key] = {"id": key, "name": os.path.basename(path.rstrip("/")), "rootPaths": [path]}
    with open(state_file + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(state_file + ".tmp", state_file)
'''


def install(g, tmp, scenario=None):
    """Puts `codex` and the opener on the gateway's PATH; returns the scenario file's path."""
    stubs = os.path.join(g.tmp, "bin")
    os.makedirs(stubs, exist_ok=True)
    with open(os.path.join(stubs, "codex"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, os.path.abspath(FAKE_CODEX)))
    os.chmod(os.path.join(stubs, "codex"), 0o755)
    with open(os.path.join(stubs, "xdg-open"), "w", encoding="utf-8") as f:
        f.write(OPENER.replace("/usr/bin/env python3", sys.executable, 1))
    os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
    g.codex_log = os.path.join(g.tmp, "codex-events.jsonl")
    g.scenario_file = os.path.join(g.tmp, "codex-scenario.json")
    set_scenario(g, scenario or {})
    g.env.update({"START_WORK_OPENED": g.opened, "START_WORK_HOME": g.home, "FAKE_CODEX_LOG": g.codex_log,
                  "FAKE_CODEX_SCENARIO": g.scenario_file})


def set_scenario(g, scenario):
    with open(g.scenario_file, "w", encoding="utf-8") as f:
        json.dump(scenario, f)


def codex_events(g, event=None):
    try:
        with open(g.codex_log, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []
    return [r for r in rows if event is None or r.get("event") == event]


def codex_requests(g, method):
    return [r for r in codex_events(g, "request") if r.get("method") == method]


def opened_links(g):
    try:
        with open(g.opened, encoding="utf-8") as f:
            return [line for line in f.read().split("\n") if line]
    except OSError:
        return []
