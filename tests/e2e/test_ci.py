"""Clusters for one job: create --timeout, wait (re-attaching to a creation)
and run (create, run a command against the cluster, delete), against the
stateful emulator."""

import json
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from emulator import Emulator
import guardians
import harness
from harness import QuillTestCase, posix_only, start, stop
from notify_helpers import TOKEN, envelope, event, text_frame

KUBECTL = shutil.which("kubectl")


def process_state(pid):
    """The state letter of process `pid` ("R", "S", "Z"…), None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def live_processes():
    """{pid: (ppid, pgid)} of every process that has not ended (zombies left out)."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z":
            found[int(name)] = (int(fields[1]), int(fields[2]))
    return found


def environment_of(pid):
    """The environment process `pid` started with, as bytes ("" when unreadable)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read()
    except OSError:
        return b""


def tree_of(root):
    """`root` and every live process below it, as /proc shows them now."""
    processes = live_processes()
    tree, grew = {root}, True
    while grew:
        below = {pid for pid, (ppid, _) in processes.items() if ppid in tree} - tree
        tree |= below
        grew = bool(below)
    return tree & (set(processes) | {root})


class CiTestCase(QuillTestCase):
    """A stateful emulator whose clusters become ready after `READY_DELAY` s."""

    READY_DELAY = "0.2"
    EMULATOR_ARGS = ()

    def setUp(self):
        super().setUp()
        self.emu = Emulator(stateful=True, args=["--ready-delay", self.READY_DELAY,
                                                 "--delete-delay", "0.1", *self.EMULATOR_ARGS])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        # run's guardians end with run, before the emulator stops.
        self.addCleanup(guardians.assert_none_left, self, self.home)
        self.env = self.emu.env(self.env)
        self.env["QUILLCTL_SESSION_TOKEN"] = self.emu.demo_token
        self.kubeconfig = os.path.join(self.home, ".kube", "config")
        self.saved_id = os.path.join(self.home, ".quillfen", "k8")
        # run's private directory goes here (Wine: the launcher makes it TMP).
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.tmp)
        self.env["TMPDIR"] = self.tmp
        if not harness.WINDOWS:
            self.addCleanup(self.end_command_processes)

    def command_processes(self):
        """The live processes of commands that run started for this test:
        their environment names a kubeconfig under this test's TMPDIR."""
        marker = b"KUBECONFIG=" + os.fsencode(self.tmp) + b"/"
        return {pid: pgid for pid, (_, pgid) in live_processes().items()
                if pid != os.getpid() and marker in environment_of(pid)}

    def end_command_processes(self):
        """Clean-up: ends the whole process group of every command still
        running, and fails the test when there was one (a group that
        outlived run would otherwise keep looping after the test)."""
        left = self.kill_command_processes()
        self.assertEqual({}, left, "processes of the command outlived run")

    def kill_command_processes(self):
        """Ends every command process still running, and its group; returns
        what there was ({pid: pgid})."""
        if harness.WINDOWS:
            return {}
        left = self.command_processes()
        for pgid in set(left.values()):
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return left

    def finish(self, proc, input=None, timeout=120):
        """Waits for run `proc` to end, then for its output: what of its
        command outlived it (and would hold the output open) is ended first
        and fails the test, at once rather than at a time limit."""
        if input is not None:
            proc.stdin.write(input)
            proc.stdin.flush()
        proc.wait(timeout=timeout)
        left = self.kill_command_processes()
        out, err = proc.communicate(timeout=60)
        self.assertEqual({}, left, f"processes of the command outlived run: {err.decode()}")
        return out, err

    def assertNoClusterNorDirectoryLeft(self):
        """No live cluster in the emulator, no private directory of run."""
        self.assertLessEqual(set(self.clusters().values()), {"deleting"})
        self.assertEqual([], os.listdir(self.tmp))

    def clusters(self):
        """The emulator's clusters that are not deleted: {identifier: state}."""
        r = self.quillctl("ps", "-o", "json", timeout=60)
        self.assertEqual(0, r.status, r)
        return {c["identifier"]: c["state"] for c in json.loads(r.out)}

    def create_unfinished(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        self.assertFalse(os.path.exists(self.saved_id))
        return self.identifier(r.out)

    def assertCurrent(self, identifier):
        with open(self.saved_id, encoding="utf-8") as f:
            self.assertEqual(identifier, f.read())
        with open(self.kubeconfig, encoding="utf-8") as f:
            self.assertIn(identifier, f.read())
        self.assertOwnerOnly(self.kubeconfig)

    def interrupt_once_connected(self, args, signum, lines="stdout"):
        """Starts quillctl ARGS, sends it `signum` once its `lines` stream says
        the channel is open, and returns (status, those lines, out, err)."""
        proc = start(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with proc:
            try:
                stream = proc.stdout if lines == "stdout" else proc.stderr
                seen = b""
                while b"WebSocket connection established\n" not in seen:
                    line = stream.readline()
                    self.assertTrue(line, seen)
                    seen += line
                proc.send_signal(signum)
                out, err = proc.communicate(timeout=60)
            finally:
                stop(proc)
        return proc.returncode, seen, out, err

    @staticmethod
    def identifier(text):
        return text.split('identifier: "')[1].split('"')[0]


class SlowClusterTest(CiTestCase):
    READY_DELAY = "600"

    def test_create_timeout_leaves_the_cluster_being_made(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        identifier = self.identifier(r.out)
        self.assertTrue(r.out.endswith(
            "WebSocket connection established\n"
            f"⏱ Cluster {identifier} was not ready after 1s\n"), r)
        self.assertEqual("", r.err)
        self.assertEqual({identifier: "init"}, self.clusters())
        self.assertFalse(os.path.exists(self.kubeconfig))
        self.assertFalse(os.path.exists(self.saved_id))

    def test_wait_with_a_timeout_on_a_cluster_still_being_made(self):
        r = self.quillctl("create", "demo", "--timeout", "1s", timeout=60)
        self.assertEqual(124, r.status, r)
        identifier = self.identifier(r.out)
        w = self.quillctl("wait", identifier, "--timeout", "1s", timeout=60)
        self.assertEqual(124, w.status, w)
        self.assertEqual(
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            f"⏱ Cluster {identifier} was not ready after 1s\n", w.out)
        self.assertEqual({identifier: "init"}, self.clusters())


class WaitTest(CiTestCase):
    READY_DELAY = "3"

    def test_wait_on_a_running_cluster_makes_it_current_at_once(self):
        identifier = self.create_unfinished()
        # Ready once the emulator says so; then wait needs no event.
        for _ in range(100):
            if self.clusters() == {identifier: "running"}:
                break
            time.sleep(0.1)
        self.assertEqual({identifier: "running"}, self.clusters())
        r = self.quillctl("wait", identifier, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertEqual(
            "Attempting to connect to WebSocket (try #1)...\n"
            "WebSocket connection established\n"
            f'✅ Kubeconfig saved to "{self.kubeconfig}"\n'
            f'📝 Saved resource_id to "{self.saved_id}", it will expire in 1 hour\n', r.out)
        self.assertCurrent(identifier)

    def test_wait_on_an_unknown_cluster_fails(self):
        r = self.quillctl("wait", "no-such-cluster", timeout=60)
        self.assertEqual(1, r.status, r)
        self.assertIn("❌ Cannot look up cluster no-such-cluster: ", r.out)
        self.assertFalse(os.path.exists(self.saved_id))


class WaitForReadyTest(CiTestCase):
    """wait attached while the cluster is still being made: the ready delay
    leaves time for the interrupted create and the check before it."""

    READY_DELAY = "8"

    def test_wait_after_an_interrupted_create_saves_the_cluster_once_ready(self):
        identifier = self.create_unfinished()
        self.assertEqual({identifier: "init"}, self.clusters())
        r = self.quillctl("wait", identifier, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertIn('Received event: WatchContent { resource_id: "' + identifier, r.out)
        self.assertTrue(r.out.endswith(
            f'✅ Kubeconfig saved to "{self.kubeconfig}"\n'
            f'📝 Saved resource_id to "{self.saved_id}", it will expire in 1 hour\n'), r)
        self.assertCurrent(identifier)
        self.assertEqual({identifier: "running"}, self.clusters())

    @posix_only("SIGINT sent to the process (Windows: a console event)")
    def test_wait_after_create_was_stopped_with_ctrl_c(self):
        status, seen, out, _ = self.interrupt_once_connected(["create", "demo"], signal.SIGINT)
        # The watcher is armed before the line: the Ctrl+C right after it
        # closes the channel cleanly.
        self.assertEqual(130, status, (seen + out).decode())
        self.assertIn("Received shutdown signal. Closing WebSocket connection...\n",
                      out.decode())
        self.assertFalse(os.path.exists(self.saved_id))
        identifier = self.identifier(seen.decode())
        r = self.quillctl("wait", identifier, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertCurrent(identifier)


# The command of run's tests under Wine: tests/windows/child_probe.cc.
CHILD_PROBE = os.environ.get("QUILLCTL_CHILD_PROBE")

# The console events of Windows that Wine 8 cannot make, as a probe showed
# (a program starting child_probe.exe and sending it each event, with and
# without a terminal as Wine's console). Wine makes a console event of a
# SIGINT (CTRL_C_EVENT) and of Ctrl+C typed at its console alone.
NO_CTRL_BREAK = ("Wine fault: Wine delivers no Ctrl+Break: GenerateConsoleCtrlEvent("
                 "CTRL_BREAK_EVENT, …) fails whatever the group (error 6 on a Wine console, "
                 "12 without one)")
SIGNAL_ON_WINDOWS = {
    signal.SIGINT: None,
    signal.SIGTERM: NO_CTRL_BREAK + ", and a SIGTERM ends a Windows program at once",
    signal.SIGHUP: ("Wine fault: no console can be closed under Wine: without a display there "
                    "is no console window, and closing the terminal of Wine's console ends the "
                    "program at once, without CTRL_CLOSE_EVENT"),
}


def probe(mode, status):
    """A command that prints what run gave it (KUBECONFIG=…, QUILLFEN_CLUSTER_ID=…,
    QUILLFEN_CLUSTER_NAME=…, once it has found the kubeconfig readable; else
    status 98) and then, as `mode` says, exits with `status` ("exit") or
    prints "ready" and waits until an interruption ends it with `status`
    ("wait"). Under Wine child_probe.exe; on Linux its twin in sh, for
    "exit" (the signal tests there use shell scripts of their own)."""
    if harness.WINDOWS:
        return [windows_path(CHILD_PROBE), mode, str(status)]
    assert mode == "exit", mode
    return ["sh", "-c", 'test -r "$KUBECONFIG" || exit 98; echo "KUBECONFIG=$KUBECONFIG"; '
                        'echo "QUILLFEN_CLUSTER_ID=$QUILLFEN_CLUSTER_ID"; '
                        'echo "QUILLFEN_CLUSTER_NAME=$QUILLFEN_CLUSTER_NAME"; '
                        f"exit {status}"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class RelativeTmpdirTest(CiTestCase):
    @posix_only("sh and a TMPDIR relative to the launching folder")
    def test_a_relative_tmpdir_still_names_the_kubeconfig_wherever_the_command_goes(self):
        # TMPDIR relative to quillctl's folder; the command reads KUBECONFIG
        # from another folder.
        env = dict(self.env, TMPDIR="tmp")
        r = self.quillctl("run", "demo", "--", "sh", "-c",
                          'cd / && test -r "$KUBECONFIG" && echo "$KUBECONFIG"',
                          env=env, cwd=self.home, timeout=60)
        self.assertEqual(0, r.status, r)
        self.assertTrue(r.out.startswith(os.path.join(self.home, "tmp") + "/"), r)
        self.assertNoClusterNorDirectoryLeft()


class RunTest(CiTestCase):
    USER_KUBECONFIG = b"apiVersion: v1\nkind: Config\n# the user's own\n"

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.dirname(self.kubeconfig))
        with open(self.kubeconfig, "wb") as f:
            f.write(self.USER_KUBECONFIG)
        os.makedirs(os.path.dirname(self.saved_id))
        with open(self.saved_id, "wb") as f:
            f.write(b"c-users-own")
        # kubectl keeps its discovery cache under the test's home.
        self.env["KUBECACHEDIR"] = os.path.join(self.home, ".kube", "cache")

    def assertNothingLeft(self):
        """No live cluster, no private directory, the user's files as they were."""
        self.assertNoClusterNorDirectoryLeft()
        with open(self.kubeconfig, "rb") as f:
            self.assertEqual(self.USER_KUBECONFIG, f.read())
        with open(self.saved_id, "rb") as f:
            self.assertEqual(b"c-users-own", f.read())

    def start_waiting(self, command, **popen_args):
        """Starts run with `command` and returns the process once the
        command has printed "ready"."""
        proc = start(["run", "demo", "--", *command], env=self.env, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, **popen_args)
        seen = []
        while not seen or seen[-1] != b"ready\n":
            seen.append(proc.stdout.readline())
            if not seen[-1]:
                stop(proc)
                self.fail(f"the command ended before it was ready: {seen}, "
                          f"{proc.stderr.read().decode()}")
        return proc

    def interrupt_command(self, command, signum):
        """Runs `command` under run, sends quillctl `signum` once the command
        is ready, and returns (status, out, err)."""
        proc = self.start_waiting(command)
        with proc:
            try:
                proc.send_signal(signum)
                # Past a grace of 5 s, and much longer on a busy machine.
                out, err = self.finish(proc)
            finally:
                stop(proc)
        return proc.returncode, out, err

    @unittest.skipUnless(KUBECTL, "kubectl is not installed (Debian: kubernetes-client)")
    @posix_only("the command is a POSIX shell script running the Linux kubectl")
    def test_runs_the_command_against_the_cluster_then_deletes_it(self):
        script = ('echo "$KUBECONFIG"; echo "$QUILLFEN_CLUSTER_ID $QUILLFEN_CLUSTER_NAME"; '
                  'stat -c %a "$KUBECONFIG" "$(dirname "$KUBECONFIG")"; '
                  'kubectl get --raw /version; exit 3')
        r = self.quillctl("run", "--ttl", "1h", "demo", "--", "sh", "-c", script, timeout=60)
        self.assertEqual(3, r.status, r)
        identifier = self.identifier(r.err)
        path, names, modes, dir_mode, version = r.out.split("\n", 4)
        self.assertEqual(f"{identifier} demo", names)
        self.assertEqual(("600", "700"), (modes, dir_mode))
        self.assertEqual("v1.29.0", json.loads(version)["gitVersion"])
        self.assertFalse(os.path.exists(os.path.dirname(path)), path)
        self.assertTrue(r.err.startswith("Creating cluster with name: demo\n"), r)
        self.assertTrue(r.err.endswith(f"🗑️ Cluster {identifier} deleted\n"), r)
        self.assertNothingLeft()

    def test_ends_with_the_commands_status_and_leaves_nothing(self):
        r = self.quillctl("run", "demo", "--", *probe("exit", 3), timeout=60)
        self.assertEqual(3, r.status, r)
        identifier = self.identifier(r.err)
        given = dict(line.split("=", 1) for line in r.out.splitlines())
        self.assertEqual((identifier, "demo"),
                         (given["QUILLFEN_CLUSTER_ID"], given["QUILLFEN_CLUSTER_NAME"]), r)
        # The private kubeconfig was in the directory meant for it.
        self.assertTrue(given["KUBECONFIG"].startswith(self.tmp + os.sep), r)
        self.assertTrue(r.err.endswith(f"🗑️ Cluster {identifier} deleted\n"), r)
        self.assertNothingLeft()

    def test_a_command_that_cannot_run_is_found_out_before_any_request(self):
        # 127 not found, 126 found but not executable, as a shell says.
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        plain = os.path.join(bin_dir, "plain-file")
        with open(plain, "w", encoding="utf-8") as f:
            f.write("echo never\n")
        os.chmod(plain, 0o644)
        env = dict(self.env, PATH=bin_dir + os.pathsep + self.env.get("PATH", ""))
        cases = [("no-such-command-here", 127, "command not found"),
                 ("plain-file", 126, "not executable: "),
                 (plain, 126, "not executable: ")]
        for command, status, said in cases:
            with self.subTest(command=command):
                if harness.WINDOWS and status == 126:
                    if not self.part_holds("POSIX only: Windows has no execute permission"):
                        continue
                before = len(self.emu.requests())
                r = self.quillctl("run", "demo", "--", command, env=env, timeout=60)
                self.assertEqual(status, r.status, r)
                self.assertEqual(f"❌ {command}: {said}", r.err.splitlines()[0][:len(said) + 4
                                                                                + len(command)])
                self.assertEqual("", r.out)
                self.assertEqual(before, len(self.emu.requests()), "a request was sent")
                self.assertNothingLeft()

    def test_a_rejected_token_is_quillctls_own_failure(self):
        r = self.quillctl("run", "demo", "--", *probe("exit", 0),
                          env=dict(self.env, QUILLCTL_SESSION_TOKEN="not-a-token"), timeout=60)
        self.assertEqual(125, r.status, r)
        self.assertEqual("", r.out)
        self.assertNotIn("POST", [e["method"] for e in self.emu.requests()])
        self.assertNothingLeft()

    def test_after_a_normal_end_one_deletion_and_with_keep_none(self):
        for keep, status in ((False, 0), (True, 0)):
            with self.subTest(keep=keep):
                before = len(self.emu.requests())
                args = ["run", "--keep", "demo"] if keep else ["run", "demo"]
                r = self.quillctl(*args, "--", *probe("exit", 0), timeout=60)
                self.assertEqual(status, r.status, r)
                identifier = self.identifier(r.err)
                deletions = [e for e in self.emu.requests()[before:] if e["method"] == "DELETE"]
                self.assertEqual([f"/provisioner//cluster/{identifier}"] * (0 if keep else 1),
                                 [e["target"] for e in deletions], r)
                self.assertIn("⏹️ Command ended with status 0\n", r.err)
                if keep:
                    self.assertTrue(r.err.endswith(
                        f"📌 Cluster {identifier} is kept (--keep)\n"), r)
                    self.assertEqual({identifier: "running"}, self.clusters())
                    self.assertEqual([], os.listdir(self.tmp))
                    d = self.quillctl("delete", "--uuid", identifier, timeout=60)
                    self.assertEqual(0, d.status, d)
                self.assertNothingLeft()

    @posix_only("/proc, descriptors and a POSIX shell script as the command")
    def test_the_command_gets_neither_the_token_nor_our_descriptors(self):
        login = self.quillctl("token-login", "-", input=self.emu.demo_token.encode() + b"\n",
                              env={k: v for k, v in self.env.items()
                                   if k != "QUILLCTL_SESSION_TOKEN"}, timeout=60)
        self.assertEqual(0, login.status, login)
        with open(os.path.join(self.home, ".tamber-guild", "auth.json"), encoding="utf-8") as f:
            session_token = json.load(f)["API_TOKEN"].encode()
        # One descriptor inherited from here: it passes on, as to any program.
        inherited = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, inherited)
        # The shell's own descriptors, listed by the shell itself: a pipeline
        # would show the pipes it is making at that moment.
        list_fds = 'fds=; for f in /proc/$$/fd/*; do fds="$fds ${f##*/}"; done; printf "%s" "$fds"'
        plain = subprocess.run(["sh", "-c", list_fds], pass_fds=(inherited,),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        for stored in (True, False):
            with self.subTest(token="stored" if stored else "QUILLCTL_SESSION_TOKEN"):
                env = dict(self.env)
                if stored:
                    del env["QUILLCTL_SESSION_TOKEN"]
                    token = session_token
                else:
                    token = env["QUILLCTL_SESSION_TOKEN"].encode()
                proc = start(["run", "demo", "--", "sh", "-c",
                              list_fds + '; echo; env | grep -c QUILLCTL_SESSION_TOKEN; '
                              "echo ready; read never"],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, pass_fds=(inherited,))
                with proc:
                    try:
                        fds = proc.stdout.readline()
                        count = proc.stdout.readline()
                        self.assertEqual(b"ready\n", proc.stdout.readline())
                        shown = {}
                        for pid in tree_of(proc.pid):
                            try:
                                with open(f"/proc/{pid}/cmdline", "rb") as f:
                                    cmdline = f.read()
                            except OSError:
                                continue
                            shown[pid] = (token in cmdline, token in environment_of(pid))
                        out, err = self.finish(proc, b"\n", timeout=60)
                    finally:
                        stop(proc)
                self.assertEqual(plain.stdout.strip(), fds.strip(), err.decode())
                self.assertIn(str(inherited).encode(), fds.split())
                self.assertEqual(b"0\n", count)
                self.assertGreaterEqual(len(shown), 2)
                # quillctl's own environment holds what the user gave it.
                shown.pop(proc.pid)
                self.assertEqual({}, {pid: seen for pid, seen in shown.items() if any(seen)})
                if stored:
                    self.assertFalse(token in environment_of(proc.pid))
                self.assertNothingLeft()

    def test_a_tmpdir_others_could_change_is_refused(self):
        cases = [("writable by all, no sticky bit", 0o777, None, "may be written by other users"),
                 ("another user's", 0o755, 65534, "belongs to another user")]
        for name, mode, owner, said in cases:
            with self.subTest(name):
                if not self.part_holds("POSIX only: Unix owners and modes"):
                    continue
                if owner is not None and os.geteuid() != 0:
                    self.skipTest("POSIX only: giving a folder to another user needs root")
                shared = os.path.join(self.home, "shared-" + str(mode))
                os.mkdir(shared)
                os.chmod(shared, mode)
                if owner is not None:
                    os.chown(shared, owner, owner)
                r = self.quillctl("run", "demo", "--", "true", env=dict(self.env, TMPDIR=shared),
                                  timeout=60)
                self.assertEqual(125, r.status, r)
                self.assertIn("❌ Cannot make a private directory for the kubeconfig: folder ", r.err)
                self.assertIn(said, r.err)
                self.assertEqual([], os.listdir(shared))
                self.assertIn(" deleted\n", r.err)
                self.assertNothingLeft()

    @unittest.skipUnless(harness.WINDOWS, "the Windows build's own look-up (QUILLCTL_WINDOWS=1); "
                                          "on Linux a program is never looked for in the "
                                          "current folder unless PATH names it")
    def test_the_current_folder_is_not_searched(self):
        # A program of the checkout's (here a copy of the probe) does not win
        # over PATH, nor run when PATH does not name it.
        work = os.path.join(self.home, "checkout")
        os.makedirs(work)
        shutil.copy(CHILD_PROBE, os.path.join(work, "planted.exe"))
        before = len(self.emu.requests())
        r = self.quillctl("run", "demo", "--", "planted", "exit", "0", cwd=work, timeout=60)
        self.assertEqual(127, r.status, r)
        self.assertIn("❌ planted: command not found\n", r.err)
        self.assertEqual(before, len(self.emu.requests()))

    def test_an_interruption_goes_on_to_the_command_then_the_cluster_is_deleted(self):
        # The signal reaches quillctl alone; the command's whole process
        # group gets it from there: the inner shell is not quillctl's child.
        inner = "sh -c 'trap \"echo inner got {0}; exit 0\" {0}; echo ready; " \
                "while :; do sleep 0.1; done'"
        cases = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
        for signum, status in cases:
            name = signum.name[3:]
            with self.subTest(signal=signum.name):
                if SIGNAL_ON_WINDOWS[signum] and not self.part_holds(SIGNAL_ON_WINDOWS[signum]):
                    continue
                if harness.WINDOWS:
                    # Passed on as Ctrl+Break to the command's process group.
                    command, said = probe("wait", 7), ["got ctrl-break"]
                else:
                    command = ["sh", "-c", f"trap 'echo got {name}; exit 7' {name}; "
                                           + inner.format(name)]
                    said = [f"inner got {name}", f"got {name}"]
                ended, out, err = self.interrupt_command(command, signum)
                self.assertEqual(status, ended, err.decode())
                self.assertIn(" deleted\n", err.decode())
                self.assertNothingLeft()
                # Under Wine the command is ended by its job after the grace.
                if self.part_holds(NO_CTRL_BREAK + ", so the command does not see it"):
                    self.assertEqual(said, out.decode().splitlines())

    @unittest.skipUnless(harness.WINDOWS, "Ctrl+C typed at the console of the Windows build "
                                          "(QUILLCTL_WINDOWS=1); a POSIX terminal sends it to "
                                          "the command, its foreground job")
    def test_ctrl_c_typed_at_the_console_deletes_the_cluster(self):
        # A terminal on standard input is Wine's console (the launcher makes
        # it Wine's controlling terminal); Ctrl+C typed there reaches
        # quillctl.exe as CTRL_C_EVENT.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        try:
            proc = self.start_waiting(probe("wait", 7), stdin=slave, start_new_session=True)
        finally:
            os.close(slave)
        with proc:
            try:
                os.write(master, b"\x03")
                out, err = proc.communicate(timeout=120)
            finally:
                stop(proc)
        self.assertEqual(130, proc.returncode, err.decode())
        self.assertIn(" deleted\n", err.decode())
        self.assertNothingLeft()

    @posix_only("a POSIX terminal as the controlling terminal")
    def test_ctrl_c_typed_at_the_terminal_reaches_the_command_that_has_it(self):
        # quillctl leads a session whose controlling terminal this is; the
        # command it runs is the terminal's foreground job, as in a shell.
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.execve(harness.QUILLCTL,
                          [harness.QUILLCTL, "run", "demo", "--", "sh", "-c",
                           "echo ready; while :; do sleep 1; done"], self.env)
            finally:
                os._exit(99)
        screen = b""
        try:
            deadline = time.monotonic() + 60
            typed = False
            while time.monotonic() < deadline:
                if not select.select([master], [], [], 0.1)[0]:
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is gone: everyone has ended
                    break
                if not chunk:
                    break
                screen += chunk
                if not typed and b"ready\r\n" in screen:
                    os.write(master, b"\x03")
                    typed = True
            self.assertTrue(typed, screen)
        finally:
            for _ in range(600):
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    break
                time.sleep(0.1)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail(f"quillctl did not end: {screen!r}")
            os.close(master)
        self.assertEqual(130, os.waitstatus_to_exitcode(status), screen)
        self.assertIn(b" deleted\r\n", screen)
        self.assertNothingLeft()

    @posix_only("nohup's ignored SIGHUP")
    def test_started_by_nohup_a_hang_up_interrupts_nothing(self):
        # Hang-ups ignored at start stay ignored, by quillctl and its command.
        proc = start(["run", "demo", "--", "sh", "-c", "echo ready; read line; echo done"],
                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE,
                     preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        with proc:
            try:
                self.assertEqual(b"ready\n", proc.stdout.readline())
                proc.send_signal(signal.SIGHUP)
                time.sleep(1)
                out, err = self.finish(proc, b"\n", timeout=60)
            finally:
                stop(proc)
        self.assertEqual(0, proc.returncode, err.decode())
        self.assertEqual(b"done\n", out)
        self.assertNotIn("SIGHUP", err.decode())
        self.assertNothingLeft()

    @posix_only("signals, and a POSIX shell script as the command")
    def test_a_command_that_ignores_the_interruption_is_killed_after_its_grace(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=signum.name):
                ended, out, err = self.interrupt_command(
                    ["sh", "-c", "trap '' INT TERM HUP; echo ready; while :; do sleep 1; done"],
                    signum)
                self.assertEqual(status, ended, err.decode())
                self.assertEqual(b"", out)
                self.assertIn(" deleted\n", err.decode())
                self.assertNothingLeft()


@posix_only("GitHub's sequence of POSIX signals on a bash step")
class CancelledJobTest(CiTestCase):
    """A CI runner ending a job, played as GitHub Actions plays it."""

    def assertGoneSoon(self, what):
        """Within 5 s: no live cluster, no command process, no private directory."""
        deadline = time.monotonic() + 5
        while True:
            left = (set(self.clusters().values()) - {"deleting"}, self.command_processes(),
                    os.listdir(self.tmp))
            if left == (set(), {}, []) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((set(), {}, []), left, what())

    def test_githubs_cancellation_of_a_bash_step(self):
        # SIGINT to the step's shell alone (bash holds it back while its
        # child runs), SIGTERM to it 7.5 s later (bash ends, run is an
        # orphan), SIGKILL 2.5 s after that to the tree found then.
        commands = {
            "ends on a signal": "echo ready > \"$1\"; while :; do sleep 0.1; done",
            "ignores every signal":
                "trap '' INT TERM HUP QUIT; echo ready > \"$1\"; while :; do sleep 0.1; done",
        }
        for name, script in commands.items():
            with self.subTest(command=name):
                ready = os.path.join(self.home, "ready")
                step = os.path.join(self.home, "step.sh")
                with open(step, "w", encoding="utf-8") as f:
                    f.write(shlex.join([harness.QUILLCTL, "run", "demo", "--", "sh", "-c",
                                        script, "sh", ready]) + "\n")
                    f.write("echo after\n")
                log = os.path.join(self.home, "step.log")
                with open(log, "wb") as out:
                    shell = subprocess.Popen(["bash", "--noprofile", "--norc", "-eo", "pipefail",
                                              step], env=self.env, stdout=out, stderr=out)

                def said():
                    with open(log, encoding="utf-8", errors="replace") as f:
                        return f.read()
                try:
                    deadline = time.monotonic() + 60
                    while not os.path.exists(ready):
                        self.assertIsNone(shell.poll(), said())
                        self.assertLess(time.monotonic(), deadline, said())
                        time.sleep(0.05)
                    os.kill(shell.pid, signal.SIGINT)
                    time.sleep(7.5)
                    os.kill(shell.pid, signal.SIGTERM)
                    time.sleep(2.5)
                    for pid in tree_of(shell.pid):
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    shell.wait(timeout=60)
                    self.assertGoneSoon(said)
                finally:
                    if shell.poll() is None:
                        shell.kill()
                        shell.wait()
                os.remove(ready)
                self.assertIn("⚠️ The parent process ended (a hang-up): passed on to the command", said())
                self.assertNotIn("after", said())


    def test_githubs_sequence_aimed_at_quillctl_itself(self):
        # With a command that ignores every signal, the deletion has gone
        # out before the SIGTERM that follows the SIGINT by 7.5 s.
        ready = os.path.join(self.home, "ready")
        proc = start(["run", "demo", "--", "sh", "-c",
                      "trap '' INT TERM HUP QUIT; : > \"$1\"; while :; do sleep 0.1; done",
                      "sh", ready], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with proc:
            try:
                deadline = time.monotonic() + 60
                while not os.path.exists(ready):
                    self.assertIsNone(proc.poll())
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                proc.send_signal(signal.SIGINT)
                time.sleep(7.5)
                deleted = [e for e in self.emu.requests() if e["method"] == "DELETE"]
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                time.sleep(2.5)
                for pid in tree_of(proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                out, err = proc.communicate(timeout=60)
            finally:
                stop(proc)
        self.assertEqual(1, len(deleted), err.decode())
        self.assertEqual(130, proc.returncode, err.decode())
        self.assertIn("⚠️ The command did not end within 5 s: killed\n", err.decode())
        self.assertGoneSoon(lambda: err.decode())


@posix_only("SIGTERM to the process and a closed pipe (Windows: console events)")
class HeldCreationTest(CiTestCase):
    # The answer to the creation comes this long after the cluster exists.
    EMULATOR_ARGS = ("--create-delay", "8")

    def test_sigterm_while_the_creation_is_in_flight_deletes_what_it_answers(self):
        started = os.path.join(self.home, "started")
        proc = start(["run", "demo", "--", "sh", "-c", ': > "$1"', "sh", started],
                     env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with proc:
            try:
                deadline = time.monotonic() + 60
                while not self.clusters():
                    self.assertLess(time.monotonic(), deadline, "no cluster was made")
                    time.sleep(0.1)
                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=60)
            finally:
                stop(proc)
        err = err.decode()
        self.assertEqual(143, proc.returncode, err)
        identifier = self.identifier(err)
        self.assertIn("⚠️ SIGTERM: the cluster is deleted once its creation is answered\n", err)
        self.assertTrue(err.endswith(f"🗑️ Cluster {identifier} deleted\n"), err)
        self.assertFalse(os.path.exists(started))
        self.assertEqual(b"", out)
        self.assertNoClusterNorDirectoryLeft()


class ClosedOutputTest(CiTestCase):
    @posix_only("SIGPIPE")
    def test_a_closed_output_only_stops_the_printing(self):
        # As `quillctl run … 2>&1 | head -1`: run's lines after the first
        # meet a closed pipe; the cluster is deleted all the same.
        proc = start(["run", "demo", "--", "sh", "-c", "sleep 0.5"], env=self.env,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with proc:
            try:
                first = proc.stdout.readline()
                proc.stdout.close()
                proc.wait(timeout=60)
            finally:
                stop(proc)
        self.assertEqual(b"Creating cluster with name: demo\n", first)
        self.assertEqual(0, proc.returncode)
        deletions = [e for e in self.emu.requests() if e["method"] == "DELETE"]
        self.assertEqual(1, len(deletions))
        self.assertNoClusterNorDirectoryLeft()


class SlowRunTest(CiTestCase):
    READY_DELAY = "600"

    def test_run_timeout_deletes_the_cluster(self):
        r = self.quillctl("run", "demo", "--timeout", "1s", "--", *probe("exit", 0), timeout=60)
        self.assertEqual(124, r.status, r)
        identifier = self.identifier(r.err)
        self.assertIn(f"⏱ Cluster {identifier} was not ready after 1s\n", r.err)
        self.assertEqual("", r.out)
        self.assertNoClusterNorDirectoryLeft()

    def test_an_interruption_while_waiting_for_ready_deletes_the_cluster(self):
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=signum.name):
                if SIGNAL_ON_WINDOWS[signum] and not self.part_holds(SIGNAL_ON_WINDOWS[signum]):
                    continue
                ended, seen, out, err = self.interrupt_once_connected(
                    ["run", "demo", "--", *probe("exit", 0)], signum, lines="stderr")
                self.assertEqual(status, ended, (seen + err).decode())
                self.assertEqual(b"", out)
                self.assertIn(" deleted\n", err.decode())
                self.assertNoClusterNorDirectoryLeft()


class FailedCreationRunTest(CiTestCase):
    EMULATOR_ARGS = ("--quota-cpu", "1")

    def test_a_failed_creation_ends_with_125_and_no_cluster(self):
        r = self.quillctl("run", "demo", "--", *probe("exit", 0), timeout=60)
        self.assertEqual(125, r.status, r)
        identifier = self.identifier(r.err)
        self.assertIn(f"❌ Cluster creation failed for resource_id: {identifier}\n", r.err)
        self.assertTrue(r.err.endswith(f"🗑️ Cluster {identifier} deleted\n"), r)
        self.assertEqual("", r.out)
        self.assertNoClusterNorDirectoryLeft()


class RenewalRunTest(CiTestCase):
    # Kubeconfigs that expire 5 min + 5 s after they were fetched: run
    # renews them about 5 s after each fetch.
    EMULATOR_ARGS = ("--kubeconfig-lifetime", "305")

    @posix_only("a POSIX shell script as the command")
    def test_the_private_kubeconfig_is_renewed_while_the_command_runs(self):
        os.makedirs(os.path.dirname(self.kubeconfig))
        with open(self.kubeconfig, "wb") as f:
            f.write(b"# the user's own\n")
        # Replaced atomically, the renewed file is a new one: the command
        # waits (up to 2 min) until the file it was given is another.
        script = ('first=$(stat -c %i "$KUBECONFIG"); n=0; '
                  'while [ "$(stat -c %i "$KUBECONFIG")" = "$first" ]; do '
                  'n=$((n + 1)); [ $n -lt 1200 ] || exit 9; sleep 0.1; done; '
                  'stat -c %a "$KUBECONFIG"; grep -c "server:" "$KUBECONFIG"')
        r = self.quillctl("run", "demo", "--", "sh", "-c", script, timeout=180)
        self.assertEqual(0, r.status, r)
        self.assertEqual("600\n1\n", r.out)
        identifier = self.identifier(r.err)
        fetches = [e for e in self.emu.requests()
                   if e["target"] == f"/provisioner//cluster/{identifier}/temp-kubeconfig"]
        self.assertGreaterEqual(len(fetches), 2, r)
        self.assertNotIn("Could not renew", r.err)
        with open(self.kubeconfig, "rb") as f:
            self.assertEqual(b"# the user's own\n", f.read())
        self.assertNoClusterNorDirectoryLeft()


class FailedDeletionRunTest(QuillTestCase):
    def test_a_deletion_that_fails_says_how_to_delete_by_hand(self):
        # Status 125 when the command succeeded; the command's own otherwise.
        # The id in the hint is quoted for a shell when it needs that.
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        tmp = os.path.join(self.home, "tmp")
        os.makedirs(tmp)
        self.env["TMPDIR"] = tmp
        cases = [("c-1", "c-1", "c-1", 0, 125), ("c-1", "c-1", "c-1", 3, 3),
                 ("c-1 $(x)", "c-1+%24%28x%29", "'c-1 $(x)'", 0, 125)]
        for identifier, in_path, hint, command_status, status in cases:
            with self.subTest(identifier=identifier, command_status=command_status):
                scenario = Emulator.scripted({
                    "POST /provisioner//cluster": {"status": 200, "json": {
                        "message": "queued", "id": 1, "identifier": identifier}},
                    f"GET /provisioner//cluster/{in_path}/temp-kubeconfig": {
                        "status": 200, "json": {"kubeconfig": "apiVersion: v1\n",
                                                "expires_at": "x"}},
                    # run says nothing of a failed deletion to its guardian,
                    # which tries again.
                    f"DELETE /provisioner//cluster/{in_path}": [
                        {"status": 500, "json": "try later"},
                        {"status": 200, "json": "deleted"}],
                }, websocket=[{"frames": [text_frame(envelope(event(identifier,
                                                                    "cluster_created")))]}])
                with Emulator(scenario=scenario) as emu:
                    r = self.quillctl("run", "demo", "--", *probe("exit", command_status),
                                      env=emu.env(self.env), timeout=60)
                    self.addCleanup(guardians.assert_none_left, self, self.home)
                    self.assertEqual([], guardians.wait_gone(self.home))
                    targets = [e["target"] for e in emu.requests()]
                self.assertEqual(status, r.status, r)
                self.assertIn(f"/provisioner//cluster/{in_path}", targets)
                self.assertIn("❌ Error deleting cluster: ", r.err)
                self.assertTrue(r.err.endswith(
                    f"💡 Delete it by hand: quillctl delete --uuid {hint}\n"), r)
                self.assertEqual([], os.listdir(tmp))


class WaitForTheEventTest(QuillTestCase):
    def test_wait_reads_an_event_sent_while_it_looked_the_cluster_up(self):
        # The event comes at once on the new connection, while wait looks the
        # cluster up ("init"): it is read after the look-up, not lost.
        cluster = {"identifier": "c-1", "name": "demo", "parent_server_fqdn": None,
                   "group_id": "g", "description": "", "cluster_ip": None, "cpu_limit": 2.0,
                   "ram_limit": 3.5, "state": "init", "disk_space": 20, "kubeconfig": None,
                   "ttl": 3000, "do_not_delete": False, "created_at": None, "updated_at": None,
                   "id": 42}
        scenario = Emulator.scripted({
            "GET /provisioner//cluster/c-1": {"status": 200, "json": cluster},
            "GET /provisioner//cluster/c-1/temp-kubeconfig":
                {"status": 200, "json": {"kubeconfig": "apiVersion: v1\n", "expires_at": "x"}},
        }, websocket=[{"frames": [text_frame(envelope(event("c-1", "cluster_created")))]}])
        self.env["QUILLCTL_SESSION_TOKEN"] = TOKEN
        with Emulator(scenario=scenario) as emu:
            r = self.quillctl("wait", "c-1", env=emu.env(self.env), timeout=60)
            targets = [e["target"] for e in emu.requests()]
        self.assertEqual(0, r.status, r)
        self.assertIn('Received event: WatchContent { resource_id: "c-1", '
                      'event: "cluster_created"', r.out)
        self.assertIn("/provisioner//cluster/c-1", targets)
        with open(os.path.join(self.home, ".quillfen", "k8"), encoding="utf-8") as f:
            self.assertEqual("c-1", f.read())


if __name__ == "__main__":
    unittest.main()
