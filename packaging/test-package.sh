#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it with dpkg, checks what landed and
# the unit, runs the installed executable, then removes and purges it and checks that nothing
# is left. Needs root and dpkg; the package is never left installed.
#
#   bash packaging/test-package.sh <build dir>
#
# Exit codes: 0 passed, 1 failed, 77 skipped (with the reason on standard output).
set -euo pipefail
unset DESTDIR  # the checks below name real paths

build=$(cd "${1:?usage: test-package.sh <build dir>}" && pwd)
pkg=controller
bin=/usr/bin/controller
unit=/usr/lib/systemd/system/controller.service
conf=/etc/controller/config.yml
state=/var/lib/controller

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
installed_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root"
for tool in dpkg dpkg-deb dpkg-query cpack flock; do
  command -v "$tool" >/dev/null || skip "$tool is not available on this machine"
done

# Other build trees may run this test at the same time; dpkg takes one at a time.
exec 9>/tmp/controller-package-test.lock
flock -w 240 9 || fail "another package test holds /tmp/controller-package-test.lock"

# Never replace or purge a controller that someone installed on this machine.
case "$(installed_state)" in
  ""|not-installed) ;;
  *) skip "package $pkg is already on this machine ($(installed_state)); not touching it" ;;
esac
[ ! -e "$state" ] || skip "$state exists and purging the package would delete it"

tmp=$(mktemp -d)
cleanup() {
  if [ -n "$(installed_state)" ] && [ "$(installed_state)" != not-installed ]; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $tmp, got: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

# Dependencies come from the executable's libraries, not from a hand-kept list.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libgrpc++ libcurl libarchive; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = "$conf" ] || fail "conffiles should list only $conf"

echo "== dpkg -i"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" || fail "dpkg -i"
[ "$(installed_state)" = installed ] || fail "package state after dpkg -i: $(installed_state)"
[ -x "$bin" ] || fail "$bin is missing or not executable"
[ -f "$unit" ] || fail "$unit is missing"
[ -f "$conf" ] || fail "$conf is missing"
[ "$(stat -c %a "$conf")" = 640 ] || fail "$conf has mode $(stat -c %a "$conf"), want 640"
for f in "$bin" "$unit" "$conf"; do
  dpkg -L "$pkg" | grep -qx "$f" || fail "dpkg -L does not list $f"
done
want="ExecStart=$bin --config $conf --bin $state"
grep -qxF "$want" "$unit" || fail "$unit lacks the line: $want"
grep -qx "StateDirectory=controller" "$unit" || fail "$unit lacks StateDirectory=controller"

echo "== systemd-analyze verify"
verify_skipped=""
if ! command -v systemd-analyze >/dev/null; then
  verify_skipped="systemd-analyze is not installed (scripts/install-deps.sh installs package systemd)"
else
  # A unit that cannot be wrong tells whether verification works here at all.
  cat >"$tmp/probe.service" <<'UNIT'
[Service]
Type=oneshot
ExecStart=/bin/true
UNIT
  if ! probe=$(systemd-analyze verify --man=no "$tmp/probe.service" 2>&1); then
    verify_skipped="systemd-analyze verify cannot run here: $probe"
  else
    out=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify $unit"; }
    # Verification reports unknown or misspelt settings as warnings with exit code 0.
    if grep -F "controller.service" <<<"$out"; then fail "systemd-analyze verify warned about the unit"; fi
    echo "unit verified"
  fi
fi

echo "== installed executable"
version=$("$bin" --version) || fail "$bin --version exited with $?"
grep -qP '^Version\t: v' <<<"$version" || { echo "$version"; fail "no version banner"; }
grep -qP '^OS\t: linux$' <<<"$version" || { echo "$version"; fail "no OS line"; }
[ ! -e "$state" ] || fail "--version created $state"

echo "== reinstall keeps an edited configuration"
echo "name: edited-by-operator" >>"$conf"
DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$deb" >/dev/null || fail "second dpkg -i"
grep -qx "name: edited-by-operator" "$conf" || fail "reinstalling replaced the edited $conf"

echo "== dpkg -r"
# A package folder with an installed agent package, as the running service leaves it.
mkdir -p "$state/0123abcd"
touch "$state/0123abcd/agent.tar.gz"
dpkg -r "$pkg" || fail "dpkg -r"
[ "$(installed_state)" = config-files ] || fail "package state after dpkg -r: $(installed_state)"
for f in "$bin" "$unit"; do [ ! -e "$f" ] || fail "$f left after dpkg -r"; done
[ -f "$conf" ] || fail "dpkg -r removed the configuration $conf"
[ -d "$state" ] || fail "dpkg -r removed the package folder $state"

echo "== dpkg --purge"
dpkg --purge "$pkg" || fail "dpkg --purge"
case "$(installed_state)" in ""|not-installed) ;; *) fail "package state after purge: $(installed_state)" ;; esac
for f in "$conf" /etc/controller "$state"; do [ ! -e "$f" ] || fail "$f left after purge"; done

echo "== cmake --install into another prefix"
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" --component controller >/dev/null || fail "cmake --install"
want="ExecStart=$prefix/bin/controller --config $prefix/etc/controller/config.yml --bin $state"
grep -qxF "$want" "$prefix/lib/systemd/system/controller.service" ||
  fail "the unit installed under $prefix lacks the line: $want"
[ -x "$prefix/bin/controller" ] || fail "$prefix/bin/controller is missing"
echo "agency: 10.0.0.5:9191" >"$prefix/etc/controller/config.yml"
cmake --install "$build" --prefix "$prefix" --component controller >/dev/null || fail "cmake --install again"
[ "$(cat "$prefix/etc/controller/config.yml")" = "agency: 10.0.0.5:9191" ] ||
  fail "installing again replaced the existing configuration"

if [ -n "$verify_skipped" ]; then
  skip "everything else passed, but the unit was not verified: $verify_skipped"
fi
echo "PASSED"
