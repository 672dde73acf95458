"""What another local user can put in quillctl's way: links, pipes and files
of theirs in shared folders, and folders they may change. quillctl runs as
one unprivileged user while a second one owns what was planted; the run
stops (status 101, the kubeconfig-creation message naming the reason) and
nothing of the cluster's credentials reaches anything of theirs. A pipe of
the user's own where a file belongs is refused or skipped, never waited on.
"""

import os
import stat
import subprocess
import unittest

from context_fixtures import (NOBODY, TOKEN, as_unprivileged, give_to_runner, kubeconfig_answer,
                              read_bytes, temp_kubeconfig, write_bytes)
from emulator import Emulator
from harness import QUILLCTL, QuillTestCase, Result, posix_only

# The other local user, who plants files where the user's run will look.
INTRUDER = 4242

SECRET = "apiVersion: v1\nusers:\n- user: {token: cluster-secret}\n"
REFRESHED = "✅ Kubeconfig refreshed at"


def plant(path, uid=INTRUDER):
    """Gives `path` (a link itself, not what it names) to `uid`."""
    os.lchown(path, uid, uid)


def pipe_reader(path):
    """Opens the pipe at `path` for reading without waiting, so a writer
    would not block: whatever quillctl wrote into it can be read back."""
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def drained(fd):
    try:
        return os.read(fd, 1 << 16)
    except BlockingIOError:
        return b""


@posix_only("Unix users, links and pipes; the Windows build has its own owner rules")
@unittest.skipUnless(os.getuid() == 0, "acting as two users needs root")
class PlantedFilesTest(QuillTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.home, 0o755)
        self.user_home = os.path.join(self.home, "user")
        os.makedirs(os.path.join(self.user_home, ".quillfen"))
        write_bytes(os.path.join(self.user_home, ".quillfen", "k8"), b"id-1")
        self.bashrc = os.path.join(self.user_home, ".bashrc")
        write_bytes(self.bashrc, b"export PS1='$ '\n")
        for root, dirs, files in os.walk(self.user_home):
            for name in [root] + [os.path.join(root, n) for n in files]:
                give_to_runner(name)
        os.chmod(self.user_home, 0o700)
        # A folder all users share, as /tmp is: sticky, so each one's names
        # are their own.
        self.shared = os.path.join(self.home, "shared")
        os.makedirs(self.shared)
        os.chmod(self.shared, 0o1777)
        # A folder of the intruder's that everybody may write, without the
        # sticky bit.
        self.open_dir = os.path.join(self.home, "open")
        os.makedirs(self.open_dir)
        plant(self.open_dir)
        os.chmod(self.open_dir, 0o777)
        self.intruder_dir = os.path.join(self.home, "intruder")
        os.makedirs(self.intruder_dir)
        plant(self.intruder_dir)
        self.fifo = os.path.join(self.intruder_dir, "fifo")
        os.mkfifo(self.fifo)
        os.chmod(self.fifo, 0o666)  # anybody may write into it, as its owner wants
        plant(self.fifo)
        self.ca_file = os.path.join(self.home, "ca.pem")

    def refresh(self, kubeconfig, runs=1):
        env = dict(self.env, HOME=self.user_home, QUILLCTL_SESSION_TOKEN=TOKEN)
        if kubeconfig is not None:
            env["KUBECONFIG"] = kubeconfig
        routes = {temp_kubeconfig("id-1"): [kubeconfig_answer(SECRET)] * runs}
        results = []
        with Emulator(scenario=Emulator.scripted(routes), readable_ca=self.ca_file) as emu:
            for _ in range(runs):
                results.append(Result(subprocess.run(
                    [QUILLCTL, "refresh-token"], env=emu.env(env), capture_output=True,
                    timeout=60, preexec_fn=as_unprivileged())))
        return results if runs > 1 else results[0]

    def assertRefused(self, r, reason):
        self.assertEqual(r.status, 101, r)
        self.assertNotIn(REFRESHED, r.out)
        self.assertEqual(r.err, f"Failed to create kubeconfig file: {reason}\n")

    def test_planted_links_and_pipes_are_not_followed_or_written(self):
        link_to_pipe = os.path.join(self.shared, "kc")
        os.symlink(self.fifo, link_to_pipe)
        plant(link_to_pipe)
        pipe_in_open_dir = os.path.join(self.open_dir, "kc")
        os.mkfifo(pipe_in_open_dir)
        os.chmod(pipe_in_open_dir, 0o666)
        plant(pipe_in_open_dir)
        link_to_bashrc = os.path.join(self.shared, "rc")
        os.symlink(self.bashrc, link_to_bashrc)
        plant(link_to_bashrc)
        mine = os.path.join(self.user_home, "kc")
        cases = [
            (link_to_pipe, f'"{link_to_pipe}" is a symbolic link that belongs to another user'),
            (pipe_in_open_dir, f'"{pipe_in_open_dir}" is not a regular file'),
            # The first entry of a list that exists is the one written.
            (f"{link_to_pipe}:{mine}",
             f'"{link_to_pipe}" is a symbolic link that belongs to another user'),
            (link_to_bashrc, f'"{link_to_bashrc}" is a symbolic link that belongs to another user'),
            # A folder the intruder may change under the run: nothing is made there.
            (os.path.join(self.open_dir, "new"), f'folder "{self.open_dir}" belongs to another user'),
        ]
        readers = [pipe_reader(self.fifo), pipe_reader(pipe_in_open_dir)]
        try:
            for kubeconfig, reason in cases:
                with self.subTest(kubeconfig=kubeconfig):
                    self.assertRefused(self.refresh(kubeconfig), reason)
                    self.assertEqual([drained(fd) for fd in readers], [b"", b""])
        finally:
            for fd in readers:
                os.close(fd)
        self.assertEqual(read_bytes(self.bashrc), b"export PS1='$ '\n")
        self.assertFalse(os.path.exists(mine))
        self.assertEqual(os.listdir(self.open_dir), ["kc"])
        self.assertEqual(sorted(os.listdir(self.shared)), ["kc", "rc"])

    def test_folders_others_may_change_are_refused(self):
        # The intruder's own folder, even when the user could write into it.
        writable = os.path.join(self.home, "writable")
        os.makedirs(writable)
        os.chmod(writable, 0o777)  # root's, but everybody may swap names in it
        cases = [
            (os.path.join(self.intruder_dir, "kc"),
             f'folder "{self.intruder_dir}" belongs to another user'),
            (os.path.join(writable, "kc"), f'folder "{writable}" may be written by other users'),
        ]
        os.chmod(self.intruder_dir, 0o777)
        for kubeconfig, reason in cases:
            with self.subTest(kubeconfig=kubeconfig):
                self.assertRefused(self.refresh(kubeconfig), reason)
                self.assertFalse(os.path.exists(kubeconfig))

    def test_a_file_of_another_user_is_left_as_it_is(self):
        # In a folder of the user's own, where a rename could replace it.
        kubeconfig = os.path.join(self.user_home, "kc")
        write_bytes(kubeconfig, b"theirs")
        os.chmod(kubeconfig, 0o666)
        plant(kubeconfig)
        self.assertRefused(self.refresh(kubeconfig), f'"{kubeconfig}" belongs to another user')
        self.assertEqual(read_bytes(kubeconfig), b"theirs")
        self.assertEqual(os.stat(kubeconfig).st_uid, INTRUDER)
        self.assertEqual(sorted(os.listdir(self.user_home)), [".bashrc", ".quillfen", "kc"])

    def test_links_of_the_user_and_of_root_are_written_through(self):
        # The user's own link in a shared folder, and root's link to a file
        # of the user's: the target is replaced, the link kept.
        real = os.path.join(self.user_home, "real-config")
        write_bytes(real, b"")  # empty: nothing to keep beside root's link
        give_to_runner(real)
        own_link = os.path.join(self.shared, "kc")
        os.symlink(real, own_link)
        plant(own_link, NOBODY)
        root_link = os.path.join(self.home, "root-link")
        os.symlink(own_link, root_link)
        for r in self.refresh(root_link, runs=2):
            self.assertEqual(r.status, 0, r)
            self.assertIn(f'{REFRESHED} "{root_link}"', r.out)
        self.assertTrue(os.path.islink(own_link) and os.path.islink(root_link))
        self.assertEqual(read_bytes(real).decode(), SECRET)
        self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o600)


class OwnPipesTest(QuillTestCase):
    """A pipe of the user's own where quillctl keeps a file: read as an
    unreadable file, never waited on. (Wine shows the Windows build a Unix
    pipe as a pipe.)"""

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        self.quillfen = os.path.join(self.home, ".quillfen")
        os.makedirs(self.quillfen)

    def test_saved_id_as_a_pipe_is_an_unreadable_saved_id(self):
        saved_id = os.path.join(self.quillfen, "k8")
        os.mkfifo(saved_id)
        with Emulator(scenario=Emulator.scripted({})) as emu:
            r = self.quillctl("refresh-token", env=emu.env(self.env), timeout=30)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, f"❌ Failed to read \"{saved_id}\": not a regular file\n"
                                "   No cluster found to refresh. Run `quillctl create` first.\n")

    def test_digest_record_as_a_pipe_counts_as_absent(self):
        os.mkfifo(os.path.join(self.quillfen, "kubeconfigs"))
        kubeconfig = os.path.join(self.home, ".kube", "config")
        write_bytes(kubeconfig, b"mine")
        routes = {temp_kubeconfig("id-1"): [kubeconfig_answer("new")] * 2}
        with Emulator(scenario=Emulator.scripted(routes)) as emu:
            # Run twice: the first must not hang holding the lock, so the
            # second does not wait for it.
            runs = [self.quillctl("switch", "id-1", env=emu.env(self.env), timeout=30)
                    for _ in range(2)]
        for r in runs:
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("Waiting for another quillctl run", r.err)
        self.assertEqual(read_bytes(kubeconfig), b"new")
        # Without a record, the user's file was kept before it was replaced.
        backups = [n for n in os.listdir(os.path.dirname(kubeconfig)) if n.endswith(".bak")]
        self.assertTrue(backups)
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(self.quillfen, "kubeconfigs")).st_mode))


if __name__ == "__main__":
    unittest.main()
