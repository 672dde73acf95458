"""run's guardian: when quillctl run is killed (SIGKILL) while it waits for
the cluster or while its command runs, the helper it started deletes the
cluster, ends the command and removes the private directory; after a
normal end or --keep it leaves without a word. Against the emulator; no
guardian outlives a test."""

import os
import signal
import subprocess
import time
import unittest

from emulator import Emulator
import guardians
import harness
from harness import start, stop
from test_ci import CiTestCase, probe

# Waits for what the guardian does once quillctl is gone: it ends the
# command (2 s of grace) and deletes at once, but a busy machine is slow.
OUTCOME_LIMIT = 60

# A command that says its pid, then "ready", then outlasts every polite
# request to end (its children, the sleeps, are in its process group).
STUBBORN = ["sh", "-c", "trap '' INT TERM HUP; echo $$; echo ready; "
                        "while :; do sleep 0.1; done"]

GUARDIAN_VARIABLES = {"HOME", "USERPROFILE", "https_proxy", "HTTPS_PROXY", "http_proxy",
                      "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                      "SSL_CERT_FILE", "SSL_CERT_DIR"}


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[-1].split()[0] == b"Z"
    except OSError:
        return True


# Something a CI runner marks its job's processes with: the guardian must
# not carry it. The tests find the commands they leave by it.
MARK_NAME, MARK_VALUE = "RUNNER_TRACKING_ID", "github_guardian_test"
MARK = f"{MARK_NAME}={MARK_VALUE}".encode()


def kill_group(group):
    """Ends what a failed test left of a command's process group: a group
    led by a process that carries this test's mark."""
    try:
        with open(f"/proc/{group}/environ", "rb") as f:
            if MARK not in f.read().split(b"\0"):
                return
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass


class GuardianTestCase(CiTestCase):
    def setUp(self):
        super().setUp()
        self.env[MARK_NAME] = MARK_VALUE
        # Runs first (clean-ups run last in, first out), before the emulator stops.
        self.addCleanup(guardians.assert_none_left, self, self.home)

    def start_run(self, *args):
        return start(["run", *args], env=self.env, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)

    def read_until(self, proc, stream, line):
        """Lines of `stream` up to and with `line`, which must come."""
        seen = []
        while not seen or seen[-1] != line:
            seen.append(stream.readline())
            if not seen[-1]:
                stop(proc)
                self.fail(f"run ended before {line!r}: {seen} {proc.stderr.read()!r}")
        return seen

    def kill(self, proc):
        """SIGKILL, as the OOM killer or a runner's tree kill sends it (under
        Wine the launcher's watchdog kills quillctl.exe the same way)."""
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    def deletions(self):
        return [e for e in self.emu.requests() if e["method"] == "DELETE"]

    def guardian_log(self):
        path = os.path.join(self.home, ".quillfen", "guardian.log")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertOwnerOnly(path)
        return text

    def assertCleanedUp(self, identifier):
        """What the guardian must have done once quillctl was killed."""
        self.assertEqual([], guardians.wait_gone(self.home, OUTCOME_LIMIT), "guardian still there")
        self.assertEqual(1, len(self.deletions()), self.deletions())
        self.assertNoClusterNorDirectoryLeft()
        log = self.guardian_log()
        self.assertIn(f"run ended without deleting cluster {identifier}\n", log)
        self.assertIn(f"cluster {identifier} deleted\n", log)
        self.assertNotIn(self.emu.demo_token, log)


class KilledWhileWaitingTest(GuardianTestCase):
    READY_DELAY = "600"

    def test_killed_while_waiting_for_ready(self):
        proc = self.start_run("demo", "--", *probe("exit", 0))
        seen = self.read_until(proc, proc.stderr, b"WebSocket connection established\n")
        identifier = self.identifier(b"".join(seen).decode())
        self.kill(proc)
        self.assertCleanedUp(identifier)
        # Nothing was made for a command that never started.
        self.assertNotIn("process group", self.guardian_log())


class KilledWhileTheCommandRunsTest(GuardianTestCase):
    def test_killed_while_the_command_runs(self):
        command = probe("wait", 7) if harness.WINDOWS else STUBBORN
        proc = self.start_run("demo", "--", *command)
        seen = self.read_until(proc, proc.stdout, b"ready\n")
        if not harness.WINDOWS:
            self.addCleanup(kill_group, int(seen[0]))
        identifier = self.identifier(proc.stderr.readline().decode() +
                                     proc.stderr.readline().decode())
        self.kill(proc)
        self.assertCleanedUp(identifier)
        if not harness.WINDOWS:
            # The command ignored SIGTERM: its whole group was killed.
            pid = int(seen[0])
            self.assertTrue(guardians.wait_until(lambda: process_gone(pid), OUTCOME_LIMIT))
            self.assertIn(f"command's process group {pid}: killed\n", self.guardian_log())


class GuardianHoldsNothingOfTheJobTest(GuardianTestCase):
    @harness.wine_fault(
        "Wine gives each program the Unix environment of the Wine process that started it "
        "(here the launcher's, session token included), not the block CreateProcess was "
        "given, and /proc shows only that; on Windows check in Process Explorer that the "
        "guardian's environment holds no QUILLCTL_SESSION_TOKEN or RUNNER_TRACKING_ID, that "
        "it has no console and is not in the job of the step")
    def test_guardian_is_outside_the_job_and_holds_no_secret(self):
        ready = os.path.join(self.home, "go")
        proc = self.start_run("demo", "--", "sh", "-c",
                              f"echo ready; while [ ! -e {ready} ]; do sleep 0.1; done")
        try:
            self.read_until(proc, proc.stdout, b"ready\n")
            found = guardians.wait_until(lambda: guardians.find(self.home), 30)
            self.assertEqual(1, len(found), found)
            pid = found[0]
            token = self.emu.demo_token.encode()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = [e for e in f.read().split(b"\0") if e]
            self.assertNotIn(token, cmdline)
            self.assertFalse([e for e in environ if token in e], environ)
            names = {e.split(b"=", 1)[0].decode() for e in environ}
            self.assertLessEqual(names, GUARDIAN_VARIABLES)
            self.assertIn("HOME", names)
            # Not quillctl's child, in no session or group of the job's.
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            parent, group, session = (int(x) for x in fields[1:4])
            self.assertNotEqual(proc.pid, parent)
            self.assertNotIn(group, (os.getpgid(proc.pid), os.getpgrp()))
            self.assertNotIn(session, (os.getsid(proc.pid), os.getsid(0)))
            # Its standard streams are the null device, and it holds nothing
            # else but its channel.
            fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
            self.assertEqual([0, 1, 2, 3], fds)
            for fd in (0, 1, 2):
                self.assertEqual("/dev/null", os.readlink(f"/proc/{pid}/fd/{fd}"))
            self.assertTrue(os.readlink(f"/proc/{pid}/fd/3").startswith("socket:"))
            # It pins no folder of the job's.
            self.assertEqual("/", os.readlink(f"/proc/{pid}/cwd"))
            with open(ready, "w"):
                pass
            out, err = proc.communicate(timeout=60)
        finally:
            stop(proc)
        self.assertEqual(0, proc.returncode, err)
        self.assertEqual([], guardians.wait_gone(self.home, 30))
        self.assertEqual(1, len(self.deletions()))


class NormalEndTest(GuardianTestCase):
    def test_after_a_normal_end_and_after_keep_no_guardian_is_left(self):
        for keep, deletions in ((False, 1), (True, 0)):
            with self.subTest(keep=keep):
                before = len(self.deletions())
                r = self.quillctl("run", *(["--keep"] if keep else []), "demo", "--",
                                  *probe("exit", 0), timeout=60)
                self.assertEqual(0, r.status, r)
                self.assertNotIn("No guardian", r.err)
                self.assertEqual([], guardians.wait_gone(self.home, 30))
                self.assertEqual(deletions, len(self.deletions()) - before)
                identifier = self.identifier(r.err)
                if keep:
                    # The guardian did not delete it after the run either.
                    time.sleep(1)
                    self.assertEqual("running", self.clusters()[identifier])
                    self.assertEqual(0, self.quillctl("delete", "--uuid", identifier).status)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".quillfen", "guardian.log")))


class ServiceAwayTest(harness.QuillTestCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(guardians.assert_none_left, self, self.home)

    def test_the_service_back_within_the_window_gets_the_deletion(self):
        # Plain HTTP: a restarted emulator would have a new CA. Its state
        # does not survive a restart, so the second one is scripted to
        # answer the deletion the guardian keeps trying.
        first = Emulator(plain=True, args=["--ready-delay", "0.2"])
        first.start()
        self.addCleanup(first.cleanup)
        env = first.env(self.env)
        env["QUILLCTL_SESSION_TOKEN"] = first.demo_token
        env[MARK_NAME] = MARK_VALUE
        env["TMPDIR"] = tmp = os.path.join(self.home, "tmp")
        os.makedirs(tmp)
        command = probe("wait", 7) if harness.WINDOWS else STUBBORN
        proc = start(["run", "demo", "--", *command], env=env, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
        try:
            said = [proc.stdout.readline()]
            while said[-1] not in (b"ready\n", b""):
                said.append(proc.stdout.readline())
            self.assertEqual(b"ready\n", said[-1], said)
            if not harness.WINDOWS:
                self.addCleanup(kill_group, int(said[0]))
            identifier = proc.stderr.readline().decode() + proc.stderr.readline().decode()
            identifier = identifier.split('identifier: "')[1].split('"')[0]
            port = first.settings["ProvisionerService_URL"].split(":")[2].split("/")[0]
            first.stop()
            proc.kill()
            proc.wait()
        finally:
            stop(proc)
            proc.stdout.close()
            proc.stderr.close()
        log = os.path.join(self.home, ".quillfen", "guardian.log")

        def retrying():
            try:
                with open(log, encoding="utf-8") as f:
                    return "trying again" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(guardians.wait_until(retrying, OUTCOME_LIMIT))
        second = Emulator(plain=True, args=["--port", port], scenario=Emulator.scripted({
            f"DELETE /provisioner//cluster/{identifier}":
                {"status": 200, "json": f"Cluster {identifier} is being deleted"},
        }, validate=False))
        with second:
            self.assertEqual([], guardians.wait_gone(self.home, OUTCOME_LIMIT))
            self.assertEqual([f"/provisioner//cluster/{identifier}"],
                             [e["target"] for e in second.requests()])
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"cluster {identifier} deleted\n", text)
        self.assertEqual([], os.listdir(tmp))


if __name__ == "__main__":
    unittest.main()
