"""gen-ssl against the emulator: the saved cluster, the parent server's
address, the wildcard record, the DNS readiness check (through the emulator's
DNS face) and the SSL request with the wait for its outcome."""

import json
import os
import queue
import signal
import subprocess
import threading
import unittest

from emulator import Emulator
from harness import QuillTestCase, start, stop

DOMAIN = "app.example.test"
PARENT_IP = "203.0.113.7"
CLUSTER_ROUTE = "GET /provisioner//cluster/c-1"
COMPUTE_UNIT_ROUTE = "GET /provisioner//compute-unit/pu-1/ip"
WILDCARD_ROUTE = "POST /provisioner//dns/ensure-wildcard"
SSL_ROUTE = "POST /provisioner//ssl"
RETRY = "🔁 Retrying in 15 seconds... Press Ctrl+C to cancel."
MATCH = "✅ Domain IP matches parent IP. Proceeding with SSL generation."


def cluster(**changes):
    record = {"identifier": "c-1", "name": "demo", "parent_server_fqdn": "pu-1",
              "group_id": "g-1", "description": "", "cluster_ip": None, "cpu_limit": 2,
              "ram_limit": 4, "state": "running", "disk_space": 20, "kubeconfig": None,
              "ttl": 3600, "do_not_delete": False, "created_at": None, "updated_at": None,
              "id": 7}
    record.update(changes)
    return {"json": {k: v for k, v in record.items() if v is not ...}}


def ssl_event(kind, domain, **extra):
    event = {"resource_id": "ssl-9", "event": kind, "domain": domain, "cluster_id": "c-1",
             "timestamp": "2030-01-01T00:00:00Z", **extra}
    envelope = {"channel_id": "quillfen_infra_user-1", "message": json.dumps(event)}
    return {"type": "text", "data": json.dumps(envelope)}


def routes(parent_ip=PARENT_IP, **overrides):
    """The routes of a run that gets as far as the SSL request."""
    table = {
        CLUSTER_ROUTE: cluster(),
        COMPUTE_UNIT_ROUTE: {"json": {"ipv4": parent_ip}},
        WILDCARD_ROUTE: {"json": {"wildcard_domain": "*." + DOMAIN, "target_ip": parent_ip,
                                  "message": "Wildcard record *.app.example.test is ready"}},
        SSL_ROUTE: {"json": {"message": "SSL requested", "identifier": "ssl-9"}},
    }
    table.update(overrides)
    return {route: answer for route, answer in table.items() if answer is not None}


class GenSslTest(QuillTestCase):

    def setUp(self):
        super().setUp()
        self.env["QUILLCTL_SESSION_TOKEN"] = "tok-1"
        self.save_cluster_id("c-1\n")

    def save_cluster_id(self, text):
        os.makedirs(os.path.join(self.home, ".quillfen"), exist_ok=True)
        with open(os.path.join(self.home, ".quillfen", "k8"), "w", encoding="utf-8") as f:
            f.write(text)

    def run_gen_ssl(self, scenario, *args, domain=DOMAIN):
        with Emulator(scenario=scenario) as emu:
            result = self.quillctl("gen-ssl", domain, *args, env=emu.env(self.env))
            return result, emu.log()

    def run_until_retry(self, emu, domain):
        """Runs gen-ssl until its first retry line, then interrupts it as
        Ctrl+C would. Returns the lines printed and the exit status."""
        with start(["gen-ssl", domain], env=emu.env(self.env), stdout=subprocess.PIPE,
                   stderr=subprocess.DEVNULL) as proc:
            lines = queue.Queue()

            def read():
                for raw in proc.stdout:
                    lines.put(raw.decode("utf-8").rstrip("\n"))
                lines.put(None)

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            out = []
            try:
                while True:
                    line = lines.get(timeout=30)
                    if line is None:
                        break
                    out.append(line)
                    if line == RETRY:
                        proc.send_signal(signal.SIGINT)
            finally:
                stop(proc)
                reader.join(timeout=5)
            return out, proc.returncode

    @staticmethod
    def dns_questions(log):
        return [(e["name"], e["type"]) for e in log if e["kind"] == "dns"]

    @staticmethod
    def requested(log):
        return [e["method"] + " " + e["target"] for e in log if e["kind"] == "http"]

    def test_match_on_first_pass_then_the_listener_reports_the_outcome(self):
        head = [
            "🔐 Generating SSL for domain: app.example.test",
            '✅ Compute unit ipv4: "203.0.113.7"',
            "🌐 Ensuring wildcard DNS record for 'app.example.test'...",
            "✅ Wildcard record *.app.example.test is ready",
            "✅ Domain 'app.example.test' resolves to 203.0.113.7",
            MATCH,
            'CreateSslResponse { message: "SSL requested", identifier: "ssl-9" }',
        ]
        for kind, status, report in (
                ("ssl_created", 0, "🔒 SSL certificate created for domain: app.example.test"),
                ("ssl_creation_failed", 1, "❌ SSL provisioning failed for domain: app.example.test")):
            with self.subTest(kind):
                scenario = Emulator.scripted(
                    routes(),
                    # Several A records: only the first counts.
                    dns={DOMAIN: {"A": [PARENT_IP, "198.51.100.1"]}},
                    # An event for another domain does not end the wait.
                    websocket=[{"frames": [ssl_event(kind, "other.example.test"),
                                           ssl_event(kind, DOMAIN, reason="CAA forbids it")]}])
                r, log = self.run_gen_ssl(scenario)
                self.assertEqual(r.status, status, r)
                lines = r.out.splitlines()
                self.assertEqual(lines[:len(head)], head, r)
                self.assertIn(report, lines, r)
                self.assertLess(
                    next(i for i, l in enumerate(lines) if "different domain: other.example.test" in l),
                    lines.index(report), r)
                self.assertEqual(r.err, "")
                bodies = {e["method"] + " " + e["target"]: e["body"] for e in log
                          if e["kind"] == "http"}
                # Each body in its own member order.
                self.assertEqual(bodies["POST /provisioner//dns/ensure-wildcard"],
                                 '{"cluster_id":"c-1","domain":"app.example.test"}')
                self.assertEqual(bodies["POST /provisioner//ssl"],
                                 '{"domain":"app.example.test","cluster_id":"c-1"}')
                self.assertEqual(self.dns_questions(log), [(DOMAIN, "A")])
                connects = [e for e in log if e["kind"] == "ws_connect"]
                self.assertEqual(connects[0]["path"], "/notification/ws/quillfen_infra_user-1")

    def test_literal_ip_domain_resolves_to_itself_without_a_query(self):
        scenario = Emulator.scripted(
            routes(), websocket=[{"frames": [ssl_event("ssl_created", PARENT_IP)]}])
        r, log = self.run_gen_ssl(scenario, domain=PARENT_IP)
        self.assertEqual(r.status, 0, r)
        self.assertIn(f"✅ Domain '{PARENT_IP}' resolves to {PARENT_IP}\n{MATCH}\n", r.out)
        self.assertEqual(self.dns_questions(log), [])

    def test_no_parent_fqdn_ends_the_run_before_any_record_or_request(self):
        # The cluster route answers the four runs in turn.
        runs = [("null", cluster(parent_server_fqdn=None), args)
                for args in ((), ("--skip-dns-check",))]
        runs += [("missing", cluster(parent_server_fqdn=...), args)
                 for args in ((), ("--skip-dns-check",))]
        scenario = Emulator.scripted({CLUSTER_ROUTE: [answer for _, answer, _ in runs]})
        with Emulator(scenario=scenario) as emu:
            for name, _, args in runs:
                with self.subTest(name, args=args):
                    before = len(emu.requests())
                    r = self.quillctl("gen-ssl", DOMAIN, *args, env=emu.env(self.env))
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(r.out, "🔐 Generating SSL for domain: app.example.test\n"
                                            "ℹ️ No parent FQDN provided.\n")
                    self.assertEqual(self.requested(emu.requests()[before:]),
                                     ["GET /iam/validate-api-token",
                                      "GET /provisioner//cluster/c-1"])

    def test_compute_unit_failure_ends_the_run_with_the_display_form(self):
        r, log = self.run_gen_ssl(Emulator.scripted(routes(**{
            COMPUTE_UNIT_ROUTE: {"status": 404, "json": "no such compute unit"},
            WILDCARD_ROUTE: None, SSL_ROUTE: None})))
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(
            "❌ Failed to resolve parent FQDN 'pu-1': error in response: status code 404 Not Found\n"), r)
        self.assertNotIn(WILDCARD_ROUTE, self.requested(log))

    def test_wildcard_failure_ends_the_run_before_any_lookup(self):
        refused = {"status": 403, "json": "domain not verified", "repeat": True}
        scenario = Emulator.scripted(
            routes(**{CLUSTER_ROUTE: dict(cluster(), repeat=True),
                      COMPUTE_UNIT_ROUTE: {"json": {"ipv4": PARENT_IP}, "repeat": True},
                      WILDCARD_ROUTE: refused, SSL_ROUTE: None}))
        with Emulator(scenario=scenario) as emu:
            for args in ((), ("--skip-dns-check",)):
                with self.subTest(args=args):
                    r = self.quillctl("gen-ssl", DOMAIN, *args, env=emu.env(self.env))
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(
                        r.err,
                        "❌ Failed to create wildcard DNS record: ResponseError(ResponseContent { "
                        'status: 403, content: "\\"domain not verified\\"", '
                        'entity: Some(DefaultResponse("domain not verified")) })\n'
                        "👉 Make sure 'app.example.test' falls under a domain you've verified in "
                        "DNS mappings.\n")
                    self.assertTrue(r.out.endswith(
                        "🌐 Ensuring wildcard DNS record for 'app.example.test'...\n"), r)
            log = emu.log()
        self.assertEqual(self.dns_questions(log), [])
        self.assertNotIn(SSL_ROUTE, self.requested(log))

    def test_ssl_request_failure_prints_the_debug_form_and_opens_no_channel(self):
        scenario = Emulator.scripted(routes(**{SSL_ROUTE: {"status": 500, "json": "oops"}}))
        r, log = self.run_gen_ssl(scenario, "--skip-dns-check")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out.splitlines()[-2:], [
            "⏭️ Skipping DNS check (--skip-dns-check set). Proceeding with SSL generation.",
            'ResponseError(ResponseContent { status: 500, content: "\\"oops\\"", '
            'entity: Some(DefaultResponse("oops")) })'])
        self.assertEqual(self.dns_questions(log), [])
        self.assertEqual([e for e in log if e["kind"] == "ws_connect"], [])

    def test_failed_passes_print_their_lines_then_wait(self):
        # One domain per case; the compute unit answers the runs in turn.
        cases = (
            ("nx.example.test", None, PARENT_IP,
             ["❌ Domain 'nx.example.test' does not resolve yet.",
              "👉 Please add an A record for 'nx.example.test' pointing to 203.0.113.7"],
             ["A", "AAAA"]),
            ("other.example.test", {"A": ["198.51.100.1"]}, PARENT_IP,
             ["✅ Domain 'other.example.test' resolves to 198.51.100.1",
              "❌ Domain IP (198.51.100.1) does not match parent IP (203.0.113.7).",
              "👉 Please update the A record for 'other.example.test' to point to 203.0.113.7"],
             ["A"]),
            ("v6only.example.test", {"AAAA": ["2001:db8::1"]}, PARENT_IP,
             ["✅ Domain 'v6only.example.test' resolves to 2001:db8::1",
              "❌ Domain IP (2001:db8::1) does not match parent IP (203.0.113.7).",
              "👉 Please update the A record for 'v6only.example.test' to point to 203.0.113.7"],
             ["A", "AAAA"]),
            # An IPv6 parent in another spelling: shown in standard form.
            ("v6parent.example.test", {"AAAA": ["2001:db8::2"]}, "2001:DB8:0::0001",
             ["✅ Domain 'v6parent.example.test' resolves to 2001:db8::2",
              "❌ Domain IP (2001:db8::2) does not match parent IP (2001:db8::1).",
              "👉 Please update the A record for 'v6parent.example.test' to point to 2001:db8::1"],
             ["A", "AAAA"]),
        )
        scenario = Emulator.scripted(
            routes(**{CLUSTER_ROUTE: dict(cluster(), repeat=True),
                      COMPUTE_UNIT_ROUTE: [{"json": {"ipv4": parent}} for _, _, parent, _, _ in cases],
                      WILDCARD_ROUTE: dict(routes()[WILDCARD_ROUTE], repeat=True),
                      SSL_ROUTE: None}),
            dns={domain: records for domain, records, _, _, _ in cases if records})
        with Emulator(scenario=scenario) as emu:
            for domain, _, _, pass_lines, types in cases:
                with self.subTest(domain):
                    out, status = self.run_until_retry(emu, domain)
                    self.assertEqual(out[-len(pass_lines) - 1:], pass_lines + [RETRY])
                    # No handler is installed yet: Ctrl+C ends the process at once.
                    self.assertEqual(status, -signal.SIGINT)
            log = emu.log()
        for domain, _, _, _, types in cases:
            self.assertEqual([t for name, t in self.dns_questions(log) if name == domain], types)
        self.assertNotIn(SSL_ROUTE, self.requested(log))

    def test_parent_ip_that_is_no_address_ends_the_run_once_the_domain_resolves(self):
        scenario = Emulator.scripted(routes(parent_ip=" 203.0.113.7", **{SSL_ROUTE: None}),
                                     dns={DOMAIN: {"A": [PARENT_IP]}})
        r, log = self.run_gen_ssl(scenario)
        self.assertEqual(r.status, 1, r)
        self.assertIn('✅ Compute unit ipv4: " 203.0.113.7"\n', r.out)
        self.assertTrue(r.out.endswith(
            "✅ Domain 'app.example.test' resolves to 203.0.113.7\n"
            "❌ Could not parse parent IP:  203.0.113.7\n"), r)
        self.assertNotIn(SSL_ROUTE, self.requested(log))

    def test_saved_cluster_id_is_trimmed_and_read_failures_are_reported(self):
        scenario = Emulator.scripted({
            "GET /provisioner//cluster/": {"status": 404, "json": "not found"}})
        with Emulator(scenario=scenario) as emu:
            # Blanks only: an empty id, sent as it is.
            self.save_cluster_id(" \t\n")
            r = self.quillctl("gen-ssl", DOMAIN, env=emu.env(self.env))
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.out.endswith(
                "❌ Failed to get cluster by ID: ResponseError(ResponseContent { status: 404, "
                'content: "\\"not found\\"", entity: Some(DefaultResponse("not found")) })\n'), r)
            self.assertIn("GET /provisioner//cluster/", self.requested(emu.requests()))

            before = len(emu.requests())
            path = os.path.join(self.home, ".quillfen", "k8")
            os.remove(path)
            r = self.quillctl("gen-ssl", DOMAIN, env=emu.env(self.env))
            self.assertEqual(r.status, 1, r)
            self.assertEqual(
                r.err, f'❌ Failed to read cluster ID from "{path}": No such file or directory\n')
            self.assertEqual(self.requested(emu.requests()[before:]),
                             ["GET /iam/validate-api-token"])

            self.env["HOME"] = ""
            r = self.quillctl("gen-ssl", DOMAIN, env=emu.env(self.env))
            self.assertEqual(r.status, 1, r)
            self.assertEqual(r.err, "❌ Could not determine home directory\n")

    def test_waits_for_the_record_then_gets_the_certificate(self):
        # The stateful service: the wildcard request makes the domain resolve
        # a moment later, so the first pass fails and the second one (after
        # the one 15-second wait of this file) matches.
        with Emulator(stateful=True, args=["--ready-delay", "0.2", "--ssl-delay", "0.2",
                                           "--dns-delay", "3"]) as emu:
            env = emu.env(self.env)
            env["QUILLCTL_SESSION_TOKEN"] = emu.demo_token
            created = self.quillctl("create", "demo", "--ttl", "1h", env=env)
            self.assertEqual(created.status, 0, created)
            r = self.quillctl("gen-ssl", "demo.example.test", env=env, timeout=60)
            log = emu.log()
        self.assertEqual(r.status, 0, r)
        lines = r.out.splitlines()
        ipv4 = lines[1].removeprefix('✅ Compute unit ipv4: "').removesuffix('"')
        self.assertEqual(lines[:12], [
            "🔐 Generating SSL for domain: demo.example.test",
            f'✅ Compute unit ipv4: "{ipv4}"',
            "🌐 Ensuring wildcard DNS record for 'demo.example.test'...",
            f"✅ Wildcard record *.demo.example.test -> {ipv4} ensured; it resolves within moments",
            "❌ Domain 'demo.example.test' does not resolve yet.",
            f"👉 Please add an A record for 'demo.example.test' pointing to {ipv4}",
            RETRY,
            f"✅ Domain 'demo.example.test' resolves to {ipv4}",
            MATCH,
            lines[9],
            "Attempting to connect to WebSocket (try #1)...",
            "WebSocket connection established",
        ], r)
        self.assertTrue(lines[9].startswith(
            'CreateSslResponse { message: "SSL certificate requested for demo.example.test", '
            'identifier: "'), r)
        self.assertIn("🔒 SSL certificate created for domain: demo.example.test", lines, r)
        # Two passes: the first asked for IPv4 and then IPv6, the second
        # found IPv4 at once. No answer is cached between passes.
        self.assertEqual([q for q in self.dns_questions(log) if q[0] == "demo.example.test"],
                         [("demo.example.test", "A"), ("demo.example.test", "AAAA"),
                          ("demo.example.test", "A")])

    def test_invalid_dns_server_setting_is_reported(self):
        with Emulator(scenario=Emulator.scripted(routes(**{SSL_ROUTE: None}))) as emu:
            env = emu.env(self.env)
            env["QUILLCTL_DNS_SERVERS"] = "dns.example:53"
            r = self.quillctl("gen-ssl", DOMAIN, env=env)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, '❌ Invalid QUILLCTL_DNS_SERVERS: invalid name server '
                                '"dns.example:53" (expected IPv4, IPv4:PORT, IPv6 or [IPv6]:PORT)\n')


if __name__ == "__main__":
    unittest.main()
