"""The local service emulator itself, driven by real clients: HTTPS with the
emulator's CA, a WebSocket client that shows every frame, and DNS queries over
UDP and TCP encoded by hand (standard library only)."""

import base64
import calendar
import concurrent.futures
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse


def tls_context(cafile):
    return ssl.create_default_context(cafile=cafile)


def http_request(base_url, method, path, cafile=None, body=None, headers=None, timeout=10):
    """One request on a fresh connection; returns (status, headers dict, body bytes)."""
    url = urllib.parse.urlsplit(base_url)
    if url.scheme == "https":
        conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=timeout,
                                           context=tls_context(cafile))
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10
OP_NAMES = {OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close", OP_PING: "ping",
            OP_PONG: "pong"}


class HandshakeRefused(Exception):
    def __init__(self, status):
        super().__init__(f"handshake refused with {status}")
        self.status = status


class WebSocket:
    """A minimal client: no automatic pong or close reply, so tests see every
    frame the server sends."""

    def __init__(self, origin, path, cafile=None, timeout=10):
        url = urllib.parse.urlsplit(origin)
        sock = socket.create_connection((url.hostname, url.port), timeout=timeout)
        if url.scheme == "wss":
            sock = tls_context(cafile).wrap_socket(sock, server_hostname=url.hostname)
        self.sock = sock
        self.buffer = b""
        key = base64.b64encode(os.urandom(16)).decode()
        host = url.netloc
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: 13\r\n\r\n")
        sock.sendall(request.encode())
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        status = int(head.split(" ", 2)[1])
        if status != 101:
            sock.close()
            raise HandshakeRefused(status)
        expected = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        if expected not in head:
            raise AssertionError("bad Sec-WebSocket-Accept: " + head)

    def _read_until(self, mark):
        while mark not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(mark)
        return head + mark

    def _read(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def recv(self):
        """The next frame as (type name, payload bytes); None when the
        connection ended."""
        try:
            b0, b1 = self._read(2)
        except ConnectionError:
            return None
        length = b1 & 0x7f
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        mask = self._read(4) if b1 & 0x80 else None
        payload = self._read(length)
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return OP_NAMES.get(b0 & 0x0f, str(b0 & 0x0f)), payload

    def send(self, kind, payload=b""):
        opcode = {v: k for k, v in OP_NAMES.items()}[kind]
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        masked = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def close_frame(self, code=None, reason=""):
        payload = b"" if code is None else struct.pack("!H", code) + reason.encode()
        self.send("close", payload)

    def close(self):
        if isinstance(self.sock, ssl.SSLSocket):
            try:  # end TLS properly, as a real client does
                self.sock.settimeout(1)
                self.sock.unwrap()
            except (OSError, ValueError):
                pass
        self.sock.close()


TYPES = {"A": 1, "CNAME": 5, "MX": 15, "AAAA": 28, "ANY": 255}
RCODES = {0: "NOERROR", 1: "FORMERR", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}


def dns_query_bytes(name, qtype, ident=0x1234):
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".") if label)
    return (struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + b"\0" +
            struct.pack("!HH", TYPES[qtype], 1))


def _skip_name(data, at):
    while True:
        length = data[at]
        if length & 0xc0 == 0xc0:
            return at + 2
        at += 1
        if length == 0:
            return at
        at += length


def _read_name(data, at):
    labels = []
    while True:
        length = data[at]
        if length & 0xc0 == 0xc0:
            pointer = struct.unpack("!H", data[at:at + 2])[0] & 0x3fff
            labels.append(_read_name(data, pointer))
            break
        if length == 0:
            break
        labels.append(data[at + 1:at + 1 + length].decode())
        at += 1 + length
    return ".".join(labels)


def parse_dns_answer(data):
    """(rcode name, truncated, [(type name, value)]) of a response."""
    ident, flags, qd, an, _, _ = struct.unpack("!HHHHHH", data[:12])
    at = 12
    for _ in range(qd):
        at = _skip_name(data, at) + 4
    answers = []
    names = {v: k for k, v in TYPES.items()}
    for _ in range(an):
        at = _skip_name(data, at)
        rtype, _, _, length = struct.unpack("!HHIH", data[at:at + 10])
        at += 10
        rdata = data[at:at + length]
        if rtype == 1:
            value = socket.inet_ntop(socket.AF_INET, rdata)
        elif rtype == 28:
            value = socket.inet_ntop(socket.AF_INET6, rdata)
        elif rtype == 5:
            value = _read_name(data, at)
        else:
            value = rdata
        answers.append((names.get(rtype, rtype), value))
        at += length
    return RCODES.get(flags & 0x0f, flags & 0x0f), bool(flags & 0x0200), answers


def dns_udp(server, name, qtype, timeout=5):
    host, port = server.rsplit(":", 1)
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                       socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(dns_query_bytes(name, qtype), (host.strip("[]"), int(port)))
        return parse_dns_answer(s.recv(65536))


def dns_tcp(server, name, qtype, timeout=5):
    host, port = server.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as s:
        query = dns_query_bytes(name, qtype)
        s.sendall(struct.pack("!H", len(query)) + query)
        length = struct.unpack("!H", _recv_exact(s, 2))[0]
        return parse_dns_answer(_recv_exact(s, length))


def _recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data

from emulator import EMULATOR, Emulator, StrayTraffic


# -- tests -----------------------------------------------------------------

SCENARIO = {
    "http": {
        "GET /provisioner//get-clusters-api-land": [
            {"status": 200, "content_type": "application/json", "body": "[]"},
            {"status": 404},
            {"status": 500, "json": "oops", "delay_ms": 300},
            {"drop": True},
        ],
        "POST /provisioner//cluster": [
            {"status": 302, "headers": {"Location": "/elsewhere"}, "body": "moved"},
        ],
        "GET /health": [{"status": 200, "body": "ok", "content_type": "text/plain", "repeat": True}],
        "GET /bytes": [{"body_base64": "/wBh", "content_type": "text/plain"}],
    },
    "websocket": [
        {"reject": 403},
        {"frames": [{"type": "text", "data": "first", "delay_ms": 50},
                    {"type": "binary", "data": "bin"},
                    {"type": "binary", "data_base64": "/wA="},
                    {"type": "ping", "data": "p1"},
                    {"type": "pong"},
                    {"type": "text", "json": {"a": 1}}],
         "then": "close"},
        {"frames": [{"type": "close"}]},
        {"frames": [{"type": "text", "data": "held"}]},
    ],
    "dns": {
        "app.example.test": {"A": ["127.0.0.1", "127.0.0.2"], "AAAA": ["::1"]},
        "v6.example.test": {"AAAA": ["2001:db8::5"]},
        "*.wild.example.test": {"A": ["192.0.2.7"]},
        "alias.example.test": {"CNAME": "app.example.test"},
        "big.example.test": {"A": [f"10.0.{i // 250}.{i % 250}" for i in range(60)]},
    },
}


class EmulatorTestCase(unittest.TestCase):
    scenario = SCENARIO
    stateful = False
    args = ()

    def setUp(self):
        # Not strict: one scenario serves every test of these classes, and each
        # test uses only its own part of it (some provoke unscripted requests).
        self.emu = Emulator(scenario=self.scenario, stateful=self.stateful, args=self.args,
                            strict=False)
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.s = self.emu.settings

    def get(self, base, method, path, **kwargs):
        return http_request(self.s[base], method, path, cafile=self.s.get("SSL_CERT_FILE"),
                            **kwargs)


class StartupTest(unittest.TestCase):
    def test_prints_every_setting_then_ready_and_stops_cleanly(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            emu = Emulator(scenario={})
            emu.start()
            try:
                s = emu.settings
                self.assertRegex(s["ProvisionerService_URL"], r"^https://127\.0\.0\.1:\d+/provisioner/$")
                port = s["ProvisionerService_URL"].split(":")[2].split("/")[0]
                self.assertEqual(s["IAMService_URL"], f"https://127.0.0.1:{port}/iam")
                self.assertEqual(s["NotificationService_URL"], f"wss://127.0.0.1:{port}")
                self.assertRegex(s["QUILLCTL_DNS_SERVERS"], r"^127\.0\.0\.1:\d+$")
                self.assertTrue(s["QUILLCTL_DEMO_API_TOKEN"])
                ca = s["SSL_CERT_FILE"]
                with open(ca) as f:
                    self.assertIn("BEGIN CERTIFICATE", f.read())
                emu.proc.send_signal(stop)
                self.assertEqual(emu.stop(), 0, emu.stderr_text())
                self.assertFalse(os.path.exists(ca), "temporary CA file left behind")
            finally:
                emu.cleanup()

    def test_log_and_ca_file_are_new_owner_only_files_never_an_existing_one_or_a_link(self):
        with tempfile.TemporaryDirectory() as d:
            victim = os.path.join(d, "victim")
            with open(victim, "w", encoding="utf-8") as f:
                f.write("precious\n")
            planted = os.path.join(d, "planted")
            with open(planted, "w", encoding="utf-8"):
                pass
            os.chmod(planted, 0o666)  # as another user leaves it in a shared folder
            link = os.path.join(d, "link")
            os.symlink(victim, link)
            dangling = os.path.join(d, "dangling")
            os.symlink(os.path.join(d, "nowhere"), dangling)
            for option, what in (("--log", "the log"), ("--ca-file", "the CA file")):
                for path in (planted, link, dangling):
                    with self.subTest(option=option, path=os.path.basename(path)):
                        r = subprocess.run([EMULATOR, option, path], capture_output=True,
                                           text=True, stdin=subprocess.DEVNULL, timeout=30)
                        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                        self.assertEqual(r.stderr, f"quillfen-emulator: cannot create {what} "
                                         f"{path}: it exists already (the emulator writes a new "
                                         "file of its own, never an existing file or a link: "
                                         "remove it or name another)\n")
            with open(victim, encoding="utf-8") as f:
                self.assertEqual(f.read(), "precious\n")
            self.assertEqual(os.path.getsize(planted), 0)
            self.assertFalse(os.path.lexists(os.path.join(d, "nowhere")))

            ca_file = os.path.join(d, "ca.pem")
            emu = Emulator(scenario={}, args=["--ca-file", ca_file])
            emu.start()
            try:
                for path in (emu.log_path, ca_file):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
                with open(ca_file, encoding="utf-8") as f:
                    self.assertIn("BEGIN CERTIFICATE", f.read())
            finally:
                emu.cleanup()

    def test_help_and_bad_command_lines(self):
        r = subprocess.run([EMULATOR, "--help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        for option in ("--scenario", "--stateful", "--log", "--port", "--dns-port", "--plain",
                       "--listen", "--ca-file", "--max-body", "--ready-delay", "--dns-delay",
                       "--ssl-delay", "--delete-delay", "--quota-cpu", "--demo-token",
                       "--dns-record", "--account", "--kubeconfig-lifetime",
                       "--kube-client-certificates", "--cluster"):
            self.assertIn(option, r.stdout)
        with tempfile.NamedTemporaryFile("w", suffix=".json") as bad, \
                tempfile.NamedTemporaryFile("w", suffix=".json") as header, \
                tempfile.NamedTemporaryFile("w", suffix=".json") as optional:
            bad.write('{"http": {"GET /x": [{"status": 200, "bdy": "typo"}]}}')
            bad.flush()
            header.write('{"http": {"GET /x": [{"headers": {"X": "a\\r\\nInjected: 1"}}]}}')
            header.flush()
            optional.write('{"websocket": [{"reject": 403, "optional": "yes"}]}')
            optional.flush()
            cases = [
                (["--port", "70000"], "invalid value '70000' for '--port'"),
                (["--nope"], "unknown option '--nope'"),
                (["--scenario", bad.name], 'http["GET /x"][0]: unknown key "bdy"'),
                (["--scenario", "/nonexistent/s.json"], "cannot read scenario file"),
                (["--scenario", header.name], "a header value must not hold CR, LF or NUL"),
                (["--scenario", optional.name], "websocket[0].optional: must be true or false"),
                (["--plain", "--kube-client-certificates"],
                 "--kube-client-certificates needs TLS: it cannot go with --plain"),
                (["--cluster", "pr-1"], "must be NAME:AGE[:protected]"),
                (["--cluster", "pr-1:soon"], "AGE must be a number"),
                (["--cluster", "pr-1:60:kept"], "must be NAME:AGE[:protected]"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = subprocess.run([EMULATOR] + args, capture_output=True, text=True,
                                       timeout=20)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.stdout, "")

    def test_plain_mode_serves_http_and_ws(self):
        scenario = {"http": {"GET /iam/x": [{"json": {"ok": True}}, {"json": "absolute"}]},
                    "websocket": [{"frames": [
            {"data": "hi"}], "then": "close"}]}
        with Emulator(scenario=scenario, plain=True) as emu:
            s = emu.settings
            self.assertTrue(s["ProvisionerService_URL"].startswith("http://127.0.0.1:"))
            self.assertTrue(s["NotificationService_URL"].startswith("ws://127.0.0.1:"))
            self.assertNotIn("SSL_CERT_FILE", s)
            status, headers, body = http_request(s["IAMService_URL"], "GET", "/iam/x")
            self.assertEqual((status, body), (200, b'{"ok":true}'))
            # The absolute form (sent by some clients inside a proxy's tunnel)
            # names the same route.
            status, _, body = http_request(s["IAMService_URL"], "GET", s["IAMService_URL"] + "/x?q=1")
            self.assertEqual((status, body), (200, b'"absolute"'))
            ws = WebSocket(s["NotificationService_URL"], "/notification/ws/quillfen_infra_u")
            self.assertEqual(ws.recv(), ("text", b"hi"))
            ws.close()


class RestTest(EmulatorTestCase):
    def test_answers_are_replayed_in_order_and_logged(self):
        path = "/provisioner//get-clusters-api-land?offset=0&limit=20&state_filter=running%2Cinit"
        key = {"X-API-Authorization": " tok-1"}
        status, headers, body = self.get("ProvisionerService_URL", "GET", path, headers=key)
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", b"[]"))
        status, headers, body = self.get("ProvisionerService_URL", "GET", path)
        self.assertEqual((status, body), (404, b""))
        self.assertNotIn("content-type", headers)
        started = time.monotonic()
        status, headers, body = self.get("ProvisionerService_URL", "GET", path)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual((status, headers["content-type"], body), (500, "application/json", b'"oops"'))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.get("ProvisionerService_URL", "GET", path)
        status, headers, body = self.get("ProvisionerService_URL", "GET", path)
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body), "unscripted request: GET " + path)
        status, headers, body = self.get("ProvisionerService_URL", "POST", "/provisioner//cluster",
                                         body=b'{"name":"x"}',
                                         headers={"content-type": "application/json"})
        self.assertEqual((status, headers["location"], body), (302, "/elsewhere", b"moved"))
        for _ in range(3):  # a repeated answer never runs out
            self.assertEqual(self.get("IAMService_URL", "GET", "/health")[2], b"ok")
        self.assertEqual(self.get("IAMService_URL", "GET", "/bytes")[2], b"\xff\x00a")

        log = self.emu.requests()
        self.assertEqual([e["status"] for e in log],
                         [200, 404, 500, None, 500, 302, 200, 200, 200, 200])
        self.assertEqual([e["unexpected"] for e in log[:6]], [False] * 4 + [True, False])
        first = log[0]
        self.assertEqual((first["method"], first["target"]), ("GET", path))
        self.assertEqual(first["headers"]["x-api-authorization"], " tok-1")
        self.assertNotIn("x-api-authorization", log[1]["headers"])
        self.assertEqual(log[5]["body"], '{"name":"x"}')
        self.assertEqual(log[5]["headers"]["content-type"], "application/json")
        self.assertIsInstance(first["t"], float)

    def test_tls_is_trusted_only_through_the_emulator_ca(self):
        url = self.s["IAMService_URL"]
        port = int(url.split(":")[2].split("/")[0])
        with self.assertRaises(ssl.SSLCertVerificationError):
            http_request(url, "GET", "/health", cafile=certifi_free_default())
        # A client that reads SSL_CERT_FILE (OpenSSL's default paths) trusts it,
        # for every name the certificate covers.
        probe = ("import http.client, ssl, sys\n"
                 "c = http.client.HTTPSConnection(sys.argv[1], int(sys.argv[2]),"
                 " context=ssl.create_default_context())\n"
                 "c.request('GET', '/health'); print(c.getresponse().read().decode())\n")
        hosts = ["127.0.0.1", "localhost"]
        for host in hosts:
            with self.subTest(host=host):
                env = dict(os.environ, SSL_CERT_FILE=self.s["SSL_CERT_FILE"])
                r = subprocess.run([sys.executable, "-c", probe, host, str(port)], env=env,
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual(r.stdout.strip(), "ok", r.stderr)
        r = subprocess.run(["curl", "-sS", "--cacert", self.s["SSL_CERT_FILE"],
                            f"https://127.0.0.1:{port}/health"], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(r.stdout, "ok", r.stderr)

    def test_fifty_parallel_clients(self):
        def one(i):
            return self.get("IAMService_URL", "GET", "/health", headers={"x-n": str(i)})[2]

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            bodies = list(pool.map(one, range(50)))
        self.assertEqual(bodies, [b"ok"] * 50)
        self.assertEqual(sorted(int(e["headers"]["x-n"]) for e in self.emu.requests()),
                         list(range(50)))


class RobustnessTest(EmulatorTestCase):
    args = ("--max-body", "1000")

    def raw(self, data, read=True):
        """Sends raw bytes over TLS; returns the answer's status line."""
        url = urllib.parse.urlsplit(self.s["IAMService_URL"])
        ctx = tls_context(self.s["SSL_CERT_FILE"])
        with socket.create_connection((url.hostname, url.port), timeout=10) as tcp:
            with ctx.wrap_socket(tcp, server_hostname=url.hostname) as conn:
                conn.sendall(data)
                if not read:
                    return None
                answer = b""
                while b"\r\n" not in answer:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                return answer.split(b"\r\n")[0].decode()

    def test_bad_requests_are_refused_and_the_server_lives_on(self):
        cases = [
            (b"GARBAGE\x00\x01\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            (b"GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"),
            (b"\xff\xfe\xfd" * 100, "HTTP/1.1 400 Bad Request"),
            (b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
             "HTTP/1.1 413 Payload Too Large"),
            (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"800\r\n" + b"a" * 0x800 + b"\r\n0\r\n\r\n", "HTTP/1.1 413 Payload Too Large"),
            (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
             "HTTP/1.1 400 Bad Request"),
            (b"GET /health HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large"),
        ]
        for data, status in cases:
            with self.subTest(data=data[:40]):
                self.assertEqual(self.raw(data), status)
        # Half a request, then gone; a plain TCP client that never speaks TLS.
        self.raw(b"GET /health HTTP/1.1\r\nHost", read=False)
        url = urllib.parse.urlsplit(self.s["IAMService_URL"])
        with socket.create_connection((url.hostname, url.port), timeout=10) as tcp:
            tcp.sendall(b"GET / HTTP/1.1\r\n\r\n")
        # Expect: 100-continue is honoured; keep-alive carries two requests.
        self.assertEqual(self.raw(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                  b"Expect: 100-continue\r\n\r\n"), "HTTP/1.1 100 Continue")
        self.assertEqual(self.get("IAMService_URL", "GET", "/health")[2], b"ok")
        errors = [e for e in self.emu.log() if e["kind"] == "http_error"]
        self.assertEqual([e["status"] for e in errors], [400, 400, 400, 413, 413, 400, 431])
        self.assertIsNone(self.emu.proc.poll())

    def test_garbage_on_the_websocket_and_dns(self):
        dns = self.s["QUILLCTL_DNS_SERVERS"]
        host, port = dns.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for junk in (b"", b"\x00", os.urandom(11), os.urandom(600), b"\x12\x34\x01\x00\x00\x01"
                         b"\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01"):
                s.sendto(junk, (host, int(port)))
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"\x00\x05abc")
        self.assertEqual(dns_tcp(dns, "app.example.test", "A")[0], "NOERROR")
        self.assertEqual(dns_udp(dns, "app.example.test", "A")[0], "NOERROR")
        self.assertIsNone(self.emu.proc.poll())


class WebSocketTest(EmulatorTestCase):
    def connect(self, path="/notification/ws/quillfen_infra_user-1?token=t0k"):
        return WebSocket(self.s["NotificationService_URL"], path, cafile=self.s["SSL_CERT_FILE"])

    def frames(self, ws):
        got = []
        while True:
            frame = ws.recv()
            if frame is None:
                return got
            got.append(frame)
            if frame[0] == "close":
                ws.close_frame(1000)

    def test_attempts_follow_the_scenario_and_everything_is_logged(self):
        with self.assertRaises(HandshakeRefused) as refused:
            self.connect()
        self.assertEqual(refused.exception.status, 403)

        ws = self.connect()
        ws.send("text", "from client")
        ws.send("ping", "cp")
        frames = self.frames(ws)
        frames.remove(("pong", b"cp"))  # the answer to our ping, whenever it came
        self.assertEqual(frames, [
            ("text", b"first"), ("binary", b"bin"), ("binary", b"\xff\x00"), ("ping", b"p1"),
            ("pong", b""),
            ("text", b'{"a":1}'), ("close", b"\x03\xe8")])
        ws.close()

        ws = self.connect()  # a close frame without code or reason
        self.assertEqual(ws.recv(), ("close", b""))
        ws.close_frame()
        self.assertIsNone(ws.recv())
        ws.close()

        for _ in range(2):  # the last entry repeats; "hold" keeps it open
            ws = self.connect()
            self.assertEqual(ws.recv(), ("text", b"held"))
            ws.sock.settimeout(0.3)
            with self.assertRaises(TimeoutError):
                ws.recv()
            ws.sock.settimeout(5)
            ws.close_frame(4001, "done")
            self.assertEqual(ws.recv(), ("close", b"\x0f\xa1"))  # code echoed
            ws.close()

        time.sleep(0.2)
        log = [e for e in self.emu.log() if e["kind"].startswith("ws")]
        connects = [e for e in log if e["kind"] == "ws_connect"]
        self.assertEqual([c["accepted"] for c in connects], [False, True, True, True, True])
        self.assertEqual(connects[0]["path"], "/notification/ws/quillfen_infra_user-1")
        self.assertEqual(connects[0]["query"], "token=t0k")
        received = [(e["type"], e.get("data"), e.get("code"), e.get("reason"))
                    for e in log if e["kind"] == "ws_frame"]
        self.assertEqual(received, [
            ("text", "from client", None, None), ("ping", "cp", None, None),
            ("close", None, 1000, ""), ("close", None, None, None),
            ("close", None, 4001, "done"), ("close", None, 4001, "done")])
        sent = [(e["type"], e.get("data"), e.get("code")) for e in log if e["kind"] == "ws_send"]
        self.assertEqual(sent[:7], [("text", "first", None), ("binary", "bin", None),
                                    ("binary", "\ufffd\x00", None), ("ping", "p1", None),
                                    ("pong", "", None), ("text", '{"a":1}', None),
                                    ("close", None, 1000)])
        self.assertEqual(sent[7], ("close", None, None))

    def test_unscripted_connection_is_refused_as_unexpected(self):
        # Not strict: the unscripted attempt is what this test provokes.
        with Emulator(scenario={"http": {}}, strict=False) as emu:
            with self.assertRaises(HandshakeRefused) as refused:
                WebSocket(emu.settings["NotificationService_URL"], "/x",
                          cafile=emu.settings["SSL_CERT_FILE"])
            self.assertEqual(refused.exception.status, 500)
            [connect] = [e for e in emu.log() if e["kind"] == "ws_connect"]
            self.assertEqual((connect["accepted"], connect["unexpected"]), (False, True))


class DnsTest(EmulatorTestCase):
    def test_udp_and_tcp_answers(self):
        server = self.s["QUILLCTL_DNS_SERVERS"]
        cases = [
            ("app.example.test", "A", ("NOERROR", [("A", "127.0.0.1"), ("A", "127.0.0.2")])),
            ("APP.Example.Test.", "AAAA", ("NOERROR", [("AAAA", "::1")])),
            ("v6.example.test", "A", ("NOERROR", [])),
            ("x.y.wild.example.test", "A", ("NOERROR", [("A", "192.0.2.7")])),
            ("wild.example.test", "A", ("NXDOMAIN", [])),
            ("alias.example.test", "A", ("NOERROR", [("CNAME", "app.example.test"),
                                                     ("A", "127.0.0.1"), ("A", "127.0.0.2")])),
            ("nope.example.test", "AAAA", ("NXDOMAIN", [])),
            ("app.example.test", "MX", ("NOERROR", [])),
        ]
        for name, qtype, (rcode, answers) in cases:
            for query in (dns_udp, dns_tcp):
                with self.subTest(name=name, qtype=qtype, transport=query.__name__):
                    got_rcode, truncated, got = query(server, name, qtype)
                    self.assertEqual((got_rcode, truncated, got), (rcode, False, answers))
        # Too big for a classic UDP answer: truncated there, whole over TCP.
        self.assertEqual(dns_udp(server, "big.example.test", "A")[:2], ("NOERROR", True))
        self.assertEqual(len(dns_tcp(server, "big.example.test", "A")[2]), 60)
        log = [e for e in self.emu.log() if e["kind"] == "dns"]
        self.assertEqual(log[0], dict(log[0], name="app.example.test", type="A", transport="udp",
                                      rcode="NOERROR"))
        self.assertEqual((log[1]["transport"], log[3]["name"], log[3]["type"]),
                         ("tcp", "APP.Example.Test", "AAAA"))



class StatefulTest(unittest.TestCase):
    """The default mode: a believable service."""

    def setUp(self):
        self.emu = Emulator(stateful=True, args=["--ready-delay", "0.2", "--dns-delay", "0.2",
                                                 "--ssl-delay", "0.6", "--delete-delay", "0.2",
                                                 "--quota-cpu", "6", "--account", "other=tok-o"])
        self.emu.start()
        self.addCleanup(self.emu.cleanup)
        self.s = self.emu.settings
        self.key = {"X-API-Authorization": " " + self.emu.demo_token}

    def call(self, method, path, body=None, key=True, service="ProvisionerService_URL"):
        headers = dict(self.key) if key else {}
        if body is not None:
            body = json.dumps(body).encode()
            headers["content-type"] = "application/json"
        status, headers, raw = http_request(self.s[service], method, path,
                                            cafile=self.s["SSL_CERT_FILE"], body=body,
                                            headers=headers)
        self.assertEqual(headers.get("content-type"), "application/json")
        return status, json.loads(raw)

    def iam(self, method, path, body=None, key=True):
        return self.call(method, "/iam" + path, body, key, "IAMService_URL")

    def channel(self, token=None, sub="demo"):
        return WebSocket(self.s["NotificationService_URL"],
                         f"/notification/ws/quillfen_infra_{sub}?token="
                         f"{token or self.emu.demo_token}", cafile=self.s["SSL_CERT_FILE"])

    def next_event(self, ws):
        kind, payload = ws.recv()
        self.assertEqual(kind, "text")
        envelope = json.loads(payload)
        self.assertEqual(envelope["channel_id"], "quillfen_infra_demo")
        return json.loads(envelope["message"])

    def create(self, name, **fields):
        body = dict(name=name, description="d", cpu_limit=2.0, ram_limit=3.5, disk_size=20,
                    region_code="ap_south_1", ttl=3000, do_not_delete=False)
        body.update(fields)
        return self.call("POST", "/provisioner//cluster", body)

    def test_tokens(self):
        status, claims = self.iam("GET", "/validate-api-token")
        self.assertEqual((status, claims["sub"], claims["scopes"], claims["group_id"]),
                         (200, "demo", ["all"], 1))
        self.assertEqual(self.iam("GET", "/validate-api-token", key=False),
                         (401, {"error": "unauthorized", "message": "Invalid or expired token"}))
        status, made = self.iam("POST", "/create-api-session-token",
                                {"api_token": self.emu.demo_token, "days_to_expire": 3}, key=False)
        self.assertEqual((status, made["group_identifier"]), (200, "grp-demo"))
        self.key = {"X-API-Authorization": " " + made["session_token"]}
        status, claims = self.iam("GET", "/validate-api-token")
        self.assertEqual((status, claims["sub"]), (200, "demo"))
        self.assertAlmostEqual(claims["exp"], time.time() + 3 * 86400, delta=60)
        cases = [
            ({"api_token": "wrong"}, 401, "unauthorized"),
            ({"api_token": made["session_token"]}, 401, "unauthorized"),
            ({"days_to_expire": 3}, 422, "unprocessable_entity"),
            ({"api_token": self.emu.demo_token, "days_to_expire": 0}, 400, "bad_request"),
            ([], 400, "bad_request"),
        ]
        for body, status, error in cases:
            with self.subTest(body=body):
                got_status, got = self.iam("POST", "/create-api-session-token", body, key=False)
                self.assertEqual((got_status, got["error"]), (status, error))
                self.assertNotIn(self.emu.demo_token, json.dumps(got))

    def test_cluster_life_cycle_with_events(self):
        status, created = self.create("demo")
        self.assertEqual((status, created["message"]), (200, "Cluster creation started"))
        ident = created["identifier"]
        listing = "/provisioner//get-clusters-api-land?offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting"
        status, clusters = self.call("GET", listing)
        self.assertEqual([(c["identifier"], c["state"], c["usage"], c["ssl_terminals"])
                          for c in clusters], [(ident, "init", [], [])])
        # Connected after the event was due: it waits for the channel.
        time.sleep(0.4)
        ws = self.channel()
        event = self.next_event(ws)
        self.assertEqual((event["resource_id"], event["event"]), (ident, "cluster_created"))

        status, cluster = self.call("GET", "/provisioner//cluster-by-name/demo")
        self.assertEqual((status, cluster["identifier"], cluster["state"]), (200, ident, "running"))
        self.assertEqual(cluster, self.call("GET", f"/provisioner//cluster/{ident}")[1])
        status, unit = self.call("GET", f"/provisioner//compute-unit/{cluster['parent_server_fqdn']}/ip",
                                 key=False)
        self.assertEqual((status, unit["ipv4"]), (200, cluster["cluster_ip"]))
        status, kube = self.call("GET", f"/provisioner//cluster/{ident}/temp-kubeconfig")
        self.assertEqual(status, 200)
        self.assertIn(ident, kube["kubeconfig"])
        expires = calendar.timegm(time.strptime(kube["expires_at"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertAlmostEqual(expires, time.time() + 3600, delta=60)

        # Beyond the quota (6 CPUs, 2 in use): accepted, then reported failed.
        status, big = self.create("big", cpu_limit=8.0)
        self.assertEqual(status, 200)
        event = self.next_event(ws)
        self.assertEqual((event["resource_id"], event["event"]),
                         (big["identifier"], "cluster_creation_failed"))
        self.assertIn("quota", event["reason"])
        self.assertEqual(self.call("GET", "/provisioner//cluster-by-name/big")[0], 404)

        status, answer = self.call("DELETE", f"/provisioner//cluster/{ident}", key=False)
        self.assertEqual((status, answer), (200, f"Cluster {ident} is being deleted"))
        self.assertEqual(self.call("GET", listing)[1][0]["state"], "deleting")
        time.sleep(0.4)
        self.assertEqual(self.call("GET", listing)[1], [])
        self.assertEqual(self.call("GET", f"/provisioner//cluster/{ident}"),
                         (404, "Cluster not found"))
        ws.close()

    def test_requests_that_are_refused(self):
        cases = [
            ("GET", "/provisioner//get-clusters-api-land", None, False, 401),
            ("GET", "/provisioner//get-clusters-api-land?limit=x", None, True, 400),
            ("POST", "/provisioner//cluster", {"name": "x"}, True, 422),
            ("POST", "/provisioner//cluster", "not an object", True, 400),
            ("GET", "/provisioner//cluster/nope", None, True, 404),
            ("GET", "/provisioner//cluster-by-name/nope", None, True, 404),
            ("DELETE", "/provisioner//cluster/nope", None, False, 404),
            ("GET", "/provisioner//compute-unit/nope/ip", None, False, 404),
            ("PUT", "/provisioner//ssl", None, True, 405),
            ("GET", "/provisioner//nothing-here", None, True, 404),
        ]
        for method, path, body, key, status in cases:
            with self.subTest(method=method, path=path):
                got_status, got = self.call(method, path, body, key)
                self.assertEqual(got_status, status)
                self.assertIsInstance(got, str)
        status, created = self.create("x", cpu_limit=0)
        self.assertEqual((status, created), (400, "cpu_limit, ram_limit and disk_size must be positive"))
        # Accounts see only their own clusters.
        ident = self.create("mine")[1]["identifier"]
        self.key = {"X-API-Authorization": " tok-o"}
        self.assertEqual(self.call("GET", f"/provisioner//cluster/{ident}"),
                         (404, "Cluster not found"))
        self.assertEqual(self.call("GET", "/provisioner//get-clusters-api-land"), (200, []))
        # A channel opens only with a token of its own account.
        for sub, token, status in [("demo", "wrong", 401), ("demo", "tok-o", 403),
                                   ("someone", None, 404)]:
            with self.subTest(sub=sub), self.assertRaises(HandshakeRefused) as refused:
                self.channel(token, sub)
            self.assertEqual(refused.exception.status, status)

    def test_unknown_paths_other_methods_and_missing_keys_answer_alike(self):
        # Checked in this order for every route: the path (404), the method
        # (405, with the methods the path takes), the key (401); each in the
        # error form of its API.
        def answer(method, path, key):
            headers = {"X-API-Authorization": key} if key else {}
            status, headers, raw = http_request(self.s["IAMService_URL"], method, path,
                                                cafile=self.s["SSL_CERT_FILE"], headers=headers)
            self.assertEqual(headers.get("content-type"), "application/json")
            return status, json.loads(raw), headers.get("allow")

        refused = ("Missing or invalid API token", None)
        cases = [
            # Every route that needs the key, without it and with a wrong one.
            *[(method, path, key, 401) + refused
              for method, path in [("POST", "/provisioner//cluster"),
                                   ("GET", "/provisioner//cluster/x"),
                                   ("GET", "/provisioner//cluster/x/temp-kubeconfig"),
                                   ("GET", "/provisioner//cluster-by-name/x"),
                                   ("GET", "/provisioner//get-clusters-api-land"),
                                   ("POST", "/provisioner//dns/ensure-wildcard"),
                                   ("POST", "/provisioner//ssl")]
              for key in (None, " wrong")],
            ("GET", "/iam/validate-api-token", " wrong", 401,
             {"error": "unauthorized", "message": "Invalid or expired token"}, None),
            # Known paths, other methods: refused before the key is looked at.
            ("GET", "/provisioner//cluster", None, 405, "Method not allowed", "POST"),
            ("PUT", "/provisioner//cluster/x", None, 405, "Method not allowed", "GET, DELETE"),
            ("POST", "/provisioner//compute-unit/n/ip", None, 405, "Method not allowed", "GET"),
            ("POST", "/iam/validate-api-token", None, 405,
             {"error": "method_not_allowed", "message": "Method not allowed"}, "GET"),
            ("GET", "/iam/create-api-session-token", None, 405,
             {"error": "method_not_allowed", "message": "Method not allowed"}, "POST"),
            # Unknown paths, with a valid key too.
            ("GET", "/provisioner//cluster/x/y", "demo", 404, "Not found", None),
            ("GET", "/provisioner//clusters", "demo", 404, "Not found", None),
            ("GET", "/iam/validate-api-token/x", "demo", 404,
             {"error": "not_found", "message": "No such endpoint"}, None),
            ("GET", "/elsewhere", "demo", 404, "Not found", None),
        ]
        for method, path, key, status, body, allow in cases:
            with self.subTest(method=method, path=path, key=key):
                if key == "demo":
                    key = " " + self.emu.demo_token
                self.assertEqual(answer(method, path, key), (status, body, allow))

    def test_wildcard_record_dns_and_ssl(self):
        ws = self.channel()
        ident = self.create("web")[1]["identifier"]
        self.assertEqual(self.next_event(ws)["event"], "cluster_created")
        ip = self.call("GET", f"/provisioner//cluster/{ident}")[1]["cluster_ip"]
        dns = self.s["QUILLCTL_DNS_SERVERS"]
        status, record = self.call("POST", "/provisioner//dns/ensure-wildcard",
                                   {"cluster_id": ident, "domain": "App.Example.Test"})
        self.assertEqual((status, record["wildcard_domain"], record["target_ip"]),
                         (200, "*.app.example.test", ip))
        self.assertEqual(dns_udp(dns, "app.example.test", "A")[0], "NXDOMAIN")  # not yet
        time.sleep(0.4)
        for name in ("app.example.test", "www.app.example.test"):
            self.assertEqual(dns_udp(dns, name, "A"), ("NOERROR", False, [("A", ip)]))
        # Issued when the domain points at the cluster's server; refused when not.
        for domain, kind in [("app.example.test", "ssl_created"),
                             ("elsewhere.example.test", "ssl_creation_failed")]:
            with self.subTest(domain=domain):
                status, answer = self.call("POST", "/provisioner//ssl",
                                           {"domain": domain, "cluster_id": ident})
                self.assertEqual(status, 200)
                event = self.next_event(ws)
                self.assertEqual((event["event"], event["domain"], event["cluster_id"],
                                  event["resource_id"]), (kind, domain, ident, answer["identifier"]))
        self.assertEqual(self.call("POST", "/provisioner//dns/ensure-wildcard",
                                   {"cluster_id": ident, "domain": "192.0.2.1"})[0], 400)
        [listed] = self.call("GET", "/provisioner//get-clusters-api-land")[1]
        self.assertEqual([t["domain"] for t in listed["ssl_terminals"]], ["app.example.test"])
        ws.close()

    def kubeconfig(self, ident):
        """The server, CA file (written from the CA data) and bearer token of
        the cluster's temporary kubeconfig."""
        status, kube = self.call("GET", f"/provisioner//cluster/{ident}/temp-kubeconfig")
        self.assertEqual(status, 200, kube)
        text = kube["kubeconfig"]
        field = lambda name: [line.split(": ", 1)[1] for line in text.splitlines()
                              if line.strip().startswith(name + ":")][0]
        ca = os.path.join(self.tmp, ident + ".pem")
        with open(ca, "wb") as f:
            f.write(base64.b64decode(field("certificate-authority-data")))
        return json.loads(field("server")), ca, json.loads(field("token"))

    def test_kubernetes_api_of_each_cluster(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        ws = self.channel()
        ident = self.create("kube")[1]["identifier"]
        self.assertEqual(self.next_event(ws)["event"], "cluster_created")
        self.key = {"X-API-Authorization": " tok-o"}
        other = self.create("other")[1]["identifier"]
        time.sleep(0.4)
        other_server, _, other_token = self.kubeconfig(other)
        self.key = {"X-API-Authorization": " " + self.emu.demo_token}
        server, ca, token = self.kubeconfig(ident)
        origin = self.s["IAMService_URL"].removesuffix("/iam")
        self.assertEqual(server, f"{origin}/k8s/{ident}")
        self.assertEqual(other_server, f"{origin}/k8s/{other}")
        # The server is trusted through the kubeconfig's own CA data: the
        # emulator's CA.
        with open(ca, "rb") as mine, open(self.s["SSL_CERT_FILE"], "rb") as emulators:
            self.assertEqual(mine.read(), emulators.read())
        self.assertNotEqual(token, other_token)
        self.assertEqual(self.kubeconfig(ident)[2], token)  # the same on every fetch

        def kube(method, path, authorization, base=server):
            headers = {"Authorization": authorization} if authorization else {}
            status, headers, raw = http_request(base, method, urllib.parse.urlsplit(base).path + path,
                                                cafile=ca, headers=headers)
            self.assertEqual(headers.get("content-type"), "application/json")
            return status, json.loads(raw), headers.get("allow")

        bearer = "Bearer " + token
        status, version, _ = kube("GET", "/version", bearer)
        self.assertEqual((status, version["major"], version["minor"], version["gitVersion"]),
                         (200, "1", "29", "v1.29.0"))
        status, versions, _ = kube("GET", "/api", "bearer  " + token)
        self.assertEqual((status, versions), (200, {
            "kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                            "serverAddress": origin.split("//")[1]}]}))
        self.assertEqual(kube("GET", "/apis", bearer)[:2],
                         (200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": []}))
        # kubectl before 1.34 sends `get --raw` paths from the root, without
        # the server's path: the token names the cluster there.
        self.assertEqual(kube("GET", "/version", bearer, base=origin)[:2], (200, version))

        def status_of(code, reason):
            messages = {401: "Unauthorized", 404: "the server could not find the requested resource",
                        405: "the server does not allow this method on the requested resource"}
            return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                    "message": messages[code], "reason": reason, "code": code}

        unauthorized = (401, status_of(401, "Unauthorized"), None)
        not_found = (404, status_of(404, "NotFound"), None)
        cases = [
            ("GET", "/version", None, server, unauthorized),
            ("GET", "/version", "Bearer wrong", server, unauthorized),
            ("GET", "/version", "Bearer " + other_token, server, unauthorized),
            ("GET", "/version", "Basic " + base64.b64encode(token.encode()).decode(), server,
             unauthorized),
            ("GET", "/version", "Bearer wrong", origin, unauthorized),
            ("GET", "/api/v1", bearer, server, not_found),
            ("GET", "/version", bearer, f"{origin}/k8s/{ident}0", not_found),
            ("POST", "/version", bearer, server, (405, status_of(405, "MethodNotAllowed"), "GET")),
        ]
        for method, path, authorization, base, answer in cases:
            with self.subTest(method=method, path=path, authorization=authorization, base=base):
                self.assertEqual(kube(method, path, authorization, base), answer)

        # Deleted: the cluster's server is gone, whatever the token.
        self.assertEqual(self.call("DELETE", f"/provisioner//cluster/{ident}", key=False)[0], 200)
        for base in (server, origin):
            with self.subTest(deleted=base):
                self.assertEqual(kube("GET", "/version", bearer, base), not_found)
        self.assertEqual(kube("GET", "/version", "Bearer " + other_token, other_server)[0], 200)

        # The log shows the requests, never the tokens.
        kube_requests = [e for e in self.emu.requests() if "/version" in e["target"]]
        self.assertIn("Bearer [redacted]",
                      [e["headers"].get("authorization") for e in kube_requests])
        with open(self.emu.log_path, encoding="utf-8") as f:
            log = f.read()
        for secret in (token, other_token):
            self.assertNotIn(secret, log)
        ws.close()

    def test_clusters_expire_after_their_ttl(self):
        short = self.create("short", ttl=1)[1]["identifier"]
        kept = self.create("kept", ttl=1, do_not_delete=True)[1]["identifier"]
        time.sleep(1.5)
        listed = self.call("GET", "/provisioner//get-clusters-api-land")[1]
        self.assertEqual([c["identifier"] for c in listed], [kept])
        self.assertNotEqual(short, kept)


class StrayTrafficTest(unittest.TestCase):
    """The harness fails a test that leaves scripted answers unused or makes
    requests nobody scripted."""

    SCENARIO = {
        "http": {
            "GET /a": [{"body": "1"}, {"body": "2"}],
            "GET /again": [{"body": "r", "repeat": True}, {"body": "after a repeat"}],
            "GET /maybe": [{"body": "m", "optional": True}],
            "GET /never": [{"body": "n"}],
        },
        "websocket": [{"reject": 403}, {"reject": 404}, {"reject": 409, "optional": True}],
        "dns": {"used.example.test": {"A": ["192.0.2.1"]},
                "*.wild.example.test": {"A": ["192.0.2.2"]},
                "unused.example.test": {"A": ["192.0.2.3"]}},
    }

    def ws_attempt(self, emu, path):
        with self.assertRaises(HandshakeRefused):
            WebSocket(emu.settings["NotificationService_URL"], path,
                      cafile=emu.settings["SSL_CERT_FILE"])

    def test_unused_answers_and_unscripted_requests_fail_the_test(self):
        with self.assertRaises(StrayTraffic) as caught:
            with Emulator(scenario=self.SCENARIO) as emu:
                get = lambda path: http_request(emu.settings["IAMService_URL"], "GET", path,
                                                cafile=emu.settings["SSL_CERT_FILE"])
                get("/a")
                get("/again")
                get("/again")  # a repeating answer counts as used once it answered
                self.assertEqual(get("/unscripted?x=1")[0], 500)
                self.ws_attempt(emu, "/notification/ws/quillfen_infra_u?token=t0k")
                dns = emu.settings["QUILLCTL_DNS_SERVERS"]
                self.assertEqual(dns_udp(dns, "used.example.test", "A")[0], "NOERROR")
                self.assertEqual(dns_udp(dns, "x.wild.example.test", "A")[0], "NOERROR")
        self.assertEqual(sorted(str(caught.exception).splitlines()[1:]), sorted([
            "  unscripted request: GET /unscripted?x=1",
            "  unused scripted answer: GET /a [1]",
            "  unused scripted answer: GET /again [1]",
            "  unused scripted answer: GET /never [0]",
            "  unused scripted WebSocket attempt: [1]",
            "  unused scripted DNS name: unused.example.test",
        ]))

    def test_unscripted_websocket_attempt_is_named_without_its_token(self):
        with self.assertRaises(StrayTraffic) as caught:
            with Emulator(scenario={}) as emu:
                self.ws_attempt(emu, "/notification/ws/quillfen_infra_u?token=s3cr3t")
        self.assertIn("unscripted WebSocket attempt: /notification/ws/quillfen_infra_u",
                      str(caught.exception))
        self.assertNotIn("s3cr3t", str(caught.exception))

    def test_what_does_not_fail(self):
        # Everything used; or leftovers with strict=False; or a test that
        # failed already, which keeps its own failure.
        with Emulator(scenario={"http": {"GET /a": [{"body": "1", "repeat": True}]}}) as emu:
            http_request(emu.settings["IAMService_URL"], "GET", "/a",
                         cafile=emu.settings["SSL_CERT_FILE"])
        with Emulator(scenario=self.SCENARIO, strict=False):
            pass
        with self.assertRaises(KeyError):
            with Emulator(scenario=self.SCENARIO):
                raise KeyError("the test's own failure")
        with Emulator(stateful=True) as emu:
            http_request(emu.settings["IAMService_URL"], "GET", "/nothing-here",
                         cafile=emu.settings["SSL_CERT_FILE"])


def certifi_free_default():
    """A CA file that does not hold the emulator's CA: the system bundle, or an
    empty file where there is none."""
    paths = ssl.get_default_verify_paths()
    if paths.cafile and os.path.exists(paths.cafile):
        return paths.cafile
    empty = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
    empty.close()
    return empty.name


if __name__ == "__main__":
    unittest.main()
