# What the benchmarks share; sourced from the repository's root, after
# `set -euo pipefail`. Sets `work` (a folder removed on exit) and `quillctl`.

# need COMMAND PACKAGE: installs PACKAGE unless COMMAND is there.
need() {
  if ! command -v "$1" >/dev/null; then
    echo "Installing $2"
    sudo_cmd=()
    if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$2"
  fi
}

if [ ! -x build/quillctl ] || [ ! -x build/quillfen-emulator ]; then scripts/build; fi
quillctl=$PWD/build/quillctl

work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the stateful emulator and exports its KEY=VALUE lines (the services'
# addresses, SSL_CERT_FILE, the demo API token) once it says "ready".
start_emulator() {
  mkfifo "$work/settings"
  build/quillfen-emulator --port 0 >"$work/settings" &
  emulator_pid=$!
  while IFS= read -r line; do
    [ "$line" = ready ] && break
    case "$line" in *=*) export "${line?}" ;; esac
  done <"$work/settings"
  # Keep draining the emulator's output so it never blocks on a full pipe.
  cat "$work/settings" >/dev/null &
}

# Prints a session token for the emulator's demo account, as token-login
# would obtain it.
session_token() {
  curl -sS --cacert "$SSL_CERT_FILE" -H 'content-type: application/json' \
    -d "{\"api_token\":\"$QUILLCTL_DEMO_API_TOKEN\",\"days_to_expire\":3}" \
    "${IAMService_URL}/create-api-session-token" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["session_token"])'
}

# add_clusters TOKEN: three clusters, so a listing has rows to decode and draw.
add_clusters() {
  for i in 1 2 3; do
    curl -sS -o /dev/null --cacert "$SSL_CERT_FILE" -H "X-API-Authorization:  $1" \
      -H 'content-type: application/json' \
      -d "{\"name\":\"bench-$i\",\"description\":\"\",\"cpu_limit\":1.0,\"ram_limit\":2.0,\"disk_size\":10,\"region_code\":\"eu\",\"ttl\":3600,\"do_not_delete\":false}" \
      "${ProvisionerService_URL}cluster"
  done
}

# cache_credential ID: under HOME, a cached credential of cluster ID valid for
# a day, so that every kube-credential run is a cache hit (no token, no
# network).
cache_credential() {
  mkdir -p -m 700 "$HOME/.quillfen/credentials"
  printf '{"expires_at":%d,"token":"%s"}\n' "$(($(date +%s) + 86400))" "$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=')" \
    >"$HOME/.quillfen/credentials/$1.json"
  chmod 600 "$HOME/.quillfen/credentials/$1.json"
  export KUBERNETES_EXEC_INFO='{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1"}'
  "$quillctl" kube-credential "$1" >/dev/null
}
