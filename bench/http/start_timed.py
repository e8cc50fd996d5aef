"""Waits for a server's first 200 answer on a loopback port, optionally starting it first.

    start_timed.py PORT PATH                 wait; print nothing
    start_timed.py PORT PATH LOG -- CMD...   start CMD (output to LOG), wait, print "PID MS"
"""
import http.client
import subprocess
import sys
import time

port, path = int(sys.argv[1]), sys.argv[2]
start = time.monotonic()
proc = None
if "--" in sys.argv:
    log = sys.argv[3]
    command = sys.argv[sys.argv.index("--") + 1:]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=open(log, "w"), start_new_session=True)
while time.monotonic() - start < 30:
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        conn.request("GET", path, headers={"Host": f"127.0.0.1:{port}"})
        if conn.getresponse().status == 200:
            break
    except OSError:
        time.sleep(0.0005)
if proc:
    print(proc.pid, int((time.monotonic() - start) * 1000))
