# SPDX-License-Identifier: MIT
"""Runs the real program in fresh temporary directories and looks at the
files it leaves behind. Every suite imports this; NORVEX_PROGRAM names the
program under test."""

import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.path.abspath(os.environ.get("NORVEX_PROGRAM", ""))
# A Windows build runs under wine: the loader that runs the program, the
# library that freezes its clock, and standard output in text mode, with
# CR LF line ends.
RUNNER = tuple(os.environ.get("NORVEX_RUNNER", "").split())
CLOCK_PRELOAD = os.environ.get("NORVEX_CLOCK_PRELOAD", "")
UNDER_WINE = bool(RUNNER)
# Where the work directories are made: a FAT mount, for instance; by
# default the system's temporary directory.
TEST_DIR = os.environ.get("NORVEX_TEST_DIR") or None
ON_FAT = os.environ.get("NORVEX_TEST_FS") == "fat"
posix_only = unittest.skipIf(UNDER_WINE or ON_FAT,
                             "a POSIX file system matter that wine or FAT cannot stage")
# fusefat writes only to a file it has just created: nothing can append.
appends_possible = unittest.skipIf(ON_FAT, "fusefat cannot append to an existing file")
TITLE_START = "\nNORVEX 1.0 - CRC file packer"
DAY = 86400

MISSING = "Missing parameter - # of days to keep\n\n"
BAD_PARAMETER = "Error in parameter - # of days to keep\n\n"
TOO_LARGE = "Error in parameter - days to keep too large or 0\n\n"
OPEN_INPUT = "Error in opening input file\n\n"
OPEN_OUTPUT = "Error in opening output file. \n Rename CRC.BAK to CRC.DAT\n\n"


def is_32_bit(path):
    with open(path, "rb") as f:
        ident = f.read(5)
    return ident[4] == 1


def faketime_library():
    arch = "i386-linux-gnu" if is_32_bit(PROGRAM) else "x86_64-linux-gnu"
    return f"/usr/lib/{arch}/faketime/libfaketime.so.1"


def frozen_clock(now):
    """Environment that freezes the program's clock at `now` (seconds)."""
    if UNDER_WINE:
        # Wine waits on the monotonic clock: frozen, it would wait for ever.
        return {"LD_PRELOAD": CLOCK_PRELOAD, "FAKETIME_FMT": "%s", "FAKETIME": str(now),
                "FAKETIME_DONT_FAKE_MONOTONIC": "1", "TZ": "UTC"}
    return {
        "LD_PRELOAD": faketime_library(),
        "FAKETIME_FMT": "%s",
        "FAKETIME": str(now),
        "FAKETIME_NO_CACHE": "1",
        "TZ": "UTC",
        # AddressSanitizer must otherwise come first among the libraries.
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
    }


def record(date, crc=0x12345678):
    return struct.pack("<Ii", crc & 0xFFFFFFFF, date)


def crc_file(dates, header=b"HEADER-0123456789"[:16], tail=b""):
    return header + b"".join(record(d, 0xC0DE0000 + i) for i, d in enumerate(dates)) + tail


def packed(data, cutoff):
    """The new file and the counts, straight from the rules of the format."""
    out = bytearray(data[:16].ljust(16, b"\0"))
    kept = removed = 0
    for at in range(16, len(data) - 7, 8):
        (date,) = struct.unpack_from("<i", data, at + 4)
        if date > cutoff or date == 0:
            out += data[at:at + 8]
            kept += 1
        else:
            removed += 1
    return bytes(out), kept, removed


def append_record(path, data):
    """Appends as the filler does: open by name, creating the file if it is
    absent, one write at the end, close."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def report(kept, removed):
    return f"Records Kept: {kept}   Removed: {removed}\n"


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout.decode("latin-1")
        self.stderr = proc.stderr.decode("latin-1")
        # Under wine every line must end in CR LF; the text is then compared
        # with its line ends made plain.
        self.line_ends_ok = True
        if UNDER_WINE:
            self.line_ends_ok = self.stdout.count("\n") == self.stdout.count("\r\n")
            self.stdout = self.stdout.replace("\r\n", "\n")
        self.after_banner = None
        if self.stdout.startswith(TITLE_START) and "\n" in self.stdout[1:]:
            self.after_banner = self.stdout[self.stdout.index("\n", 1) + 1:]


class Workdir:
    """A fresh directory holding the given files (name -> bytes)."""

    def __init__(self, files=None, parent=None):
        self.path = tempfile.mkdtemp(prefix="norvex-", dir=parent or TEST_DIR)
        for name, content in (files or {}).items():
            self.write(name, content)

    def write(self, name, content):
        with open(os.path.join(self.path, name), "wb") as f:
            f.write(content)

    def files(self, sub=""):
        """Everything in the directory: name -> bytes, or 'dir', 'fifo',
        'socket', 'device' or 'link to TARGET', looked at without opening
        anything but a regular file."""
        found = {}
        top = os.path.join(self.path, sub)
        for name in sorted(os.listdir(top)):
            full = os.path.join(top, name)
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                found[name] = "link to " + os.readlink(full)
            elif stat.S_ISDIR(mode):
                found[name] = "dir"
            elif stat.S_ISFIFO(mode):
                found[name] = "fifo"
            elif stat.S_ISSOCK(mode):
                found[name] = "socket"
            elif not stat.S_ISREG(mode):
                found[name] = "device"
            else:
                with open(full, "rb") as f:
                    found[name] = f.read()
        return found

    def mode(self, name):
        return os.stat(os.path.join(self.path, name)).st_mode & 0o7777

    def run(self, *args, env=None, prefix=(), program=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        if "strace" in prefix:
            # LeakSanitizer cannot run under a tracer; the leak check is left
            # to the runs without one.
            full_env["ASAN_OPTIONS"] = full_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        proc = subprocess.run([*prefix, *RUNNER, program or PROGRAM, *args], cwd=self.path,
                              env=full_env, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=300)
        return Result(proc)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def merged_faults(faults):
    """The `-e inject=` expressions with those of one system call merged into
    one, a later setting winning: strace takes one expression per call."""
    by_name = {}
    for fault in faults:
        name, *settings = fault.split(":")
        merged = by_name.setdefault(name, {})
        for setting in settings:
            key, _, value = setting.partition("=")
            if key == "when" and merged.get(key, value) != value:
                raise ValueError(f"strace cannot inject into {name} at two points: {faults}")
            merged[key] = value
    return [":".join([name] + [f"{k}={v}" if v else k for k, v in settings.items()])
            for name, settings in by_name.items()]


def strace_inject(*faults):
    """A command prefix that runs the program under strace with the given
    faults, each an `-e inject=` expression such as "write:error=EIO:when=2"."""
    faults = merged_faults(faults)
    names = sorted({fault.split(":", 1)[0] for fault in faults})
    prefix = ["strace", "-o", "/dev/null", "-e", "trace=" + ",".join(names)]
    for fault in faults:
        prefix += ["-e", f"inject={fault}"]
    return tuple(prefix)


class TraceCall:
    def __init__(self, name, nth, text):
        self.name = name  # system call name
        self.nth = nth    # its 1-based number among the calls of that name
        self.text = text  # the traced line

    def __repr__(self):
        return f"{self.name}#{self.nth}: {self.text[:120]}"


LINE = re.compile(r"^(?:\d+ +)?([a-z_0-9]+)\((.*)$")


def record_run(workdir, *args, env=None, faults=()):
    """Runs the program once under strace -y, with the given `-e inject=`
    faults, and returns every call it made, numbered per system call name
    the way strace's `when=` counts them."""
    trace = os.path.join(tempfile.mkdtemp(prefix="norvex-trace-"), "trace")
    prefix = ["strace", "-y", "-s", "64", "-o", trace]
    for fault in faults:
        prefix += ["-e", f"inject={fault}"]
    result = workdir.run(*args, env=env, prefix=tuple(prefix))
    calls = read_trace(trace)
    shutil.rmtree(os.path.dirname(trace), ignore_errors=True)
    return result, calls


def read_trace(path):
    """The calls of a strace log, numbered per system call name the way
    strace's `when=` counts them."""
    calls, seen = [], {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            name = m.group(1)
            seen[name] = seen.get(name, 0) + 1
            calls.append(TraceCall(name, seen[name], line.rstrip("\n")))
    return calls


def run_paused(workdir, call, while_stopped, *args, faults=(), calls=None):
    """Runs the program under strace, stopped with SIGSTOP at `call` (as the
    signal is delivered, once the call has returned); calls while_stopped()
    while it stands still, then lets it go on. Returns its Result and
    whether it was stopped at all. Given a list as `calls`, it records
    every call of the run into it, as record_run does."""
    trace_dir = tempfile.mkdtemp(prefix="norvex-trace-")
    trace = os.path.join(trace_dir, "trace")
    faults = merged_faults([*faults, f"{call.name}:signal=SIGSTOP:when={call.nth}"])
    names = sorted({fault.split(":", 1)[0] for fault in faults})
    argv = ["strace", "-o", trace]
    argv += ["-y", "-s", "64"] if calls is not None else ["-e", "trace=" + ",".join(names)]
    for fault in faults:
        argv += ["-e", f"inject={fault}"]
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.Popen([*argv, PROGRAM, *args], cwd=workdir.path, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    stopped = False
    try:
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            if os.path.exists(trace):
                with open(trace, encoding="latin-1") as f:
                    if "--- stopped by SIGSTOP ---" in f.read():
                        stopped = True
                        break
            time.sleep(0.001)
        if stopped:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                traced = int(f.read().split()[0])
            try:
                while_stopped()
            finally:
                os.kill(traced, signal.SIGCONT)
        out, err = proc.communicate(timeout=300)
        if calls is not None:
            calls.extend(read_trace(trace))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        shutil.rmtree(trace_dir, ignore_errors=True)
    return Result(subprocess.CompletedProcess(argv, proc.returncode, out, err)), stopped


def touches_own_files(call, workdir):
    """True for a call on the CRC files or their directory: a name of the
    program's own, or a descriptor that strace -y shows as one of them. Path
    lookups relative to the directory (AT_FDCWD) do not count by themselves,
    since the loader opens its libraries that way too."""
    text = call.text.replace(f"AT_FDCWD<{workdir.path}>", "AT_FDCWD")
    return workdir.path in text or '"CRC.' in text or '"."' in text


def find_call(calls, name, fragment, occurrence=1):
    """The `when=` number of the occurrence-th `name` call whose line holds
    `fragment`."""
    found = [c for c in calls if c.name == name and fragment in c.text]
    if len(found) < occurrence:
        raise AssertionError(f"no {name} call #{occurrence} with {fragment!r} in the trace")
    return found[occurrence - 1].nth


def in_small_tmpfs(options):
    """A command prefix that runs the program in a fresh tmpfs mounted with
    `options` in a private mount namespace. The files of the work directory's
    `before/` are copied in first; what the program leaves is copied out to
    `after/`, since the tmpfs goes with the namespace."""
    script = ('mkdir fs after && mount -t tmpfs -o "$1" norvex-test fs && cp -p before/* fs/ '
              '&& cd fs && shift && "$@"; rc=$?; cd .. && cp -a fs/. after/ && exit $rc')
    return ("unshare", "-rm", "sh", "-c", script, "sh", options)


class Suite(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.fail("NORVEX_PROGRAM must name the program under test")
        self.dirs = []

    def tearDown(self):
        for d in self.dirs:
            d.remove()

    def workdir(self, files=None):
        d = Workdir(files)
        self.dirs.append(d)
        return d

    def assert_banner_then(self, result, text, status):
        self.assertIsNotNone(result.after_banner, f"no banner in {result.stdout!r}")
        self.assertTrue(result.line_ends_ok, f"not every line ends in CR LF: {result.stdout!r}")
        self.assertEqual(result.after_banner, text)
        self.assertEqual(result.status, status, result.stdout)
        self.assertEqual(result.stderr, "")
