"""HTTP transport behaviour that the emulator cannot script: redirects,
proxies and tunnels, connection reuse, broken and huge bodies, header values
that would split a request, certificates for another address. Runs
`quillctl ps` against small servers of the test's own, and through them to
the emulator."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest
from urllib.parse import urlsplit

from emulator import Emulator
from harness import WINDOWS, QuillTestCase
from notify_helpers import Watched, envelope, event, text_frame

TOKEN = "tok-SECRET-123"
SESSION_ROUTE = "POST /iam/create-api-session-token"
VALIDATION = json.dumps({"sub": "user-1", "exp": 2000000000, "scopes": ["all"], "group_id": 1})


def cluster(identifier, description=""):
    return {"id": 1, "identifier": identifier, "name": "demo", "description": description,
            "cpu_limit": 2, "ram_limit": 3.5, "disk_space": 20, "state": "running",
            "created_at": "2024-01-01", "usage": [], "ssl_terminals": [], "do_not_delete": False}


class Server:
    """A threaded HTTP server answering from `routes` (path without query ->
    handler function) and recording every request it sees."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                outer.requests.append({"method": self.command, "target": self.path, "body": body,
                                       "headers": {k.lower(): v for k, v in self.headers.items()},
                                       "peer": self.client_address})
                route = outer.routes.get(self.path.split("?")[0])
                if route is None:
                    self.reply(404, "text/plain", b"no route")
                else:
                    route(self)

            def reply(self, status, content_type, body, headers=()):
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = handle_any

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.handle_error = lambda *args: None  # clients that hang up are expected
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def pump(source, sink):
    """Copies bytes one way until either side closes."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# The proxies listen on a loopback address of their own, not the emulator's:
# Wine's WinHTTP opens no CONNECT tunnel when the proxy's host name equals the
# server's (it compares the names, not the ports) and starts TLS with the
# proxy itself. Windows tunnels either way.
PROXY_HOST = "127.0.0.3"


class Relay:
    """A TCP listener on `host` that relays each connection to `target`
    (host, port). As a CONNECT proxy (`target` None) it reads the request
    head first, records it, and either refuses with `refuse` or opens the
    tunnel the head names."""

    def __init__(self, host=PROXY_HOST, target=None, refuse=None):
        self.target, self.refuse = target, refuse
        self.heads = []
        self.listener = socket.create_server((host, 0))
        self.url = f"http://{host}:{self.listener.getsockname()[1]}"
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        target = self.target
        if target is None:
            head = b""
            while b"\r\n\r\n" not in head and (data := client.recv(1)):
                head += data
            self.heads.append(head.decode("latin-1"))
            if not head.startswith(b"CONNECT "):
                # A request for the proxy to forward: this proxy only tunnels.
                client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                client.close()
                return
            if self.refuse:
                client.sendall(f"HTTP/1.1 {self.refuse} No\r\nContent-Length: 0\r\n\r\n".encode())
                client.close()
                return
            host, port = head.split()[1].decode().rsplit(":", 1)
            target = (host, int(port))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with client, socket.create_connection(target) as upstream:
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()


def json_reply(body, status=200):
    data = body.encode() if isinstance(body, str) else body
    return lambda h: h.reply(status, "application/json", data)


def redirect(location, status=302):
    return lambda h: h.reply(status, None, b"", headers=[("Location", location)])


class TransportTest(QuillTestCase):
    def ps(self, server, **extra):
        env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=server.url + "/iam",
                   ProvisionerService_URL=server.url + "/provisioner/", **extra)
        return self.quillctl("ps", env=env)

    def assert_no_token(self, result):
        self.assertNotIn(TOKEN, result.out + result.err)

    def test_redirect_within_the_origin_keeps_the_key(self):
        routes = {
            "/iam/validate-api-token": redirect("/iam/v2/validate", 307),
            "/iam/v2/validate": json_reply(VALIDATION),
            "/provisioner//get-clusters-api-land": redirect("/list?x=1", 301),
            "/list": json_reply(json.dumps([cluster("u-1")])),
        }
        with Server(routes) as s:
            r = self.ps(s)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found 1 clusters", r.out)
        for req in s.requests:
            self.assertEqual(req["headers"].get("x-api-authorization", "").strip(), TOKEN, req)

    def test_redirect_to_another_origin_drops_the_key(self):
        with Server({"/list": json_reply(json.dumps([]))}) as other:
            routes = {
                "/iam/validate-api-token": json_reply(VALIDATION),
                "/provisioner//get-clusters-api-land": redirect(other.url + "/list"),
            }
            with Server(routes) as s:
                r = self.ps(s)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found 0 clusters", r.out)
        [req] = other.requests
        self.assertNotIn("x-api-authorization", req["headers"])
        self.assertTrue(req["headers"]["user-agent"].startswith("OpenAPI-Generator/0.2.0-nightly.0/"))

    def test_redirect_loop_ends(self):
        routes = {"/iam/validate-api-token": redirect("/iam/validate-api-token")}
        with Server(routes) as s:
            r = self.ps(s)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, 'Transport(Error("too many redirects"))\n')
        self.assertEqual(len(s.requests), 11)

    def test_broken_bodies_are_transport_errors(self):
        def cut_short(h):
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", "1000")
            h.end_headers()
            h.wfile.write(b'[{"id":1,')
            h.wfile.flush()
            h.close_connection = True

        def not_http(h):
            h.wfile.write(b"HELLO THERE\r\n\r\n")
            h.close_connection = True

        cases = {
            "closed mid-body": cut_short,
            "not UTF-8": json_reply(b'["\xff\xfe"]'),
            "not HTTP": not_http,
            "endless headers": lambda h: h.reply(200, "application/json", b"[]",
                                                 headers=[("X-Filler", "x" * 200_000)]),
        }
        for name, route in cases.items():
            with self.subTest(name):
                routes = {"/iam/validate-api-token": json_reply(VALIDATION),
                          "/provisioner//get-clusters-api-land": route}
                with Server(routes) as s:
                    r = self.ps(s)
                self.assertEqual(r.status, 1, r)
                lines = r.out.splitlines()
                self.assertEqual(len(lines), 2, r)
                self.assertTrue(lines[1].startswith("Error fetching clusters: Transport(Error("), r)

    def test_creation_is_never_sent_twice(self):
        def drop(h):
            h.close_connection = True

        routes = {"/iam/validate-api-token": json_reply(VALIDATION), "/provisioner//cluster": drop}
        with Server(routes) as s:
            env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=s.url + "/iam",
                       ProvisionerService_URL=s.url + "/provisioner/")
            r = self.quillctl("create", "demo", env=env)
        self.assertIn("Empty reply from server", r.out + r.err, r)
        self.assertEqual([q["method"] for q in s.requests], ["GET", "POST"], r)

    def test_huge_listing_decodes(self):
        # About 50 MB, most of it in descriptions the table does not show.
        body = json.dumps([cluster(f"u-{i}", "x" * 2_500_000) for i in range(20)]).encode()
        routes = {"/iam/validate-api-token": json_reply(VALIDATION),
                  "/provisioner//get-clusters-api-land": json_reply(body)}
        with Server(routes) as s:
            r = self.ps(s)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found 20 clusters", r.out)
        self.assertIn("| u-19 ", r.out)

    def test_header_value_that_would_split_the_request(self):
        with Server({}) as s:
            env = dict(self.env, QUILLCTL_SESSION_TOKEN="a\r\nX-Evil: 1", IAMService_URL=s.url + "/iam")
            r = self.quillctl("ps", env=env)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(
            r.out, 'Transport(Error("builder error: invalid value for header `X-API-Authorization`"))\n')
        self.assertEqual(s.requests, [])

    def test_connection_failure_names_no_token(self):
        with Server({}) as s:
            url = s.url
        r = self.ps_to(url)
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.startswith("Transport(Error("), r)
        self.assert_no_token(r)

    def ps_to(self, url):
        env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=url + "/iam")
        return self.quillctl("ps", env=env)

    def test_proxy_from_the_environment(self):
        targets = ["http://quillfen.invalid/iam/validate-api-token"]
        if WINDOWS:
            # WinHTTP writes the request line to the proxy itself; Wine's names
            # the default port too, which means the same to a proxy.
            targets.append("http://quillfen.invalid:80/iam/validate-api-token")
        routes = {target: json_reply(VALIDATION, 401) for target in targets}
        with Server(routes) as proxy:
            env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL="http://quillfen.invalid/iam",
                       http_proxy=proxy.url)
            r = self.quillctl("ps", env=env)
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.out.startswith("ResponseError(ResponseContent { status: 401"), r)
            self.assertIn(proxy.requests[0]["target"], targets)

            env["no_proxy"] = "quillfen.invalid"
            r = self.quillctl("ps", env=env)
            self.assertTrue(r.out.startswith("Transport(Error("), r)
            self.assertEqual(len(proxy.requests), 1)


    def test_listing_reuses_the_validation_connection(self):
        routes = {"/iam/validate-api-token": json_reply(VALIDATION),
                  "/provisioner//get-clusters-api-land": json_reply("[]"),
                  "/provisioner//cluster": json_reply("{}", 500)}
        with Server(routes) as s:
            r = self.ps(s)
            env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=s.url + "/iam",
                       ProvisionerService_URL=s.url + "/provisioner/")
            self.quillctl("create", "demo", env=env)
        self.assertEqual(r.status, 0, r)
        validate, listing, validate_again, creation = s.requests
        self.assertEqual(validate["peer"], listing["peer"])
        # A creation never rides on a kept-alive connection.
        self.assertEqual(creation["method"], "POST")
        # (Windows pools per session; creations use a session that keeps no
        # connection.)
        if self.part_holds("Wine fault: WinHTTP keeps one pool of connections for the whole "
                           "process and hands a pooled connection even to a request with "
                           "keep-alive disabled"):
            self.assertNotEqual(validate_again["peer"], creation["peer"])


SESSION_ANSWER = json.dumps({"session_token": "from-redirect", "group_identifier": "g"})
REDIRECTS = (301, 302, 303, 307, 308)


class RedirectSafetyTest(QuillTestCase):
    """Every redirect status, to the same origin, another origin and from
    https down to http: what the other side saw, and what was stored."""

    def login(self, iam_url, ssl_cert_file=None):
        env = dict(self.env, IAMService_URL=iam_url)
        if ssl_cert_file:
            env["SSL_CERT_FILE"] = ssl_cert_file
        return self.quillctl("token-login", TOKEN, env=env)

    def stored(self):
        path = os.path.join(self.home, ".tamber-guild", "auth.json")
        return open(path).read() if os.path.exists(path) else None

    def forget(self):
        shutil.rmtree(os.path.join(self.home, ".tamber-guild"), ignore_errors=True)

    def test_token_login_body_stays_with_its_origin(self):
        for status in REDIRECTS:
            keeps_body = status in (307, 308)
            with self.subTest(status=status, to="same origin"):
                self.forget()
                routes = {"/iam/create-api-session-token": redirect("/iam/v2", status),
                          "/iam/v2": json_reply(SESSION_ANSWER)}
                with Server(routes) as s:
                    r = self.login(s.url + "/iam")
                self.assertEqual(r.status, 0, r)
                self.assertIn("from-redirect", self.stored())
                second = s.requests[1]
                self.assertEqual(second["method"], "POST" if keeps_body else "GET")
                self.assertEqual(TOKEN in second["body"], keeps_body)
            with self.subTest(status=status, to="another origin"):
                self.forget()
                with Server({"/v2": json_reply(SESSION_ANSWER)}) as other:
                    routes = {"/iam/create-api-session-token": redirect(other.url + "/v2", status)}
                    with Server(routes) as s:
                        r = self.login(s.url + "/iam")
                for seen in other.requests:
                    self.assertNotIn(TOKEN, json.dumps(seen))
                if keeps_body:
                    self.assertEqual(other.requests, [])
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(
                        r.out, 'Transport(Error("redirect of a request with a body to another '
                        f'origin refused: {other.url}"))\n')
                    self.assertIsNone(self.stored())
                else:
                    self.assertEqual([q["method"] for q in other.requests], ["GET"])
            with self.subTest(status=status, to="https to http"):
                self.forget()
                with Server({"/v2": json_reply(SESSION_ANSWER)}) as other:
                    routes = {SESSION_ROUTE: {"status": status, "headers": {"Location": other.url + "/v2"}}}
                    with Emulator(scenario=Emulator.scripted(routes, validate=False)) as emu:
                        r = self.login(emu.settings["IAMService_URL"], emu.settings["SSL_CERT_FILE"])
                self.assertEqual(other.requests, [])
                self.assertEqual(r.status, 1, r)
                self.assertEqual(
                    r.out, f'Transport(Error("redirect from https to http refused: {other.url}"))\n')
                self.assertIsNone(self.stored())

    def test_key_header_stays_with_its_origin(self):
        for status in REDIRECTS:
            with self.subTest(status=status, to="same origin"):
                routes = {"/iam/validate-api-token": redirect("/iam/v2", status),
                          "/iam/v2": json_reply(VALIDATION),
                          "/provisioner//get-clusters-api-land": json_reply("[]")}
                with Server(routes) as s:
                    r = self.quillctl("ps", env=dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN,
                                                     IAMService_URL=s.url + "/iam",
                                                     ProvisionerService_URL=s.url + "/provisioner/"))
                self.assertIn("Found 0 clusters", r.out, r)
                self.assertEqual(s.requests[1]["headers"]["x-api-authorization"].strip(), TOKEN)
            with self.subTest(status=status, to="another origin"):
                with Server({"/v2": json_reply(VALIDATION)}) as other:
                    with Server({"/iam/validate-api-token": redirect(other.url + "/v2", status)}) as s:
                        r = self.quillctl("ps", env=dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN,
                                                         IAMService_URL=s.url + "/iam"))
                [seen] = other.requests
                self.assertNotIn(TOKEN, json.dumps(seen))
                self.assertNotIn("x-api-authorization", seen["headers"])
            with self.subTest(status=status, to="https to http"):
                with Server({"/v2": json_reply(VALIDATION)}) as other:
                    routes = {"GET /iam/validate-api-token":
                              {"status": status, "headers": {"Location": other.url + "/v2"}}}
                    with Emulator(scenario=Emulator.scripted(routes, validate=False)) as emu:
                        r = self.quillctl("ps", env=emu.env(dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN)))
                self.assertEqual(other.requests, [])
                self.assertEqual(
                    r.out, f'Transport(Error("redirect from https to http refused: {other.url}"))\n')


class TunnelTest(QuillTestCase):
    """https through a proxy's CONNECT tunnel, and certificate checks, against
    the emulator over TLS."""

    def assert_no_token(self, result):
        self.assertNotIn(TOKEN, result.out + result.err)

    def emulator(self, reached=True):
        """The emulator; with reached=False nothing is scripted, as no request
        is to arrive."""
        if not reached:
            return Emulator(scenario=Emulator.scripted({}, validate=False))
        return Emulator(scenario=Emulator.scripted(
            {"GET /provisioner//get-clusters-api-land": [{"status": 200, "json": []}]}))

    def test_https_goes_through_a_connect_tunnel(self):
        with self.emulator() as emu, Relay() as proxy:
            env = emu.env(self.env)
            env.update(QUILLCTL_SESSION_TOKEN=TOKEN,
                       https_proxy=proxy.url.replace("http://", "http://me:p%40ss@"))
            r = self.quillctl("ps", env=env)
            requests = emu.requests()
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found 0 clusters", r.out)
        emulator_port = urlsplit(env["IAMService_URL"]).port
        # Both requests in one tunnel; the proxy sees only where it leads.
        [head] = proxy.heads
        self.assertTrue(head.startswith(f"CONNECT 127.0.0.1:{emulator_port} HTTP/1.1\r\n"), head)
        self.assertIn("Proxy-Authorization: Basic bWU6cEBzcw==\r\n", head)
        self.assertNotIn(TOKEN, head)
        self.assertEqual(len(requests), 2, requests)
        for request in requests:
            self.assertKeyHeader(request["headers"], " " + TOKEN)

    def test_create_waits_on_its_channel_through_the_proxy(self):
        frames = [text_frame(envelope(event("c-1", "cluster_created")))]
        scenario = Emulator.scripted({
            "POST /provisioner//cluster":
                {"status": 200, "json": {"message": "queued", "id": 1, "identifier": "c-1"}},
            "GET /provisioner//cluster/c-1/temp-kubeconfig":
                {"status": 200, "json": {"kubeconfig": "apiVersion: v1\n", "expires_at": "x"}},
        }, websocket=[{"frames": frames}])
        with Emulator(scenario=scenario) as emu, Relay() as proxy:
            env = dict(emu.env(self.env), QUILLCTL_SESSION_TOKEN=TOKEN, HTTPS_PROXY=proxy.url)
            r = self.quillctl("create", "demo", env=env, timeout=30)
        self.assertEqual(r.status, 0, r)
        self.assertIn("WebSocket connection established\n", r.out)
        emulator = urlsplit(env["IAMService_URL"]).netloc
        # REST calls and the notification channel all went through tunnels.
        self.assertGreaterEqual(len(proxy.heads), 2)
        for head in proxy.heads:
            self.assertTrue(head.startswith(f"CONNECT {emulator} HTTP/1.1\r\n"), head)
            self.assertNotIn(TOKEN, head)
        self.assert_no_token(r)

    def test_plain_channel_goes_through_a_connect_tunnel(self):
        # ws:// carries the token in its request line, which proxies log: it
        # goes through a tunnel as wss:// does. The REST calls (https) go
        # straight, as only http_proxy is set.
        frames = [text_frame(envelope(event("c-1", "cluster_created")))]
        rest = Emulator.scripted({
            "POST /provisioner//cluster":
                {"status": 200, "json": {"message": "queued", "id": 1, "identifier": "c-1"}},
            "GET /provisioner//cluster/c-1/temp-kubeconfig":
                {"status": 200, "json": {"kubeconfig": "apiVersion: v1\n", "expires_at": "x"},
                 "optional": WINDOWS},
        })
        # Windows refuses ws:// through a proxy: no attempt reaches the channel.
        channel = Emulator.scripted({}, websocket=[{"frames": frames, "optional": WINDOWS}],
                                    validate=False)
        with Emulator(scenario=rest) as emu, Emulator(scenario=channel, plain=True) as notify, \
                Relay() as proxy:
            notify_url = notify.settings["NotificationService_URL"]
            env = dict(emu.env(self.env), QUILLCTL_SESSION_TOKEN=TOKEN,
                       NotificationService_URL=notify_url,
                       http_proxy=proxy.url.replace("http://", "http://me:p%40ss@"))
            run = Watched(["create", "demo"], env)
            if WINDOWS:
                run.wait_for("ws:// through a proxy is not supported on Windows", stream="err")
                run.interrupt()
                run.wait(timeout=30)
                self.assertEqual(proxy.heads, [])
                self.assertNotIn(TOKEN, run.out + run.err)
                return
            try:
                status = run.wait(timeout=30)
            except subprocess.TimeoutExpired:
                run.kill()  # the channel never opened; the heads tell why
                status = None
            for head in proxy.heads:
                self.assertNotIn(TOKEN, head)
            [head] = proxy.heads
            self.assertTrue(head.startswith(f"CONNECT {urlsplit(notify_url).netloc} HTTP/1.1\r\n"),
                            head)
            self.assertIn("Proxy-Authorization: Basic bWU6cEBzcw==\r\n", head)
        self.assertEqual(status, 0, run.out + run.err)
        self.assertIn("WebSocket connection established\n", run.out)
        self.assertNotIn(TOKEN, run.out + run.err)

    def test_refused_tunnel(self):
        with self.emulator(reached=False) as emu, Relay(refuse=407) as proxy:
            env = dict(emu.env(self.env), QUILLCTL_SESSION_TOKEN=TOKEN, HTTPS_PROXY=proxy.url)
            r = self.quillctl("ps", env=env)
        self.assertEqual(r.status, 1, r)
        # Windows hands the 407 back as the answer.
        if self.part_holds("Wine fault: WinHTTP does not look at the proxy's answer to CONNECT; "
                           "it starts TLS on the connection the proxy closed, and the 407 "
                           "cannot be queried"):
            self.assertEqual(r.out, 'Transport(Error("CONNECT tunnel failed, response 407"))\n')
        else:
            self.assertTrue(r.out.startswith('Transport(Error("'), r)

    def test_proxy_that_is_not_http(self):
        env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN, https_proxy="socks5://127.0.0.1:1")
        r = self.quillctl("ps", env=env)
        self.assertEqual(r.out, 'Transport(Error("unsupported proxy scheme `socks5` '
                                '(only http:// proxies are supported)"))\n')

    def test_certificate_for_another_address(self):
        # The emulator's certificate names 127.0.0.1; reach it as 127.0.0.2.
        with self.emulator(reached=False) as emu:
            env = emu.env(self.env)
            with Relay("127.0.0.2", ("127.0.0.1", urlsplit(env["IAMService_URL"]).port)) as relay:
                env.update(QUILLCTL_SESSION_TOKEN=TOKEN, IAMService_URL=f"https://127.0.0.2:{relay.port}/iam")
                r = self.quillctl("ps", env=env)
            requests = emu.requests()
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, 'Transport(Error("SSL certificate problem: IP address mismatch"))\n')
        self.assertEqual(requests, [])


class TrustSettingsTest(QuillTestCase):
    """A trust store setting that cannot be used is named before any
    connection is made, rather than passed over."""

    def test_unusable_setting_is_named(self):
        missing = os.path.join(self.home, "missing.pem")
        a_file = os.path.join(self.home, "file.pem")
        open(a_file, "w").close()
        cases = [
            ("SSL_CERT_FILE", missing, "cannot read SSL_CERT_FILE"),
            ("SSL_CERT_FILE", self.home, "cannot read SSL_CERT_FILE"),
            ("SSL_CERT_DIR", missing, "SSL_CERT_DIR is not a directory"),
            ("SSL_CERT_DIR", a_file, "SSL_CERT_DIR is not a directory"),
        ]
        for name, value, reason in cases:
            with self.subTest(name=name, value=os.path.basename(value)):
                if name == "SSL_CERT_DIR" and not self.part_holds(
                        "POSIX only: the Windows build reads no SSL_CERT_DIR (it trusts the "
                        "Windows store, or SSL_CERT_FILE alone)"):
                    continue
                listener = socket.create_server(("127.0.0.1", 0))
                with listener:
                    port = listener.getsockname()[1]
                    env = dict(self.env, QUILLCTL_SESSION_TOKEN=TOKEN,
                               IAMService_URL=f"https://127.0.0.1:{port}/iam", **{name: value})
                    r = self.quillctl("ps", env=env)
                    listener.setblocking(False)
                    try:
                        listener.accept()[0].close()
                        self.fail(f"a connection was made:\n{r}")
                    except BlockingIOError:
                        pass
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, f'Transport(Error("SSL certificate problem: {reason}"))\n')


class InterimAnswersTest(QuillTestCase):
    """Interim (1xx) answers before the final one: a few are passed over,
    an endless stream of them is not waited through."""

    def test_interim_answers_are_bounded(self):
        if not self.part_holds("Wine fault: Wine's WinHTTP takes the first interim answer other "
                               "than 100 for the final one (Windows passes over them itself)"):
            return
        for count, expected in ((8, "Found 0 clusters\n"),
                                (9, 'Error fetching clusters: Transport(Error("too many interim '
                                    'answers: more than 8 1xx answers before the final one"))\n')):
            with self.subTest(interim=count):
                scenario = Emulator.scripted({"GET /provisioner//get-clusters-api-land":
                                              {"status": 200, "json": [], "interim": [102] * count}})
                with Emulator(scenario=scenario) as emu:
                    r = self.quillctl("ps", env=dict(emu.env(self.env), QUILLCTL_SESSION_TOKEN=TOKEN))
                self.assertEqual(r.status, 0 if count == 8 else 1, r)
                self.assertIn(expected, r.out)


if __name__ == "__main__":
    unittest.main()
