#!/usr/bin/python3
"""A command for qo run to start: it reports what it was started with and
the signals it gets.

run_probe.py OUT CODE COUNT

Writes OUT (JSON, renamed into place once whole): the raw bytes of its
environment in hex, its open descriptors, process id, parent, process group
and session, and the SigBlk and SigIgn lines of /proc/self/status as they
were at the start. Then it blocks SIGINT, SIGTERM and SIGHUP, writes each of
COUNT such signals it takes to OUT.signals ("number si_code si_pid"), keeps
listening half a second for any further one, and exits with CODE.
"""
import json
import os
import signal
import sys

out, code, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

status = {}
with open("/proc/self/status") as f:
    for line in f:
        key, _, value = line.partition(":")
        if key in ("SigBlk", "SigIgn"):
            status[key] = value.strip()

fds = []
for fd in range(256):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass

with open("/proc/self/environ", "rb") as f:
    environ = f.read()

watched = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
signal.pthread_sigmask(signal.SIG_BLOCK, watched)

report = {
    "env_hex": environ.hex(),
    "fds": fds,
    "pid": os.getpid(),
    "ppid": os.getppid(),
    "pgid": os.getpgrp(),
    "sid": os.getsid(0),
    **status,
}
with open(out + ".tmp", "w") as f:
    json.dump(report, f)
os.rename(out + ".tmp", out)


def note(info):
    with open(out + ".signals", "a") as f:
        f.write(f"{info.si_signo} {info.si_code} {info.si_pid}\n")


for _ in range(count):
    note(signal.sigwaitinfo(watched))
if count > 0:
    while True:
        info = signal.sigtimedwait(watched, 0.5)
        if info is None:
            break
        note(info)
sys.exit(code)
