# SPDX-License-Identifier: MIT
"""The Debian package under a real systemd: a Debian root (debootstrap,
cached in the build tree) booted with systemd as PID 1 of a private PID and
mount namespace, the package installed with dpkg, and nights started with
systemctl as the timer starts them: the sandbox as shipped, the journal,
the failure unit, the state and the metrics as Debian's node exporter
reads them, the cron script, and the package's life (remove, purge,
install again).

  check_systemd.py BUILD_DIR
"""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import wait_until  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
del sys.argv[1:2]
BASE = os.path.join(BUILD, "systemd-root")
MIRROR = "http://deb.debian.org/debian"
# Units of the root that would take the host's consoles, or that fail in
# a namespace and matter nothing here.
# The units that would write the host's kernel settings, which a mount and
# PID namespace does not make its own (sysctls, modules, binary formats),
# are masked with the rest; /proc/sys is read-only inside besides.
MASKED = ("getty@.service", "serial-getty@.service", "console-getty.service", "systemd-logind.service",
          "e2scrub_reap.service", "e2scrub_all.timer", "systemd-sysctl.service", "systemd-modules-load.service",
          "systemd-binfmt.service", "proc-sys-fs-binfmt_misc.automount", "proc-sys-fs-binfmt_misc.mount",
          "kmod-static-nodes.service")
# Standing in for the mailer: each mail into a file of its own.
SENDMAIL = "#!/bin/sh\ncat > /var/mail/norvex-test.$(date +%s%N)\n"
METRICS_DROP_IN = """[Service]
ExecStart=
ExecStart=/usr/bin/norvex-batch --config /etc/norvex/batch.conf --config /etc/norvex/batch.d --time-limit 5h \\
  --state /var/lib/norvex/batch.json --metrics /var/lib/prometheus/node-exporter/norvex.prom
ReadWritePaths=/var/lib/prometheus/node-exporter
"""
FILLER_UID = 4201


def crc_file(dates):
    return b"norvex test hdr!" + b"".join(
        (0xC0DE0000 + i).to_bytes(4, "little") + d.to_bytes(4, "little", signed=True) for i, d in enumerate(dates))


def make_base():
    """The cached Debian root, made once per build tree; a root that cannot
    be made fails the suite with the reason."""
    if os.path.exists(os.path.join(BASE, "lib/systemd/systemd")):
        return
    shutil.rmtree(BASE, ignore_errors=True)
    partial = BASE + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    done = subprocess.run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                           "bookworm", partial, MIRROR], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"no Debian root for the systemd test: debootstrap from {MIRROR} failed with "
                             f"{done.returncode}:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    os.rename(partial, BASE)


@unittest.skipIf(os.geteuid() != 0, "needs root, to boot a system in namespaces of its own")
class Booted(unittest.TestCase):
    """One booted root for the whole suite; the cases run in name order."""

    @classmethod
    def setUpClass(cls):
        debs = glob.glob(os.path.join(BUILD, "norvex_*.deb"))
        assert len(debs) == 1, f"expected one package in {BUILD}, found {debs}"
        cls.deb = debs[0]
        make_base()
        cls.top = tempfile.mkdtemp(prefix="norvex-systemd-", dir="/var/tmp")
        cls.root = os.path.join(cls.top, "root")
        subprocess.run(["cp", "-a", BASE, cls.root], check=True)
        for unit in MASKED:
            os.symlink("/dev/null", os.path.join(cls.root, "etc/systemd/system", unit))
        with open(os.path.join(cls.root, "usr/sbin/sendmail"), "w") as f:
            f.write(SENDMAIL)
        os.chmod(os.path.join(cls.root, "usr/sbin/sendmail"), 0o755)
        os.makedirs(os.path.join(cls.root, "var/mail"), exist_ok=True)
        r = cls.root
        boot = (f"mount --bind {r} {r} && mount -t proc proc {r}/proc && "
                f"mount --bind {r}/proc/sys {r}/proc/sys && mount -o remount,bind,ro {r}/proc/sys && "
                f"mount --rbind /sys {r}/sys && "
                f"mount --rbind /dev {r}/dev && mount -t tmpfs tmpfs {r}/run && "
                f"exec chroot {r} /lib/systemd/systemd --system")
        cls.unshare = subprocess.Popen(["unshare", "-fpm", "--propagation", "private", "sh", "-c", boot],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        cls.addClassCleanup(cls.stop)
        cls.pid = wait_until(cls.systemd_pid, timeout=60)
        assert cls.pid, "systemd did not start in the namespace"
        # Its manager's socket first: systemctl talks to nothing before.
        assert wait_until(lambda: cls.inside("test", "-S", "/run/systemd/private").returncode == 0, timeout=60), \
            "systemd never opened its socket"
        state = cls.inside("systemctl", "is-system-running", "--wait", timeout=180).stdout.strip()
        assert state in ("running", "degraded"), f"the booted system is {state!r}"
        shutil.copy(cls.deb, os.path.join(cls.root, "tmp/norvex.deb"))
        done = cls.inside("dpkg", "-i", "/tmp/norvex.deb")
        assert done.returncode == 0, done.stdout + done.stderr

    @classmethod
    def systemd_pid(cls):
        children = subprocess.run(["pgrep", "-P", str(cls.unshare.pid)], capture_output=True, text=True).stdout
        for pid in children.split():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "systemd":
                        return int(pid)
            except OSError:
                pass
        return None

    @classmethod
    def stop(cls):
        if getattr(cls, "pid", None):
            os.kill(cls.pid, signal.SIGKILL)  # ends every process of the namespace
        cls.unshare.wait(timeout=60)
        shutil.rmtree(cls.top, ignore_errors=True)

    @classmethod
    def inside(cls, *argv, timeout=120):
        return subprocess.run(["nsenter", "-t", str(cls.pid), "-m", "-p", "chroot", cls.root, *argv],
                              capture_output=True, text=True, timeout=timeout)

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def write(self, inside, data, mode=0o644):
        os.makedirs(os.path.dirname(self.path(inside)), exist_ok=True)
        with open(self.path(inside), "wb") as f:
            f.write(data)
        os.chmod(self.path(inside), mode)

    def night(self):
        """A night as the timer starts it; the failure unit, where it
        starts, run to its end."""
        before = set(os.listdir(self.path("/var/mail")))
        started = self.inside("systemctl", "start", "norvex-batch.service", timeout=600)
        failed = started.returncode != 0
        if failed:
            unit = "norvex-batch-failure@norvex-batch.service.service"
            self.assertTrue(wait_until(lambda: self.inside("systemctl", "is-active", unit).stdout.strip()
                                       in ("inactive", "failed")), "the failure unit never ended")
            self.assertEqual(self.inside("systemctl", "is-failed", unit).stdout.strip(), "inactive")
        mails = sorted(set(os.listdir(self.path("/var/mail"))) - before)
        texts = []
        for name in mails:
            with open(self.path("/var/mail/" + name)) as f:
                texts.append(f.read())
        invocation = self.inside("systemctl", "show", "-p", "InvocationID", "--value",
                                 "norvex-batch.service").stdout.strip()
        errors = self.inside("journalctl", f"_SYSTEMD_INVOCATION_ID={invocation}", "-p", "err", "--no-pager",
                             "-o", "cat").stdout.splitlines()
        return failed, texts, errors

    def test_1_the_package_enables_the_timer_for_0230_utc(self):
        self.assertEqual(self.inside("systemctl", "is-enabled", "norvex-batch.timer").stdout.strip(), "enabled")
        calendar = self.inside("systemctl", "show", "-p", "TimersCalendar", "--value", "norvex-batch.timer").stdout
        self.assertIn("*-*-* 02:30:00 UTC", calendar)
        listed = self.inside("systemctl", "list-timers", "--all", "--no-pager").stdout
        self.assertIn("norvex-batch.timer", listed)

    def test_2_nights_under_the_sandbox_reach_a_person(self):
        old = crc_file([0, 1, 2, 2_000_000_000, 2_100_000_000])  # three long expired, two kept
        new = old[:16] + old[16:24] + old[40:]
        # Another user's CRC.DAT with an access list; a FIFO in its place;
        # a CRC.BAK without CRC.DAT, kept for a person.
        self.inside("useradd", "-u", str(FILLER_UID), "-M", "filler")
        self.write("/srv/crc/theirs/CRC.DAT", old, 0o640)
        os.chown(self.path("/srv/crc/theirs/CRC.DAT"), FILLER_UID, FILLER_UID)
        subprocess.run(["setfacl", "-m", "u:nobody:r", self.path("/srv/crc/theirs/CRC.DAT")], check=True)
        os.makedirs(self.path("/srv/crc/fifo"))
        os.mkfifo(self.path("/srv/crc/fifo/CRC.DAT"))
        self.write("/srv/crc/person/CRC.BAK", old)
        self.write("/etc/norvex/batch.conf", b"30 /srv/crc/theirs\n30 /srv/crc/fifo\n30 /srv/crc/person\n")
        self.write("/etc/systemd/system/norvex-batch.service.d/metrics.conf", METRICS_DROP_IN.encode())
        os.makedirs(self.path("/var/lib/prometheus/node-exporter"), exist_ok=True)
        self.inside("systemctl", "daemon-reload")

        failed, mails, errors = self.night()
        self.assertTrue(failed)
        # Packed under the sandbox as shipped, keeping owner, mode and list.
        with open(self.path("/srv/crc/theirs/CRC.DAT"), "rb") as f:
            self.assertEqual(f.read(), new)
        st = os.stat(self.path("/srv/crc/theirs/CRC.DAT"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (FILLER_UID, FILLER_UID, 0o640))
        acl = subprocess.run(["getfacl", "-n", "-c", self.path("/srv/crc/theirs/CRC.DAT")], capture_output=True,
                             text=True, check=True).stdout
        self.assertIn("user:65534:r--", acl)
        self.assertEqual(sorted(os.listdir(self.path("/srv/crc/theirs"))), ["CRC.DAT"])
        self.assertEqual(sorted(os.listdir(self.path("/srv/crc/person"))), ["CRC.BAK"])
        # The journal's errors of the night are exactly its failures.
        fifo = "norvex-batch: /srv/crc/fifo: Error in checking CRC.DAT - it is a FIFO, not a regular file"
        person = ("norvex-batch: /srv/crc/person: CRC.BAK holds the data and CRC.DAT is missing; rename CRC.BAK "
                  "to CRC.DAT")
        self.assertEqual(errors, [fifo, person])
        # One mail, with this night's failures.
        self.assertEqual(len(mails), 1, mails)
        self.assertIn("Subject: norvex-batch.service failed on ", mails[0])
        self.assertIn(fifo, mails[0])
        self.assertIn(person, mails[0])
        # The state and the metrics.
        with open(self.path("/var/lib/norvex/batch.json")) as f:
            state = json.load(f)
        self.assertEqual(state["status"], 3)
        with open(self.path("/var/lib/prometheus/node-exporter/norvex.prom")) as f:
            self.assertIn("norvex_batch_exit_status 3", f.read())
        self.assert_collector_reads(exit_status=3, packed=1)
        # A real Prometheus with the shipped rules fires on that night.
        self.monitoring()
        self.assert_alert("NorvexBatchDirectoriesFailing", True, result="refused")
        self.assert_alert("NorvexBatchNeedsPerson", True)

        # The next night: those two mended, one directory gone. Its mail
        # names that one alone.
        os.remove(self.path("/srv/crc/fifo/CRC.DAT"))
        os.remove(self.path("/srv/crc/person/CRC.BAK"))
        self.write("/etc/norvex/batch.conf", b"30 /srv/crc/fifo\n30 /srv/crc/person\n30 /srv/crc/gone\n")
        failed, mails, errors = self.night()
        self.assertTrue(failed)
        gone = "norvex-batch: /srv/crc/gone: Error in entering directory - no such directory"
        self.assertEqual(errors, [gone])
        self.assertEqual(len(mails), 1, mails)
        self.assertIn(gone, mails[0])
        self.assertNotIn("fifo", mails[0])
        self.assertNotIn("person", mails[0])
        # A good night fails nothing and mails nobody.
        self.write("/etc/norvex/batch.conf", b"30 /srv/crc/theirs\n")
        failed, mails, errors = self.night()
        self.assertEqual((failed, mails, errors), (False, [], []))
        self.assert_collector_reads(exit_status=0, packed=1)
        # The good night resolves the alerts; metrics gone fire theirs.
        self.assert_alert("NorvexBatchDirectoriesFailing", False)
        self.assert_alert("NorvexBatchNeedsPerson", False)
        self.assert_alert("NorvexBatchMetricsMissing", False)
        metrics = self.path("/var/lib/prometheus/node-exporter/norvex.prom")
        with open(metrics, "rb") as f:
            kept = f.read()
        os.remove(metrics)
        self.assert_alert("NorvexBatchMetricsMissing", True, norvex_batch="expected")
        with open(metrics, "wb") as f:
            f.write(kept)
        self.assert_alert("NorvexBatchMetricsMissing", False)

    @classmethod
    def free_port(cls):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            return sock.getsockname()[1]

    def monitoring(self):
        """Debian's node exporter on the root's textfile directory and a
        Prometheus server scraping it every second, both on 127.0.0.1, with
        the alert rules the package installed, their for: durations cut to
        nothing; started once, ended with the suite."""
        if getattr(type(self), "prometheus_port", None):
            return
        work = tempfile.mkdtemp(prefix="norvex-prometheus-", dir=self.top)
        with open(self.path("/usr/share/norvex/norvex-batch.rules.yml")) as f:
            rules = re.sub(r"(?m)^(\s+for: ).*$", r"\g<1>0s", f.read())
        with open(os.path.join(work, "rules.yml"), "w") as f:
            f.write(rules)
        exporter_port, port = self.free_port(), self.free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                    f"rule_files: [{os.path.join(work, 'rules.yml')}]\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{exporter_port}']\n        labels: {{norvex_batch: expected}}\n")
        for argv in (["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{exporter_port}",
                      "--collector.disable-defaults", "--collector.textfile",
                      "--collector.textfile.directory=" + self.path("/var/lib/prometheus/node-exporter")],
                     ["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                      "--storage.tsdb.path=" + os.path.join(work, "data"), f"--web.listen-address=127.0.0.1:{port}"]):
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            type(self).addClassCleanup(lambda p=proc: (p.terminate(), p.wait(timeout=30)))
        type(self).prometheus_port = port

    def firing(self):
        """The alerts the Prometheus server fires now: (name, labels)."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.prometheus_port}/api/v1/alerts", timeout=10) as r:
                alerts = json.load(r)["data"]["alerts"]
        except OSError:
            return None
        return [(a["labels"]["alertname"], a["labels"]) for a in alerts if a["state"] == "firing"]

    def assert_alert(self, name, fires, **labels):
        """Waits until the alert `name` (with `labels`) fires, or until it
        no longer does, as the server's API tells."""
        def settled():
            now = self.firing()
            if now is None:
                return False
            there = any(n == name and all(l.get(k) == v for k, v in labels.items()) for n, l in now)
            return there == fires
        self.assertTrue(wait_until(settled, timeout=120, step=0.2),
                        f"{name} {labels} never {'fired' if fires else 'resolved'}: {self.firing()}")

    def assert_collector_reads(self, exit_status, packed):
        """Debian's node exporter, on 127.0.0.1 only, reads the metrics file
        without a scrape error and with the batch's values."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
             "--collector.textfile", "--collector.textfile.directory=" + self.path("/var/lib/prometheus/node-exporter")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def scrape():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
                        return r.read().decode()
                except OSError:
                    return None if exporter.poll() is None else ""
            text = wait_until(scrape, timeout=60)
        finally:
            exporter.terminate()
            exporter.wait(timeout=30)
        self.assertTrue(text, "the node exporter served nothing")
        series = {line.split(" ")[0]: line.split(" ")[1] for line in text.splitlines()
                  if line and not line.startswith("#")}
        self.assertEqual(series.get("node_textfile_scrape_error"), "0")
        self.assertEqual(series.get("norvex_batch_exit_status"), str(exit_status))
        self.assertEqual(series.get('norvex_batch_directories{result="packed"}'), str(packed))
        for name in ("norvex_batch_end_time_seconds", "norvex_batch_duration_seconds", "norvex_batch_interrupted",
                     'norvex_batch_records{kind="kept"}'):
            self.assertIn(name, series)

    def test_3_a_stuck_night_ends_by_its_own_deadline_and_reaches_a_person(self):
        # A writer keeps the first directory's CRC.DAT open for writing, so
        # that its run waits; the batch's time limit (one second, in a
        # drop-in) passes meanwhile, the next directory is not started, and
        # the night fails long before TimeoutStartSec=.
        old = crc_file([0, 1, 2_000_000_000])
        self.write("/srv/crc/held/CRC.DAT", old)
        self.write("/srv/crc/later/CRC.DAT", old)
        self.write("/etc/norvex/batch.conf", b"30 /srv/crc/held\n30 /srv/crc/later\n")
        self.write("/etc/systemd/system/norvex-batch.service.d/metrics.conf",
                   METRICS_DROP_IN.replace("--time-limit 5h", "--time-limit 1").encode())
        self.inside("systemctl", "daemon-reload")
        writer = subprocess.Popen(["nsenter", "-t", str(self.pid), "-m", "-p", "chroot", self.root, "sh", "-c",
                                   "exec 3>>/srv/crc/held/CRC.DAT; echo open; read line"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(writer.stdout.readline(), "open\n")
            failed, mails, errors = self.night()
        finally:
            writer.communicate("go\n", timeout=60)
        self.assertTrue(failed)
        # The message names the writer, the shell, by its number in the
        # machine's PID namespace.
        held = re.compile(r"norvex-batch: /srv/crc/held: Error in appending late records to CRC\.DAT - a program "
                          r"still holds the old file open for writing \(process [0-9]+, sh\); CRC\.BAK kept, the "
                          r"next run appends what it writes there")
        later = "norvex-batch: /srv/crc/later: not packed - the batch's time limit of 1 had passed"
        self.assertEqual(len(errors), 2, errors)
        self.assertRegex(errors[0], held)
        self.assertEqual(errors[1], later)
        self.assertEqual(sorted(os.listdir(self.path("/srv/crc/held"))), ["CRC.BAK", "CRC.DAT"])
        self.assertEqual(len(mails), 1, mails)
        self.assertIn(later, mails[0])
        with open(self.path("/srv/crc/later/CRC.DAT"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.write("/etc/systemd/system/norvex-batch.service.d/metrics.conf", METRICS_DROP_IN.encode())
        self.inside("systemctl", "daemon-reload")

    def test_4_the_cron_script_steps_aside_under_systemd(self):
        before = os.stat(self.path("/var/lib/norvex/batch.json")).st_mtime_ns
        done = self.inside("env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "sh", "/etc/cron.daily/norvex-batch")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        self.assertEqual(os.stat(self.path("/var/lib/norvex/batch.json")).st_mtime_ns, before)

    def test_5_remove_masks_purge_forgets_and_a_new_install_starts_clean(self):
        done = self.inside("dpkg", "-r", "norvex")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.inside("systemctl", "is-enabled", "norvex-batch.timer").stdout.strip(), "masked")
        self.assertEqual(self.inside("systemctl", "is-active", "norvex-batch.timer").stdout.strip(), "inactive")
        self.write("/etc/norvex/batch.d/local.conf", b"30 /srv/crc/theirs\n")
        done = self.inside("dpkg", "-P", "norvex")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("norvex: kept /etc/norvex/batch.d/local.conf", done.stdout + done.stderr)
        self.assertFalse(os.path.exists(self.path("/var/lib/norvex")))
        self.assertNotEqual(self.inside("systemctl", "is-enabled", "norvex-batch.timer").stdout.strip(), "masked")
        os.remove(self.path("/etc/norvex/batch.d/local.conf"))
        done = self.inside("dpkg", "-i", "/tmp/norvex.deb")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.inside("systemctl", "is-enabled", "norvex-batch.timer").stdout.strip(), "enabled")
        self.assertEqual(self.inside("systemctl", "is-active", "norvex-batch.timer").stdout.strip(), "active")
        self.assertFalse(os.path.exists(self.path("/var/lib/norvex/batch.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
