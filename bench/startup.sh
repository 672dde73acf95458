#!/usr/bin/env bash
# Start-up cost, paired in one run: the CPU time (user + system, from wait4)
# of `quillctl --version` and of a `quillctl kube-credential ID` cache hit
# (what kubectl runs on every call) against `/bin/true`, and of `quillctl ps`
# against curl making the same two HTTPS requests in one process (against
# the local emulator), with quillctl's peak resident memory in ps. The
# programs take turns, round after round, so a load that comes and goes
# weighs on each alike; medians, with wall times beside them.
# Goals: --version and the cache hit <= 2.0 x /bin/true, ps <= 1.0 x curl,
# ps's peak RSS <= 11 MB. Run on demand; not part of CI.
#
# Usage: bench/startup.sh [ROUNDS]   (default 200; builds build/ first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-200}
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/startup.sh [ROUNDS]" >&2
  exit 2
fi
. bench/common.sh
need curl curl
[ -x /usr/bin/time ] || need /usr/bin/time time

# A credential cache valid for a day, so every kube-credential run is a hit.
export HOME=$work/home
unset QUILLCTL_SESSION_TOKEN
id=3f2a9c1e-0d4b-4c1a-9a57-1d2e3f4a5b6c
cache_credential "$id"

start_emulator

token=$(session_token)
add_clusters "$token"
QUILLCTL_SESSION_TOKEN=$token "$quillctl" ps >/dev/null

QUILLCTL=$quillctl CLUSTER_ID=$id TOKEN=$token python3 - "$rounds" <<'PY'
import os, statistics, subprocess, sys, time

rounds = int(sys.argv[1])
env = dict(os.environ)
token = env.pop("TOKEN")
quillctl, cluster = env.pop("QUILLCTL"), env.pop("CLUSTER_ID")
ps_env = dict(env, QUILLCTL_SESSION_TOKEN=token)
key = "X-API-Authorization:  " + token
query = "offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting"
ca = env["SSL_CERT_FILE"]
curl = ["/usr/bin/curl", "-sS", "--cacert", ca, "-H", key, "-o", "/dev/null",
        env["IAMService_URL"] + "/validate-api-token", "--next", "-sS", "--cacert", ca, "-H", key,
        "-o", "/dev/null", env["ProvisionerService_URL"] + "/get-clusters-api-land?" + query]
programs = {
    "/bin/true": (["/bin/true"], env),
    "--version": ([quillctl, "--version"], env),
    "kube-credential (cache hit)": ([quillctl, "kube-credential", cluster], env),
    "curl": (curl, env),
    "ps": ([quillctl, "ps"], ps_env),
}
cpu = {name: [] for name in programs}
wall = {name: [] for name in programs}
devnull = os.open(os.devnull, os.O_WRONLY)
for _ in range(rounds + 3):  # the first three rounds warm the caches
    for name, (argv, program_env) in programs.items():
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, program_env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{name} failed with status {os.waitstatus_to_exitcode(status)}")
        cpu[name].append((usage.ru_utime + usage.ru_stime) * 1000)
        wall[name].append(elapsed * 1000)
for series in (cpu, wall):
    for name in series:
        del series[name][:3]

def median(series, name):
    return statistics.median(series[name])

print(f"{rounds} rounds; median CPU time (user + system), wall time beside it")
for name in programs:
    print(f"  {name:28} {median(cpu, name):7.3f} ms CPU  {median(wall, name):7.3f} ms wall")
failed = False
for name, reference, goal in (("--version", "/bin/true", 2.0),
                              ("kube-credential (cache hit)", "/bin/true", 2.0),
                              ("ps", "curl", 1.0)):
    ratio = median(cpu, name) / median(cpu, reference)
    ok = ratio <= goal
    failed |= not ok
    print(f"{name} / {reference}: {ratio:.2f} x CPU, "
          f"{median(wall, name) / median(wall, reference):.2f} x wall "
          f"(goal <= {goal} x CPU){'' if ok else '  MISSED'}")
# Peak RSS through /usr/bin/time: a child spawned from Python starts out
# counting the interpreter's pages.
peak_rss_kb = 0
for _ in range(5):
    with open(os.devnull, "w") as sink:
        measured = subprocess.run(["/usr/bin/time", "-f", "%M", quillctl, "ps"], env=ps_env,
                                  stdout=sink, stderr=subprocess.PIPE, text=True, check=True)
    peak_rss_kb = max(peak_rss_kb, int(measured.stderr.strip().splitlines()[-1]))
rss_mb = peak_rss_kb / 1024
failed |= rss_mb > 11
print(f"ps peak RSS: {rss_mb:.1f} MB (goal <= 11 MB){'' if rss_mb <= 11 else '  MISSED'}")
print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
sys.exit(1 if failed else 0)
PY
