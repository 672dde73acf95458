"""Runs the local service emulator (build/quillfen-emulator) for end-to-end
tests: starts it with a scenario (scripted mode) or as the stateful service,
reads the KEY=VALUE settings it prints until "ready", gives the environment a
client needs, reads the request log, and stops it.

    from emulator import Emulator, VALID_TOKEN_RESPONSE
    with Emulator(scenario=Emulator.scripted({"GET /provisioner//x": [{"json": []}]})) as emu:
        r = self.quillctl("ps", env=emu.env(self.env))
        emu.requests()   # the "http" events of the request log

A stub registry that forgets nothing: when the emulator stops, a request or
WebSocket attempt that nobody scripted, or a scripted answer, WebSocket attempt
or DNS name that was never used, fails the test (StrayTraffic). A test that
leaves answers unused on purpose marks them {"optional": true}; one that
provokes unscripted traffic on purpose passes strict=False. Either says why in
a comment.
"""

import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import weakref

EMULATOR = os.environ.get("QUILLFEN_EMULATOR_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "quillfen-emulator")

# The settings of the start-up lines that a client reads from its environment.
CLIENT_SETTINGS = ("ProvisionerService_URL", "IAMService_URL", "NotificationService_URL",
                   "QUILLCTL_DNS_SERVERS", "SSL_CERT_FILE")

VALIDATE_ROUTE = "GET /iam/validate-api-token"

# Scenario entry for VALIDATE_ROUTE: a valid token of the user "user-1".
VALID_TOKEN_RESPONSE = {
    "status": 200,
    "json": {"sub": "user-1", "exp": 2000000000, "scopes": ["all"], "group_id": 1},
}


class EmulatorError(Exception):
    pass


class StrayTraffic(AssertionError):
    """The emulator saw traffic nobody scripted, or scripted answers went unused."""


def stray_traffic(events, status):
    """What a strict test must not leave behind, one text per finding, from the
    events of a request log written until the emulator stopped."""
    found = []
    for e in events:
        if e["kind"] == "http" and e.get("unexpected"):
            found.append(f"unscripted request: {e['method']} {e['target']}")
        elif e["kind"] == "ws_connect" and e.get("unexpected"):
            # The query carries the client's token: the path alone.
            found.append(f"unscripted WebSocket attempt: {e['path']}")
        elif e["kind"] == "unused":
            if e["what"] == "http":
                found.append(f"unused scripted answer: {e['name']} [{e['index']}]")
            elif e["what"] == "websocket":
                found.append(f"unused scripted WebSocket attempt: [{e['index']}]")
            else:
                found.append(f"unused scripted DNS name: {e['name']}")
    if not any(e["kind"] == "stop" for e in events):
        found.append(f"the emulator ended (status {status}) without its report of unused answers")
    return found


def _stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Emulator:
    """One emulator process. Use as a context manager, or call start()/stop()."""

    def __init__(self, scenario=None, stateful=False, args=(), plain=False, timeout=30,
                 strict=True, readable_ca=None):
        """scenario: dict (scripted mode); stateful=True with a scenario puts the
        stateful service behind it; args: further command-line options;
        strict=False: unscripted traffic and unused answers do not fail the test;
        readable_ca: a path for the CA file that every user may read, for a
        quillctl run as another user (the emulator writes it owner-only, and
        only as a new file: one left by an earlier start is removed first)."""
        self.scenario = scenario
        self.readable_ca = readable_ca
        self.strict = strict
        self.stray = []
        self.stateful = stateful
        self.args = list(args)
        self.plain = plain
        self.timeout = timeout
        self.settings = {}
        self.proc = None
        self.status = None
        self._tmp = None
        self._finalizer = None

    @staticmethod
    def scripted(routes, websocket=None, dns=None, validate=True):
        """A scenario from routes ({"METHOD /path": [answers]} or one answer
        dict per route), WebSocket attempts and DNS names. With validate, every
        token validation is answered with VALID_TOKEN_RESPONSE unless routes
        script the validation themselves."""
        http = {route: (list(answers) if isinstance(answers, (list, tuple)) else [answers])
                for route, answers in routes.items()}
        if validate and VALIDATE_ROUTE not in http:
            http[VALIDATE_ROUTE] = [dict(VALID_TOKEN_RESPONSE, repeat=True)]
        scenario = {"http": http}
        if websocket is not None:
            scenario["websocket"] = list(websocket)
        if dns is not None:
            scenario["dns"] = dict(dns)
        return scenario

    # -- life cycle ------------------------------------------------------

    def start(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="quillfen-emu-test-")
        self.log_path = os.path.join(self._tmp.name, "requests.log")
        self.stderr_path = os.path.join(self._tmp.name, "stderr.txt")
        command = [EMULATOR, "--log", self.log_path]
        if self.scenario is not None:
            scenario_path = os.path.join(self._tmp.name, "scenario.json")
            with open(scenario_path, "w", encoding="utf-8") as f:
                json.dump(self.scenario, f)
            command += ["--scenario", scenario_path]
            if self.stateful:
                command.append("--stateful")
        if self.plain:
            command.append("--plain")
        if self.readable_ca:
            if os.path.lexists(self.readable_ca):
                os.remove(self.readable_ca)
            command += ["--ca-file", self.readable_ca]
        command += self.args
        self._stderr = open(self.stderr_path, "wb")
        try:
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._stderr,
                                         stdin=subprocess.DEVNULL)
        except OSError:
            self._stderr.close()
            self.cleanup()
            raise
        self._finalizer = weakref.finalize(self, _stop_process, self.proc)
        lines = queue.Queue()

        def read_stdout(stream):
            for raw in stream:
                lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
            lines.put(None)

        threading.Thread(target=read_stdout, args=(self.proc.stdout,), daemon=True).start()
        while True:
            try:
                line = lines.get(timeout=self.timeout)
            except queue.Empty:
                self.stop()
                raise EmulatorError(f"emulator not ready within {self.timeout} s: "
                                    f"{self.stderr_text()}")
            if line is None:
                self.stop()
                raise EmulatorError(f"emulator ended before ready (status {self.status}): "
                                    f"{self.stderr_text()}")
            if line == "ready":
                if self.readable_ca:
                    os.chmod(self.readable_ca, 0o644)
                return self
            key, sep, value = line.partition("=")
            if sep:
                self.settings[key] = value

    def stop(self):
        """Stops the emulator (SIGTERM) and returns its exit status. What a
        strict test must not leave behind is kept in self.stray."""
        if self.proc is not None and self.status is None:
            _stop_process(self.proc)
            self.status = self.proc.returncode
            self._stderr.close()
            self.proc.stdout.close()
            self.stray = stray_traffic(self.log(), self.status)
        return self.status

    def cleanup(self, check=True):
        """Stops the emulator and removes its files; with check (and strict),
        raises StrayTraffic when self.stray is not empty."""
        self.stop()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        if check and self.strict and self.stray:
            stray, self.stray = self.stray, []  # reported once
            raise StrayTraffic("stray emulator traffic:\n  " + "\n  ".join(stray))

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *exc):
        # A test that failed already is not buried under the traffic it left.
        self.cleanup(check=exc_type is None)
        return False

    # -- what tests use --------------------------------------------------

    def env(self, base=None):
        """A copy of base (default os.environ) with the client settings added."""
        env = dict(os.environ if base is None else base)
        for key in CLIENT_SETTINGS:
            if key in self.settings:
                env[key] = self.settings[key]
        return env

    @property
    def demo_token(self):
        return self.settings.get("QUILLCTL_DEMO_API_TOKEN")

    def log(self):
        """Every event of the request log so far, as dicts."""
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def requests(self):
        """The HTTP requests of the log."""
        return [e for e in self.log() if e["kind"] == "http"]

    def stderr_text(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (FileNotFoundError, AttributeError):
            return ""
