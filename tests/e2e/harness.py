# SPDX-License-Identifier: MIT
"""Runs the real program in fresh temporary directories and looks at the
files it leaves behind. Every suite imports this; NORVEX_PROGRAM names the
program under test.

The vocabulary every suite shares:
- Workdir(files).run(*args, program=...) runs a program in the directory
  and returns a Result; run_program() does the same anywhere;
- Workdir.files() and snapshot() are the directory as it stands;
- wait_until(condition) waits for a condition, always for a bounded time;
- Suite.start(argv) starts a process that the test ends, whatever happens;
- Fault describes one fault at one call, as strace injects it (Linux) or
  as the seam of the Windows test build does (NORVEX_SEAM);
- Suite.matrix() runs one case a point and judges them all."""

import atexit
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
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
# Wine keeps the read-only attribute as the Unix mode (0444), and lets a
# user other than root open such a file neither for its attributes nor to
# remove its name: what the run does, and a test sets up, on Windows.
READ_ONLY_AS_USER = "a read-only file under wine, which only root may open for its attributes"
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


def missing_needs(needs):
    """Which of the tools a suite needs (its ctest labels needs-*, passed in
    NORVEX_NEEDS) this machine lacks, each with the reason. Root is not one:
    the cases that need it skip themselves, so that the suite's others run
    for a user."""
    missing = []
    for need in needs:
        if need == "strace" and not shutil.which("strace"):
            missing.append("strace: not installed")
        elif need == "faketime" and not UNDER_WINE and PROGRAM and not os.path.exists(faketime_library()):
            missing.append(f"faketime: no {faketime_library()}")
        elif need == "userns" and subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                                                 capture_output=True).returncode != 0:
            missing.append("userns: no private user and mount namespace can be made")
    return missing


def skip_or_fail_without_needs():
    """Ends the suite with the status ctest reads as "skipped" (77), the
    reason on standard error, where a tool it needs is missing; under
    CI=true with status 1 instead, so that CI never passes on fewer tests
    than it should. A suite run without NORVEX_NEEDS checks nothing."""
    needs = [n for n in os.environ.get("NORVEX_NEEDS", "").split(",") if n]
    missing = missing_needs(needs)
    if not missing:
        return
    ci = os.environ.get("CI") == "true"
    print(f"{os.path.basename(sys.argv[0])}: {'failed' if ci else 'skipped'}, it needs "
          + "; ".join(missing) + (" (a skip fails under CI=true)" if ci else ""), file=sys.stderr)
    sys.exit(1 if ci else 77)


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


def fnv1a(text):
    h = 14695981039346656037
    for b in text:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return h


def with_check(text):
    """A note's text with the check a run gives it: no seal, a sum anyone
    can make."""
    return text + b" check=%016x" % fnv1a(text)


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


def holder(proc):
    """How a message names the process `proc` (a Popen of this Python) where
    it holds a file open for writing."""
    return f" (process {proc.pid}, {os.path.basename(sys.executable)[:15]})"


def report(kept, removed):
    return f"Records Kept: {kept}   Removed: {removed}\n"


class Result:
    def __init__(self, proc, encoding="latin-1"):
        self.status = proc.returncode
        self.stdout = proc.stdout.decode(encoding, errors="surrogateescape")
        self.stderr = proc.stderr.decode(encoding, errors="surrogateescape")
        # Under wine every line must end in CR LF; the text is then compared
        # with its line ends made plain.
        self.line_ends_ok = True
        if UNDER_WINE:
            self.line_ends_ok = self.stdout.count("\n") == self.stdout.count("\r\n")
            self.stdout = self.stdout.replace("\r\n", "\n")
            self.stderr = self.stderr.replace("\r\n", "\n")
        self.after_banner = None
        if self.stdout.startswith(TITLE_START) and "\n" in self.stdout[1:]:
            self.after_banner = self.stdout[self.stdout.index("\n", 1) + 1:]

    @property
    def returncode(self):
        return self.status


_REACHABLE = {}


def reachable(program, *beside):
    """A copy of `program`, with the programs named `beside` it, that every
    user may run: the build tree may lie under a directory that only its
    owner may enter (a home directory, a `mktemp -d`), and a case that runs
    a program as another user must not depend on where the checkout is."""
    key = (program, beside)
    if key not in _REACHABLE:
        where = tempfile.mkdtemp(prefix="norvex-bin-")
        os.chmod(where, 0o755)
        for name in (os.path.basename(program), *beside):
            copy = os.path.join(where, name)
            shutil.copy2(os.path.join(os.path.dirname(program), name), copy)
            os.chmod(copy, 0o755)
        atexit.register(shutil.rmtree, where, True)
        _REACHABLE[key] = os.path.join(where, os.path.basename(program))
    return _REACHABLE[key]


_last_clearing = [0.0]


# What libfaketime says when it finds the names of a gone process with
# this one's id, before it ends the program with status 1.
FAKETIME_NAME_TAKEN = b"libfaketime: In ft_shm_create()"


def clear_stale_faketime_names(at_most_every=0.5):
    """libfaketime makes a semaphore and a shared memory object named after
    the process id of each program it is preloaded into, and a program
    whose id names one that exists ends at once with status 1. A program a
    test kills leaves its names behind, and process ids come round again:
    the names of processes that are gone go, now and then."""
    now = time.monotonic()
    if now - _last_clearing[0] < at_most_every:
        return
    _last_clearing[0] = now
    shm = "/dev/shm"
    if not os.path.isdir(shm):
        return
    for name in os.listdir(shm):
        m = re.fullmatch(r"(?:sem\.)?faketime_(?:sem|shm)_(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            try:
                os.unlink(os.path.join(shm, name))
            except OSError:
                pass


def run_program(program, cwd, *args, env=None, prefix=(), timeout=300, encoding="latin-1"):
    """Runs `program` (under wine for a Windows build) in `cwd` with the
    environment plus `env`, after the command prefix `prefix` (strace, for
    instance), with no input; returns its Result. Ended after `timeout`
    seconds, a hung program fails the test instead of holding the suite."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    if "faketime" in full_env.get("LD_PRELOAD", ""):
        clear_stale_faketime_names()
    if "strace" in prefix:
        # LeakSanitizer cannot run under a tracer; the leak check is left
        # to the runs without one.
        full_env["ASAN_OPTIONS"] = full_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.run([*prefix, *RUNNER, program, *args], cwd=cwd, env=full_env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    if "faketime" in full_env.get("LD_PRELOAD", "") and proc.returncode == 1 and (
            FAKETIME_NAME_TAKEN in proc.stderr or proc.stdout == b""):
        # The clock library, not the program, ended it before it started
        # (every program prints something on standard output before it
        # could end with 1): its id came round again within the pause
        # between clearings. The names go at once, and the program runs
        # again; a program that really ends so does so again.
        clear_stale_faketime_names(at_most_every=0)
        proc = subprocess.run([*prefix, *RUNNER, program, *args], cwd=cwd, env=full_env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)
    return Result(proc, encoding)


def wait_until(condition, timeout=60.0, step=0.005):
    """Calls condition() until it returns a true value or `timeout` seconds
    have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def end_process(proc, timeout=30):
    """Ends a process that a test started, and every process it started in
    turn (it leads a session of its own), then collects it."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if proc.returncode is None:
        try:
            proc.communicate(timeout=timeout)
        except (subprocess.TimeoutExpired, ValueError, OSError):
            pass
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def settled_files(workdir, fine=lambda files: True, within=3.0):
    """The files once the system has carried out the removals of a process
    that has ended: under wine a name it deleted can still be listed, or
    vanish while it is read, for a moment after the process is gone. Waits,
    up to `within` seconds, until fine(files) holds; returns the last files
    read."""
    last = {}

    def look():
        try:
            last["files"] = workdir.files()
        except FileNotFoundError:
            return False
        return fine(last["files"])

    if not wait_until(look, timeout=within, step=0.02) and "files" not in last:
        wait_until(look, timeout=1.0, step=0.02)
    return last.get("files") if "files" in last else workdir.files()


def snapshot(path):
    """Everything under `path`, looked at without following links: each
    name (relative) with its mode, its modification time and, for a
    regular file, its bytes; so that "nothing changed" can be checked."""
    found = {}
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(top, name)
            try:
                st = os.lstat(full)
            except PermissionError:
                found[os.path.relpath(full, path)] = "not to be looked at by this user"
                continue
            content = None
            if stat.S_ISREG(st.st_mode):
                try:
                    with open(full, "rb") as f:
                        content = f.read()
                except PermissionError:
                    content = "not to be read by this user"
            found[os.path.relpath(full, path)] = (st.st_mode, st.st_mtime_ns, content)
    return found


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
        anything but a regular file. Where a run still at work removes a
        name between the listing and the look, the directory is looked at
        again, so that a test may watch a run as it goes."""
        while True:
            try:
                return self._files_once(sub)
            except FileNotFoundError:
                if not os.path.isdir(os.path.join(self.path, sub)):
                    raise

    def _files_once(self, sub):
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

    def run(self, *args, env=None, prefix=(), program=None, timeout=300, encoding="latin-1"):
        return run_program(program or PROGRAM, self.path, *args, env=env, prefix=prefix, timeout=timeout,
                           encoding=encoding)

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
    faults, each a Fault or an `-e inject=` expression such as
    "write:error=EIO:when=2"."""
    faults = merged_faults(as_strace(faults))
    names = sorted({fault.split(":", 1)[0] for fault in faults})
    prefix = ["strace", "-o", "/dev/null", "-e", "trace=" + ",".join(names)]
    for fault in faults:
        prefix += ["-e", f"inject={fault}"]
    return tuple(prefix)


class Fault:
    """One fault at one call: `call` is a system call (Linux) or a call of
    the Windows layer's seam, `nth` its use (from 1; None for every use),
    `action` one of "fail" (with `error`, a name such as "EIO" for strace
    or a number for the seam), "kill", "term" or "stop"."""

    SIGNALS = {"kill": "KILL", "term": "TERM", "stop": "SIGSTOP"}

    def __init__(self, call, nth=None, action="fail", error=None):
        self.call, self.nth, self.action, self.error = call, nth, action, error

    def strace(self):
        """As strace's `-e inject=` takes it."""
        what = f"error={self.error}" if self.action == "fail" else f"signal={self.SIGNALS[self.action]}"
        return f"{self.call}:{what}" + (f":when={self.nth}" if self.nth is not None else "")

    def seam(self):
        """As NORVEX_SEAM takes it: a kill ends the process there, a stop
        pauses it while the file NORVEX_SEAM_PAUSE exists."""
        what = {"fail": f"fail:{self.error}", "kill": "exit", "stop": "pause"}[self.action]
        return f"{self.call}:{self.nth or 1}:{what}"

    def __repr__(self):
        return self.strace()


def as_strace(faults):
    """Fault objects and strace expressions alike, as strace expressions."""
    return [f.strace() if isinstance(f, Fault) else f for f in faults]


def seam_setting(faults):
    """The environment that gives the Windows test build these faults."""
    return {"NORVEX_SEAM": ",".join(f.seam() if isinstance(f, Fault) else f for f in faults)}


def windows_path(path):
    """A path of this file system as wine's Windows programs name it."""
    return "Z:" + path.replace("/", "\\")


class SeamCall:
    """One use of a call of the Windows test build's seam: CALL#N."""

    def __init__(self, name, nth):
        self.name, self.nth = name, nth
        self.text = ""  # the seam records calls by name alone

    def __repr__(self):
        return f"{self.name}#{self.nth}"


def read_seam_trace(path):
    """The calls that NORVEX_SEAM_TRACE recorded in `path`, in order."""
    with open(path) as f:
        return [SeamCall(name, int(nth)) for name, nth in (line.split() for line in f)]


class TraceCall:
    def __init__(self, name, nth, text):
        self.name = name  # system call name
        self.nth = nth    # its 1-based number among the calls of that name
        self.text = text  # the traced line

    def __repr__(self):
        return f"{self.name}#{self.nth}: {self.text[:120]}"


LINE = re.compile(r"^(?:\d+ +)?([a-z_0-9]+)\((.*)$")


def record_run(workdir, *args, env=None, faults=(), program=None):
    """Runs the program (or `program`) once under strace -y, with the given
    `-e inject=` faults, and returns every call it made, numbered per
    system call name the way strace's `when=` counts them."""
    trace = os.path.join(tempfile.mkdtemp(prefix="norvex-trace-"), "trace")
    prefix = ["strace", "-y", "-s", "64", "-o", trace]
    for fault in as_strace(faults):
        prefix += ["-e", f"inject={fault}"]
    result = workdir.run(*args, env=env, prefix=tuple(prefix), program=program)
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


def run_paused(workdir, call, while_stopped, *args, faults=(), calls=None, prefix=(), program=None):
    """Runs the program under strace, stopped with SIGSTOP at `call` (as the
    signal is delivered, once the call has returned); calls while_stopped()
    while it stands still, then lets it go on. Returns its Result and
    whether it was stopped at all. Given a list as `calls`, it records
    every call of the run into it, as record_run does. `prefix` comes
    before strace (prlimit, for instance); `program` runs instead of the
    program under test."""
    trace_dir = tempfile.mkdtemp(prefix="norvex-trace-")
    trace = os.path.join(trace_dir, "trace")
    faults = merged_faults(as_strace([*faults, Fault(call.name, call.nth, "stop")]))
    names = sorted({fault.split(":", 1)[0] for fault in faults})
    argv = ["strace", "-o", trace]
    argv += ["-y", "-s", "64"] if calls is not None else ["-e", "trace=" + ",".join(names)]
    for fault in faults:
        argv += ["-e", f"inject={fault}"]
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    # A session of its own, so that strace and the program can be ended
    # together whatever happens.
    proc = subprocess.Popen([*prefix, *argv, program or PROGRAM, *args], cwd=workdir.path, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)

    def stopped_in_trace():
        if proc.poll() is not None or not os.path.exists(trace):
            return proc.poll() is not None
        with open(trace, encoding="latin-1") as f:
            return "--- stopped by SIGSTOP ---" in f.read()

    stopped = False
    out = err = b""
    try:
        wait_until(stopped_in_trace, timeout=60, step=0.001)
        stopped = proc.poll() is None and stopped_in_trace()
        if stopped:
            # The program is strace's child, below whatever the prefix started.
            leader = proc.pid
            while True:
                with open(f"/proc/{leader}/task/{leader}/children") as f:
                    children = f.read().split()
                if not children:
                    break
                with open(f"/proc/{leader}/comm") as f:
                    is_strace = f.read().strip() == "strace"
                leader = int(children[0])
                if is_strace:
                    break
            traced = leader
            try:
                while_stopped()
            finally:
                os.kill(traced, signal.SIGCONT)
        out, err = proc.communicate(timeout=300)
        if calls is not None:
            calls.extend(read_trace(trace))
    finally:
        end_process(proc)
        shutil.rmtree(trace_dir, ignore_errors=True)
    return Result(subprocess.CompletedProcess(argv, proc.returncode, out, err)), stopped


def touches_own_files(call, workdir):
    """True for a call on the CRC files or their directory: a name of the
    program's own, or a descriptor that strace -y shows as one of them. Path
    lookups relative to the directory (AT_FDCWD) do not count by themselves,
    since the loader opens its libraries that way too."""
    text = call.text.replace(f"AT_FDCWD<{workdir.path}>", "AT_FDCWD")
    return workdir.path in text or '"CRC.' in text or '"."' in text


# The calls of the memory allocator, which the sanitizer's makes in a number
# that varies from run to run: a point of a matrix at one of them would be
# met at another place, or not at all, in the run it is tried in. None of
# them touches a file.
ALLOCATOR_CALLS = ("brk", "mmap", "mmap2", "munmap", "mprotect", "madvise", "mremap")


def steady_points(calls, *also_left_out, with_end=False):
    """The calls of a traced run at which a matrix ends or fails the run: all
    but the start and (unless `with_end`) the end of the process, the
    allocator's anonymous memory calls and the calls named in
    `also_left_out`."""
    def steady(c):
        if c.name == "execve" or (c.name == "exit_group" and not with_end) or c.name in also_left_out:
            return False
        return c.name not in ALLOCATOR_CALLS or (c.name.startswith("mmap") and "MAP_ANONYMOUS" not in c.text)
    return [c for c in calls if steady(c)]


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


class RecordedRun:
    """A suite's CRC file of `records` records (one in five dated 0, the
    others spread over 60 days), what a run of `norvex 30` makes of it, and
    the calls of that run, as class attributes; and the points of the run
    that the late-record cases stop or end it at."""

    records = 20_000

    @classmethod
    def setUpClass(cls):
        now = int(time.time())
        dates = [0 if i % 5 == 0 else now - (i % 60) * DAY for i in range(cls.records)]
        cls.cutoff = now - 30 * DAY
        cls.whole = crc_file(dates)
        cls.new, cls.kept, cls.removed = packed(cls.whole, cls.cutoff)
        probe = Workdir({"CRC.DAT": cls.whole})
        result, cls.calls = record_run(probe, "30")
        probe.remove()
        assert result.status == 0, result.stdout
        # The run's last look at the size of the old file before the
        # replace: stopped there, it has found no growth after syncing the
        # new file, and what comes now lands after its last read.
        rename = next(i for i, c in enumerate(cls.calls) if c.name == "rename")
        cls.before_replace = [c for c in cls.calls[:rename] if c.name in ("newfstatat", "fstat64", "statx", "fstat")
                              and "/CRC.DAT>" in c.text][-1]
        cls.after_replace = cls.calls[rename + 1]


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

    def start(self, argv, **popen):
        """Starts a process in a session of its own that the test ends when
        it is done, passed or failed, with whatever the process started."""
        if "faketime" in (popen.get("env") or {}).get("LD_PRELOAD", ""):
            clear_stale_faketime_names()
        proc = subprocess.Popen(argv, start_new_session=True, **popen)
        self.addCleanup(end_process, proc)
        return proc

    def matrix(self, what, points, one, landmarks, workers=1):
        """one(point) for every point, `workers` at a time, each returning
        a problem or None: there must be no problem, and the points must
        hold every landmark, a call (name, fragment of its traced line)
        that the matrix exists to reach."""
        points = list(points)
        missing = [(name, fragment) for name, fragment in landmarks
                   if not any(p.name == name and fragment in p.text for p in points)]
        self.assertEqual(missing, [], f"{what}: the points lack these calls")
        if workers > 1:
            from concurrent.futures import ThreadPoolExecutor
            with ThreadPoolExecutor(workers) as pool:
                problems = [p for p in pool.map(one, points) if p]
        else:
            problems = [p for p in map(one, points) if p]
        print(f"\n{type(self).__name__}: {what}: {len(points)} points, {len(problems)} wrong", file=sys.stderr)
        self.assertEqual(problems, [])

    def assert_banner_then(self, result, text, status):
        self.assertIsNotNone(result.after_banner, f"no banner in {result.stdout!r}")
        self.assertTrue(result.line_ends_ok, f"not every line ends in CR LF: {result.stdout!r}")
        self.assertEqual(result.after_banner, text)
        self.assertEqual(result.status, status, result.stdout)
        self.assertEqual(result.stderr, "")


def fail_skips_of_needs_under_ci():
    """Under CI=true, as root (as CI runs), a case that skips for what it
    needs ("needs strace", ...) fails instead, with its reason, as a suite
    that lacks a tool does: CI never passes on fewer cases than it should.
    A case that does not apply here (a POSIX matter under wine) still
    skips, and so does every case for an ordinary user, who cannot have
    all that root has."""
    if os.environ.get("CI") != "true" or os.geteuid() != 0:
        return
    add_skip = unittest.TextTestResult.addSkip

    def add_skip_or_fail(self, test, reason):
        if not reason.startswith("needs "):
            add_skip(self, test, reason)
            return
        try:
            raise AssertionError(f"skipped under CI=true, which must run it: {reason}")
        except AssertionError:
            self.addFailure(test, sys.exc_info())

    unittest.TextTestResult.addSkip = add_skip_or_fail


# Every suite imports this module first: one without what it needs ends
# here, as skipped or (under CI=true) failed, with the reason.
skip_or_fail_without_needs()
fail_skips_of_needs_under_ci()
