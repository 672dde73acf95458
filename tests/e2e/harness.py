"""Helpers for end-to-end tests: run the real quillctl binary and capture
its streams, exit status and files."""

import os
import subprocess
import tempfile
import unittest

QUILLCTL = os.environ.get("QUILLCTL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "quillctl")

# QUILLCTL_WINDOWS=1: the program under test is quillctl.exe (QUILLCTL_BIN,
# else build-windows/quillctl.exe), run under Wine through a launcher that
# behaves as the Linux binary does towards the tests.
WINDOWS = os.environ.get("QUILLCTL_WINDOWS") == "1"
if WINDOWS:
    os.environ["QUILLCTL_EXE"] = os.path.abspath(os.environ.get("QUILLCTL_BIN") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build-windows", "quillctl.exe"))
    QUILLCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_quillctl.py")


def wine_fault(fault):
    """Skips a test under Wine because of `fault`, a difference between Wine
    and Windows (the test holds on Windows)."""
    return unittest.skipIf(WINDOWS, "Wine fault: " + fault)


def posix_only(reason):
    """Skips a test of the Windows build that checks something POSIX alone has."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


# Proxy settings of the machine running the tests would reroute loopback tests.
PROXY_SETTINGS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"status={self.status}\n--- stdout\n{self.out}--- stderr\n{self.err}"


def clean_env(home):
    """An environment with a throw-away home and none of quillctl's settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLCTL_SESSION_TOKEN", "ProvisionerService_URL", "IAMService_URL",
                        "NotificationService_URL", "KUBECONFIG", "QUILLCTL_DNS_SERVERS")
           and k.lower() not in PROXY_SETTINGS}
    env["HOME"] = home
    return env


def run(args, env=None, input=None, timeout=60, cwd=None):
    proc = subprocess.run([QUILLCTL] + list(args), env=env, input=input, capture_output=True,
                          timeout=timeout, cwd=cwd)
    return Result(proc)


class QuillTestCase(unittest.TestCase):
    """Gives each test a temporary home directory."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.home = self._tmp.name
        self.env = clean_env(self.home)

    def tearDown(self):
        self._tmp.cleanup()

    def quillctl(self, *args, env=None, **kwargs):
        return run(args, env=env or self.env, **kwargs)
