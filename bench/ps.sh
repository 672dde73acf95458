#!/usr/bin/env bash
# Times `quillctl ps` against the local emulator next to curl making the same
# two HTTPS requests (token validation, cluster listing) in one process, and
# reports the ratio of their mean times and quillctl's peak resident memory.
# Goals: ratio <= 1.0, peak RSS <= 11 MB. Run on demand; not part of CI.
#
# Usage: bench/ps.sh [hyperfine options...]   (builds build/ first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
need hyperfine hyperfine
need curl curl
[ -x /usr/bin/time ] || need /usr/bin/time time

start_emulator

# A session token for the demo account, as token-login would obtain it.
token=$(session_token)
export QUILLCTL_SESSION_TOKEN=$token

# A few clusters, so the listing has rows to decode and draw.
add_clusters "$token"

"$quillctl" ps

query='offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting'
# One curl process, both requests, the connection reused (--next).
key="'X-API-Authorization:  $token'"
curl_cmd="curl -sS --cacert $SSL_CERT_FILE -H $key -o /dev/null ${IAMService_URL}/validate-api-token \
--next -sS --cacert $SSL_CERT_FILE -H $key -o /dev/null ${ProvisionerService_URL}/get-clusters-api-land?$query"

# The number of runs is the caller's when given (hyperfine takes it once).
runs=(--min-runs 50)
for arg in "$@"; do
  case $arg in -m | -m* | --min-runs* | -r | -r* | --runs* | -M | -M* | --max-runs*) runs=() ;; esac
done
hyperfine -N --warmup 5 "${runs[@]}" --export-json "$work/times.json" "$@" \
  -n quillctl "$quillctl ps" -n curl "$curl_cmd"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
q, c = results["quillctl"]["mean"], results["curl"]["mean"]
print(f"mean quillctl {q * 1000:.2f} ms, curl {c * 1000:.2f} ms, ratio {q / c:.2f} (goal <= 1.0)")
PY

rss_kb=$(/usr/bin/time -v "$quillctl" ps 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
echo "quillctl peak RSS: $((rss_kb / 1024)).$(((rss_kb % 1024) * 10 / 1024)) MB (goal <= 11 MB)"
