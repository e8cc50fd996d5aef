# The remote half of command jobs and terminals on an SSH host. The gateway sends this program
# through `python3 -u -c` and appends one call, `main(kind, encoded)`, whose arguments arrive as
# base64 of a JSON object, so nothing the user chose ever becomes program or shell text.
#
#   job:      serve_job(root, command): runs `/bin/sh -c COMMAND`; prints a read result as one JSON
#             line about every 0.3 s until the final (not running) one; {"action": "stop"} on
#             standard input, or its end, stops the command.
#   terminal: serve_terminal(root, cols, rows): the login shell in a pseudo-terminal; requests
#             {"request": ID, "action": ...} on standard input are answered {"ack": ID, "result"}
#             or {"ack": ID, "error"}; read results are printed as lines, waiting up to 1 s for
#             output between them, until the final one.
#
# Only the standard library of the host's python3 is used. Lines are written under one lock, so
# answers and read results never interleave.

import base64
import codecs
import fcntl
import hashlib
import json
import os
import pwd
import queue
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

JOB_KEPT = 262144
TERMINAL_KEPT = 524288
MAX_INPUT_BYTES = 16384
UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")

ROOT_UNAVAILABLE = "聊天项目目录不可用"
TERMINAL_ENDED = "终端已关闭，请重新打开"


class Refused(Exception):
    """A refusal whose text is shown to the user as it is."""


_out_lock = threading.Lock()


def emit(value):
    line = json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n"
    with _out_lock:
        sys.stdout.buffer.write(line.encode("utf-8"))
        sys.stdout.buffer.flush()


def request_lines():
    """Yields each JSON object read from standard input; ends with the input."""
    for raw in sys.stdin.buffer:
        try:
            value = json.loads(raw.decode("utf-8"))
        except ValueError:
            continue
        if isinstance(value, dict):
            yield value


class OutputText:
    """Text counted in characters: the last `capacity` kept, `end` counting all ever produced."""

    def __init__(self, capacity):
        self.capacity = capacity
        self.text = ""
        self.end = 0

    def append(self, text):
        self.text += text
        self.end += len(text)
        if len(self.text) > self.capacity:
            self.text = self.text[-self.capacity:]

    def read(self, after):
        start = self.end - len(self.text)
        reset = after < start or after > self.end
        output = self.text if reset else self.text[after - start:]
        return {"output": output, "cursor": self.end, "truncated": start > 0, "reset": reset}


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def publish(owner, text):
    """Adds decoded output to a job's or terminal's buffer and wakes whoever waits for it."""
    if text:
        with owner.cond:
            owner.out.append(text)
            owner.cond.notify_all()


def child_env(changes):
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


# ---- command jobs ----------------------------------------------------------------------------

class Job:
    def __init__(self, root, command, run_limit=1800.0):
        self.cond = threading.Condition()
        self.out = OutputText(JOB_KEPT)
        self.exit_code = None
        self.message = ""
        self.done = False
        env = child_env({"TERM": "dumb", "NO_COLOR": "1", "PYTHONUNBUFFERED": "1"})
        self.proc = subprocess.Popen(["/bin/sh", "-c", command], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                     close_fds=True)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._limit, args=(run_limit,), daemon=True).start()

    def _read(self):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        fd = self.proc.stdout.fileno()
        while True:
            try:
                data = os.read(fd, 8192)
            except InterruptedError:
                continue
            except OSError:
                break
            if not data:
                break
            publish(self, decoder.decode(data))
        tail = decoder.decode(b"", True)
        code = self.proc.wait()
        with self.cond:
            if tail:
                self.out.append(tail)
            self.exit_code = code
            self.done = True
            self.cond.notify_all()

    def _limit(self, seconds):
        with self.cond:
            if self.cond.wait_for(lambda: self.done, seconds):
                return
        self.stop("命令已达到 30 分钟运行上限")

    def read(self, after):
        with self.cond:
            r = self.out.read(after)
            r.update(running=not self.done, exitCode=self.exit_code, message=self.message)
            return r

    def wait(self, seconds):
        with self.cond:
            return self.cond.wait_for(lambda: self.done, seconds)

    def stop(self, message="已停止"):
        with self.cond:
            if self.done:
                return
            if not self.message:
                self.message = message
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except OSError:
            try:
                self.proc.kill()
            except OSError:
                pass

        def force():
            if not self.wait(1.0):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except OSError:
                    pass

        threading.Thread(target=force, daemon=True).start()


def final_result(message):
    return {"output": "", "cursor": 0, "truncated": False, "reset": False, "running": False, "exitCode": None,
            "message": message}


def serve_job(root, command):
    if not os.path.isdir(root):
        emit(final_result(ROOT_UNAVAILABLE))
        return
    try:
        job = Job(root, command)
    except OSError:
        emit(final_result("命令无法启动"))
        return
    requests = queue.Queue()

    def receive():
        for request in request_lines():
            if request.get("action") == "stop":
                requests.put("stop")
        requests.put("stop")  # the gateway went away

    threading.Thread(target=receive, daemon=True).start()
    cursor = 0
    try:
        while True:
            result = job.read(cursor)
            emit(result)
            cursor = result["cursor"]
            if not result["running"]:
                break
            try:
                if requests.get(timeout=0.3) == "stop":
                    job.stop()
            except queue.Empty:
                pass
    finally:
        job.stop()
        job.wait(3.0)


# ---- terminals -------------------------------------------------------------------------------

def default_shell():
    shell = ""
    try:
        shell = pwd.getpwuid(os.getuid()).pw_shell or ""
    except KeyError:
        pass
    shell = shell or os.environ.get("SHELL", "") or "/bin/sh"
    if not shell.startswith("/") or not os.access(shell, os.X_OK):
        raise Refused("系统默认 shell 不可执行，请在电脑上检查登录 shell 设置")
    return shell


def normalised_locale(name):
    return name.replace("-", "").replace("_", "").upper()


def utf8_locale_changes():
    effective = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG") or "C"
    if "UTF8" in normalised_locale(effective):
        return {}
    try:
        listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=2)
        installed = [n for n in listed.stdout.decode("utf-8", "replace").splitlines() if n]
    except (OSError, subprocess.SubprocessError):
        installed = []
    chosen = None
    for wanted in ("C.UTF8", "ENUS.UTF8"):
        chosen = chosen or next((n for n in installed if normalised_locale(n) == wanted), None)
    chosen = chosen or next((n for n in installed if normalised_locale(n).endswith(".UTF8")), None)
    if not chosen:
        raise Refused("系统没有可用的 UTF-8 locale，无法启动终端")
    return {"LC_ALL": None, "LC_CTYPE": chosen}


def check_size(cols, rows):
    if not (is_int(cols) and is_int(rows) and 2 <= cols <= 500 and 2 <= rows <= 300):
        raise Refused("无效终端尺寸")


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Terminal:
    def __init__(self, root, cols, rows, idle_limit=3600.0, idle_period=30.0):
        check_size(cols, rows)
        if not os.path.isdir(root):
            raise Refused(ROOT_UNAVAILABLE)
        self.root = root
        self.shell = default_shell()
        changes = {"TERM": "xterm-256color", "COLORTERM": "truecolor", "SHELL": self.shell, "NO_COLOR": None}
        if not os.environ.get("CLICOLOR"):
            changes["CLICOLOR"] = "1"
        changes.update(utf8_locale_changes())
        env = child_env(changes)
        self.cond = threading.Condition(threading.RLock())
        self.input_lock = threading.Lock()
        self.out = OutputText(TERMINAL_KEPT)
        self.exit_code = None
        self.message = ""
        self.done = False
        self.inputs = {}  # input id -> [digest, bytes written]; insertion order is age
        self.last_input = time.monotonic()
        master, slave = os.openpty()
        set_size(master, cols, rows)
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(slave, fd)
                os.chdir(root)
                os.closerange(3, 1024)
                os.execve(self.shell, [self.shell, "-l", "-i"], env)
            finally:
                os._exit(127)
        os.close(slave)
        os.set_blocking(master, False)
        self.pid = pid
        self.master = master
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._idle, args=(idle_limit, idle_period), daemon=True).start()

    def _reap(self, block):
        try:
            pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        except ChildProcessError:
            return -1
        if pid == 0:
            return None
        if os.WIFEXITED(status):
            return os.WEXITSTATUS(status)
        if os.WIFSIGNALED(status):
            return -os.WTERMSIG(status)
        return -1

    def _read(self):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        code = None
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.5)
            except InterruptedError:
                continue
            if not ready:
                code = self._reap(False)
                if code is not None:
                    break
                continue
            try:
                data = os.read(self.master, 32768)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                break
            if not data:
                break
            publish(self, decoder.decode(data))
        tail = decoder.decode(b"", True)
        if code is None:
            for _ in range(20):
                code = self._reap(False)
                if code is not None:
                    break
                time.sleep(0.05)
            if code is None:
                try:
                    os.killpg(self.pid, signal.SIGKILL)
                except OSError:
                    pass
                code = self._reap(True)
        with self.input_lock:
            with self.cond:
                if tail:
                    self.out.append(tail)
                self.exit_code = code
                self.done = True
                self.cond.notify_all()
            os.close(self.master)

    def _idle(self, limit, period):
        while not self.wait_done(period):
            with self.input_lock:
                idle = time.monotonic() - self.last_input >= limit
            if idle:
                self.stop("终端闲置 60 分钟，已关闭")

    def is_done(self):
        with self.cond:
            return self.done

    def wait_done(self, seconds):
        with self.cond:
            return self.cond.wait_for(lambda: self.done, seconds)

    def read(self, after, wait_seconds=0.0):
        with self.cond:
            if wait_seconds > 0 and after == self.out.end and not self.done:
                self.cond.wait_for(lambda: self.done or self.out.end != after, wait_seconds)
            r = self.out.read(after)
            r.update(running=not self.done, exitCode=self.exit_code, message=self.message, shell=self.shell,
                     cwd=self.root)
            return r

    def write(self, input_id, data):
        if not isinstance(input_id, str) or not UUID_RE.match(input_id):
            raise Refused("无效输入编号")
        try:
            raw = data.encode("utf-8") if isinstance(data, str) else b""
        except UnicodeEncodeError:
            raw = b""
        if not raw or len(raw) > MAX_INPUT_BYTES:
            raise Refused("无效终端输入")
        digest = hashlib.sha256(raw).hexdigest()
        with self.input_lock:
            if self.is_done():
                raise Refused(TERMINAL_ENDED)
            entry = self.inputs.get(input_id)
            if entry is None:
                entry = self.inputs[input_id] = [digest, 0]
            elif entry[0] != digest:
                raise Refused("输入编号已用于其他内容")
            self.last_input = time.monotonic()
            deadline = time.monotonic() + 3.0
            while entry[1] < len(raw):
                try:
                    entry[1] += os.write(self.master, raw[entry[1]:])
                    continue
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    raise Refused(TERMINAL_ENDED)
                if time.monotonic() >= deadline:
                    raise Refused("终端输入拥堵，请重试")
                select.select([], [self.master], [], 0.1)
            while len(self.inputs) > 256:
                del self.inputs[next(iter(self.inputs))]
        return {"accepted": True}

    def resize(self, cols, rows):
        check_size(cols, rows)
        with self.input_lock:
            if self.is_done():
                return {"resized": False}
            set_size(self.master, cols, rows)
        return {"resized": True}

    def stop(self, message="终端已关闭"):
        with self.input_lock:
            with self.cond:
                if self.done:
                    return
                if not self.message:
                    self.message = message
            groups = [self.pid]
            try:
                foreground = os.tcgetpgrp(self.master)
                if foreground > 0 and foreground != self.pid:
                    groups.append(foreground)
            except OSError:
                pass
        for group in groups:
            try:
                os.killpg(group, signal.SIGHUP)
            except OSError:
                pass
        try:
            os.kill(self.pid, signal.SIGHUP)
        except OSError:
            pass

        def force():
            if self.wait_done(1.0):
                return
            for group in groups:
                try:
                    os.killpg(group, signal.SIGKILL)
                except OSError:
                    pass

        threading.Thread(target=force, daemon=True).start()

    def current_cwd(self):
        foreground = "前台程序运行时无法确认 shell 当前目录"
        with self.input_lock:
            if self.is_done():
                raise Refused(TERMINAL_ENDED)
            if os.tcgetpgrp(self.master) != self.pid:
                raise Refused(foreground)
            try:
                if os.path.isdir("/proc/self"):
                    path = os.readlink("/proc/%d/cwd" % self.pid)
                elif sys.platform == "darwin":
                    listed = subprocess.run(["/usr/sbin/lsof", "-a", "-p", str(self.pid), "-d", "cwd", "-Fn"],
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=2)
                    lines = listed.stdout.decode("utf-8", "surrogateescape").splitlines()
                    path = next((line[1:] for line in lines if line.startswith("n/")), "")
                else:
                    raise Refused("此系统无法只读确认终端当前目录")
            except Refused:
                raise
            except (OSError, subprocess.SubprocessError):
                raise Refused("无法只读确认终端当前目录")
            if os.tcgetpgrp(self.master) != self.pid:
                raise Refused(foreground)
            if not path:
                raise Refused("无法确认终端当前目录")
            return path


# ---- path completion (POSIX shell rules) -----------------------------------------------------

REFUSED_CHARACTERS = set("$`*?[]{};|&<>()")
BARE = re.compile(r"^[A-Za-z0-9_@%+=:,./-]+$")


def posix_quote(path):
    if BARE.match(path):
        return path
    return "'" + path.replace("'", "'\"'\"'") + "'"


def split_words(draft):
    words = []
    word = None
    quote = ""
    i = 0
    while i < len(draft):
        c = draft[i]
        if quote != "'" and c in REFUSED_CHARACTERS:
            raise Refused("此命令包含暂不支持的 shell 展开或操作符")
        if not quote and c in " \t\v\f":
            if word is not None:
                word["end"] = i
                words.append(word)
                word = None
            i += 1
            continue
        if word is None:
            word = {"start": i, "end": i, "quoted": False, "value": []}
        if c == "\\" and quote != "'":
            if i + 1 >= len(draft):
                raise Refused("路径末尾的转义尚未完成")
            i += 1
            word["value"].append((i, draft[i]))
        elif c in "'\"" and quote in ("", c):
            if i == word["start"]:
                word["quoted"] = True
            quote = "" if quote else c
        else:
            word["value"].append((i, c))
        i += 1
    if word is not None:
        word["end"] = len(draft)
        words.append(word)
    return words


def utf16_units(text, chars):
    return sum(2 if ord(c) > 0xFFFF else 1 for c in text[:chars])


def complete_path(base, home, text, selection_start):
    draft_error = "仅支持最多 4096 字符的单行终端草稿"
    if not isinstance(text, str) or len(text) > 4096 or any(c in text for c in "\0\r\n"):
        raise Refused(draft_error)
    if not is_int(selection_start) or selection_start < 0:
        raise Refused("无效光标位置")
    cursor = units = 0
    while units < selection_start and cursor < len(text):
        units += 2 if ord(text[cursor]) > 0xFFFF else 1
        cursor += 1
    if units < selection_start:
        raise Refused("无效光标位置")
    if units > selection_start:
        raise Refused("光标位于字符中间")
    word = next((w for w in split_words(text) if w["start"] <= cursor <= w["end"]), None)
    if word is None:
        if cursor < len(text) and text[cursor] not in " \t\v\f":
            raise Refused("请将光标放在路径参数内")
        word = {"start": cursor, "end": cursor, "quoted": False, "value": []}
    typed = "".join(c for index, c in word["value"] if index < cursor)
    if not word["quoted"] and typed.startswith("~"):
        if typed == "~":
            typed = home + "/"
        elif typed.startswith("~/"):
            typed = home + typed[1:]
    split = typed.rfind("/")
    dir_part = typed[:split + 1] if split >= 0 else ""
    prefix = typed[split + 1:] if split >= 0 else typed
    if len(dir_part) > 4096:
        raise Refused("路径过长")
    directory = os.path.join(base, dir_part) if dir_part else base
    matches = []
    truncated = False
    try:
        with os.scandir(directory) as entries:
            for examined, entry in enumerate(entries, 1):
                if examined > 2000:
                    truncated = True
                    break
                if entry.name.startswith(prefix):
                    try:
                        is_dir = entry.is_dir()
                    except OSError:
                        is_dir = False
                    matches.append((entry.name, is_dir))
    except OSError:
        raise Refused("无法读取当前路径，请检查目录是否仍可访问")
    matches.sort(key=lambda m: (not m[1], m[0].lower()))
    if len(matches) > 80:
        truncated = True
        matches = matches[:80]
    candidates = []
    for name, is_dir in matches:
        label = name + ("/" if is_dir else "")
        candidates.append({"label": label, "insertText": posix_quote(dir_part + label), "isDirectory": is_dir})
    common = None
    if not truncated and len(matches) >= 2:
        shared = os.path.commonprefix([name for name, _ in matches])
        if len(shared) > len(prefix):
            common = posix_quote(dir_part + shared)
    return {"cwd": base, "replaceStart": utf16_units(text, word["start"]), "replaceEnd": utf16_units(text, word["end"]),
            "candidates": candidates, "truncated": truncated, "commonPrefixInsertText": common}


def serve_terminal(root, cols, rows):
    try:
        terminal = Terminal(root, cols, rows)
    except Refused as refusal:
        emit(dict(final_result(str(refusal)), shell="", cwd=root))
        return
    except OSError:
        emit(dict(final_result("终端无法启动"), shell="", cwd=root))
        return

    def answer(request):
        action = request.get("action")
        if action == "input":
            return terminal.write(request.get("inputId"), request.get("data"))
        if action == "resize":
            return terminal.resize(request.get("cols"), request.get("rows"))
        if action == "complete":
            if terminal.is_done():
                raise Refused(TERMINAL_ENDED)
            return complete_path(terminal.current_cwd(), os.path.expanduser("~"), request.get("text"),
                                 request.get("selectionStart"))
        if action == "stop":
            terminal.stop()
            return {"closed": True}
        raise Refused("无效终端操作")

    def control():
        for request in request_lines():
            try:
                emit({"ack": request.get("request"), "result": answer(request)})
            except Refused as refusal:
                emit({"ack": request.get("request"), "error": str(refusal)})
            except Exception:  # noqa: BLE001 - the gateway gets an answer whatever went wrong
                emit({"ack": request.get("request"), "error": "远程终端操作失败"})
        terminal.stop("SSH 连接已断开")

    threading.Thread(target=control, daemon=True).start()
    cursor = 0
    try:
        while True:
            result = terminal.read(cursor, 1.0)
            emit(result)
            cursor = result["cursor"]
            if not result["running"]:
                break
    finally:
        terminal.stop()
        terminal.wait_done(3.0)


def main(kind, encoded):
    args = json.loads(base64.b64decode(encoded).decode("utf-8"))
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        if kind == "job":
            serve_job(args["root"], args["command"])
        else:
            serve_terminal(args["root"], args["cols"], args["rows"])
    except BrokenPipeError:
        pass
    # The request reader may still be blocked on standard input: leave without the interpreter's
    # shutdown, which would wait for it.
    os._exit(0)
