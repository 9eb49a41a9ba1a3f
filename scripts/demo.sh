#!/usr/bin/env bash
# The demo: a private apache WebDAV server (digest authentication) serving the sample agent's
# packages, the local Agency running scripts/demo.agency, and the controller between them.
# Ends by itself and leaves nothing running. Usage: scripts/demo.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/plain}
controller=$build/main/controller
agency=$build/tools/agency/agency
packages=$(cd "$build/tools/sample_agent/package" && pwd)
for f in "$controller" "$agency" "$packages/sample-agent.tar.gz" "$packages/sample-agent.zip"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build first (make demo)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/controller-demo.XXXXXX)
chmod 755 "$work"
apache_pid="" agency_pid="" controller_pid=""

stop_pid() {  # pid: TERM, a moment's grace, then KILL; always reaped
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$controller_pid"
  stop_pid "$agency_pid"
  stop_pid "$apache_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# --- WebDAV server --------------------------------------------------------------------------
dav=$work/dav
mkdir -p "$dav"/{run,logs,lock,htdocs/digest}
chmod 755 "$dav" "$dav/htdocs" "$dav/htdocs/digest"
[ "$(id -u)" = 0 ] && chown www-data:www-data "$dav/lock"
cp "$packages/sample-agent.tar.gz" "$packages/sample-agent.zip" "$dav/htdocs/digest/"
chmod 644 "$dav"/htdocs/digest/*
hash=$(printf 'alice:dav-digest:s3cret' | md5sum | cut -d' ' -f1)
echo "alice:dav-digest:$hash" >"$dav/digest.htdigest"
cat >"$dav/httpd.conf" <<'CONF'
ServerRoot "${DAV_ROOT}"
ServerName 127.0.0.1
Listen 127.0.0.1:${DAV_PORT}
PidFile "${DAV_ROOT}/run/httpd.pid"
DefaultRuntimeDir "${DAV_ROOT}/run"
ErrorLog "${DAV_ROOT}/logs/error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module   /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authn_core_module  /usr/lib/apache2/modules/mod_authn_core.so
LoadModule authn_file_module  /usr/lib/apache2/modules/mod_authn_file.so
LoadModule authz_core_module  /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_user_module  /usr/lib/apache2/modules/mod_authz_user.so
LoadModule auth_digest_module /usr/lib/apache2/modules/mod_auth_digest.so
LoadModule dav_module         /usr/lib/apache2/modules/mod_dav.so
LoadModule dav_fs_module      /usr/lib/apache2/modules/mod_dav_fs.so
DocumentRoot "${DAV_ROOT}/htdocs"
DavLockDB "${DAV_ROOT}/lock/davlock"
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "${DAV_ROOT}/htdocs">
  Dav On
  Require all granted
</Directory>
<Directory "${DAV_ROOT}/htdocs/digest">
  AuthType Digest
  AuthName "dav-digest"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "${DAV_ROOT}/digest.htdigest"
  Require valid-user
</Directory>
CONF

say "Starting a WebDAV server (apache2, digest authentication)"
for attempt in 1 2 3 4 5; do
  dav_port=$(free_port)
  DAV_ROOT=$dav DAV_PORT=$dav_port /usr/sbin/apache2 -f "$dav/httpd.conf" -DFOREGROUND \
    </dev/null >>"$dav/logs/console.log" 2>&1 &
  apache_pid=$!
  for _ in $(seq 100); do
    accepts "$dav_port" && break
    kill -0 "$apache_pid" 2>/dev/null || break
    sleep 0.1
  done
  accepts "$dav_port" && break
  stop_pid "$apache_pid"
  apache_pid=""
done
if [ -z "$apache_pid" ]; then
  echo "demo: apache did not start:" >&2
  cat "$dav/logs/error.log" "$dav/logs/console.log" >&2 || true
  exit 1
fi
echo "serving http://127.0.0.1:$dav_port/digest/{sample-agent.tar.gz,sample-agent.zip} (alice / s3cret)"

# --- Agency and controller ------------------------------------------------------------------
agency_port=$(free_port)
say "Starting the local Agency on 127.0.0.1:$agency_port with scripts/demo.agency"
DEMO_DAV=http://127.0.0.1:$dav_port DEMO_PACKAGES=$packages \
  "$agency" --listen "127.0.0.1:$agency_port" --script scripts/demo.agency &
agency_pid=$!

say "Starting the controller (its log lines are marked 'controller |')"
"$controller" --agency "127.0.0.1:$agency_port" --bin "$work/bin" --token demo-token \
  --name demo-host > >(sed -u 's/^/      controller | /') 2>&1 &
controller_pid=$!

agency_status=0
wait "$agency_pid" || agency_status=$?
agency_pid=""

# The controller ends by itself after ABORTED.
for _ in $(seq 150); do kill -0 "$controller_pid" 2>/dev/null || break; sleep 0.1; done
controller_status=0
if kill -0 "$controller_pid" 2>/dev/null; then
  controller_status=timeout
else
  wait "$controller_pid" || controller_status=$?
  controller_pid=""
fi
sleep 0.2  # let the last prefixed lines through

if [ "$agency_status" = 0 ] && [ "$controller_status" = 0 ]; then
  say "Demo finished: the controller ended with exit status 0"
else
  say "Demo failed: Agency script status $agency_status, controller status $controller_status"
  exit 1
fi
