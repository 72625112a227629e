# SPDX-License-Identifier: MIT
"""Who runs norvex: the new CRC.DAT must keep the owner, group, permission
bits, access list and user attributes of the old one, so that its writers
can go on appending; a runner who cannot give it them is refused before
anything changes. Runs as root, and as other users through setpriv."""

import array
import fcntl
import os
import shutil
import stat
import subprocess
import time
import unittest

from harness import DAY, ON_FAT, PROGRAM, UNDER_WINE, Suite, crc_file, packed, reachable, report

NOW = int(time.time())
OLD = crc_file([0, NOW - 40 * DAY, NOW - DAY, NOW - 60 * DAY])
NEW, KEPT, REMOVED = packed(OLD, NOW - 30 * DAY)
OWNER, GROUP, OTHER = 4101, 4102, 4103  # ids with no user or group behind them
ACL = "system.posix_acl_access"
NOT_OWNED = (f"Error in checking CRC.DAT - it belongs to {OWNER}; run as that user or as root,"
             " so that the new file keeps its owner\n\n")


def inode_flags(path):
    """The flags that chattr sets, as FS_IOC_GETFLAGS reads them; 0 where
    the file system has none."""
    fd = os.open(path, os.O_RDONLY)
    try:
        buf = array.array("l", [0])
        fcntl.ioctl(fd, 0x80086601, buf)  # FS_IOC_GETFLAGS
        return buf[0] & ~0x80000  # without the extents flag, which is the file system's own
    except OSError:
        return 0
    finally:
        os.close(fd)


@unittest.skipIf(UNDER_WINE or ON_FAT, "POSIX owners and access lists")
@unittest.skipIf(os.geteuid() != 0 or shutil.which("setfacl") is None or shutil.which("setpriv") is None,
                 "needs root, setfacl (acl) and setpriv (util-linux)")
class Owners(Suite):
    def shared_workdir(self):
        # A directory every runner may write, as a shared spool is.
        d = self.workdir({"CRC.DAT": OLD})
        os.chmod(d.path, 0o777)
        path = os.path.join(d.path, "CRC.DAT")
        os.chown(path, OWNER, GROUP)
        os.chmod(path, 0o664)
        return d, path

    def run_as(self, d, uid, gid, groups=()):
        prefix = ("setpriv", f"--reuid={uid}", f"--regid={gid}",
                  f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups")
        return d.run("30", prefix=prefix, program=reachable(PROGRAM))

    def described(self, path):
        st = os.lstat(path)
        attributes = {name: os.getxattr(path, name) for name in os.listxattr(path)}
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), attributes, inode_flags(path)

    def test_root_keeps_owner_group_bits_access_list_and_attributes(self):
        d, path = self.shared_workdir()
        subprocess.run(["setfacl", "-m", f"u:{OTHER}:rw-,g::r--,m::rw-", path], check=True)
        os.setxattr(path, "user.origin", b"filler 7")
        # As root, the trusted attributes and the inode flags that say how
        # the file is kept (no dump, no access times) too.
        os.setxattr(path, "trusted.origin", b"spool")
        if shutil.which("chattr") and subprocess.run(["chattr", "+dA", path]).returncode == 0:
            self.assertNotEqual(inode_flags(path), 0)
        before = self.described(path)
        self.assertIn(ACL, before[3])
        result = d.run("30")
        self.assert_banner_then(result, report(KEPT, REMOVED), 0)
        self.assertEqual(d.files(), {"CRC.DAT": NEW})
        self.assertEqual(self.described(path), before)

    def test_an_access_list_from_the_directory_default_is_not_added(self):
        d, path = self.shared_workdir()
        subprocess.run(["setfacl", "-d", "-m", f"u:{OTHER}:rwx", d.path], check=True)
        before = self.described(path)
        self.assertNotIn(ACL, before[3])
        self.assert_banner_then(d.run("30"), report(KEPT, REMOVED), 0)
        self.assertEqual(self.described(path), before)

    def test_who_may_pack(self):
        rows = [
            # (runner uid, gid, groups, expected text, status, packed)
            (OTHER, OTHER, (), NOT_OWNED, 3, False),
            # A member of the file's group may write it, but could not give
            # the new file its owner.
            (OTHER, GROUP, (GROUP,), NOT_OWNED, 3, False),
            # The owner packs its own file, in its group.
            (OWNER, OWNER, (GROUP,), report(KEPT, REMOVED), 0, True),
            # An owner outside the file's group cannot give the new file that
            # group, which its writers may need: refused, and told why.
            (OWNER, OWNER, (), f"Error in checking CRC.DAT - its group is {GROUP}, which the runner is not a member"
             " of; run as root, so that the new file keeps its group\n\n", 3, False),
        ]
        for uid, gid, groups, text, status, done in rows:
            with self.subTest(uid=uid, groups=groups):
                d, path = self.shared_workdir()
                before = self.described(path)
                result = self.run_as(d, uid, gid, groups)
                self.assert_banner_then(result, text, status)
                self.assertEqual(d.files(), {"CRC.DAT": NEW if done else OLD})
                self.assertEqual(self.described(path), before)

    def test_the_filler_can_still_append_after_a_run_by_root(self):
        d, path = self.shared_workdir()
        os.chmod(path, 0o644)
        self.assert_banner_then(d.run("30"), report(KEPT, REMOVED), 0)
        late = b"\x01\x02\x03\x04\x00\x00\x00\x00"
        subprocess.run(["setpriv", f"--reuid={OWNER}", f"--regid={GROUP}", "--clear-groups",
                        "sh", "-c", 'printf "\\001\\002\\003\\004\\000\\000\\000\\000" >> CRC.DAT'],
                       cwd=d.path, check=True)
        self.assertEqual(d.files(), {"CRC.DAT": NEW + late})


if __name__ == "__main__":
    unittest.main()
