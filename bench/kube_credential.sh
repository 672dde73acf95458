#!/usr/bin/env bash
# Times `quillctl kube-credential ID` answered from its cache (what kubectl
# runs on every call once the credential was fetched) next to
# `quillctl --version`, which does no work at all, and reports the ratio of
# their mean times. A cache hit reads one file and prints one JSON object:
# goal ratio <= 1.5. No network: the cache is written by this script. Run on
# demand; not part of CI.
#
# Usage: bench/kube_credential.sh [hyperfine options...]   (builds build/ first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/common.sh
need hyperfine hyperfine

export HOME=$work
unset QUILLCTL_SESSION_TOKEN
id=3f2a9c1e-0d4b-4c1a-9a57-1d2e3f4a5b6c
# A hit must not reach for the network: no token is there to use.
cache_credential "$id"

# The number of runs is the caller's when given (hyperfine takes it once).
runs=(--min-runs 100)
for arg in "$@"; do
  case $arg in -m | -m* | --min-runs* | -r | -r* | --runs* | -M | -M* | --max-runs*) runs=() ;; esac
done
hyperfine -N --warmup 5 "${runs[@]}" --export-json "$work/times.json" "$@" \
  -n kube-credential "$quillctl kube-credential $id" -n version "$quillctl --version"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
k, v = results["kube-credential"]["mean"], results["version"]["mean"]
print(f"mean kube-credential (cache hit) {k * 1000:.2f} ms, --version {v * 1000:.2f} ms, "
      f"ratio {k / v:.2f} (goal <= 1.5)")
PY
