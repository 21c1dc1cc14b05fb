#!/usr/bin/env bash
# scripts/install-packages: what building and running need holds no test tool,
# the test rig adds them all; and against stand-ins of dpkg-query, apt-get and
# systemctl, the pulseaudio daemon's user units are masked before it is
# installed beside PipeWire's pulse service, and only then.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
script=$root/scripts/install-packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

run_set=$("$script" --list) || fail "--list failed"
test_set=$("$script" --list --tests) || fail "--list --tests failed"
has() { grep -qxF "$2" <<<"$1"; }

# What only tests, benchmarks and the install checks use.
for tool in xvfb xauth pulseaudio espeak-ng sox openbox xterm gir1.2-vte-2.91 xcompmgr \
            libgtest-dev libgmock-dev libbenchmark-dev desktop-file-utils appstream dbus-x11; do
  has "$run_set" "$tool" && fail "the run set holds the test tool $tool"
  has "$test_set" "$tool" || fail "the test set lacks $tool"
done
# What the build and the running program use.
for need in cmake ninja-build python3 nodejs libgtk-3-dev libwebkit2gtk-4.1-dev libpulse-dev \
            libsoxr-dev libxtst-dev libcurl4-openssl-dev xdotool xclip; do
  has "$run_set" "$need" || fail "the run set lacks $need"
done
while read -r pkg; do
  has "$test_set" "$pkg" || fail "the test set lacks $pkg of the run set"
done <<<"$run_set"
[ "$(sort <<<"$test_set" | uniq -d)" = "" ] || fail "a package is listed twice: $(sort <<<"$test_set" | uniq -d)"
"$script" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown option does not end with status 2"

# Stand-ins: dpkg-query answers from $FAKE/installed, apt-get and systemctl log
# their calls (in one file, so their order shows).
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STANDIN'
#!/usr/bin/env bash
pkg=${!#}
grep -qxF "$pkg" "$FAKE/installed" && echo "install ok installed"
exit 0
STANDIN
cat >"$work/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
for arg in "$@"; do case "$arg" in update|install) echo "apt-get $*" >>"$FAKE/calls"; break ;; esac; done
STANDIN
cat >"$work/bin/systemctl" <<'STANDIN'
#!/usr/bin/env bash
echo "systemctl $*" >>"$FAKE/calls"
STANDIN
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

mask="systemctl --global mask pulseaudio.service pulseaudio.socket"
# name | installed before | arguments | masked (yes/no) | pulseaudio installed (yes/no)
cases=(
  "test rig on a PipeWire desktop|pipewire-pulse|--tests|yes|yes"
  "the app alone on a PipeWire desktop|pipewire-pulse||no|no"
  "test rig without PipeWire|libc6|--tests|no|yes"
  "pulseaudio there already beside PipeWire|pipewire-pulse pulseaudio|--tests|no|no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name before args masked installs <<<"$row"
  rm -f "$work/calls"
  tr ' ' '\n' <<<"$before" >"$work/installed"
  # shellcheck disable=SC2086
  out=$(FAKE=$work PATH="$work/bin:$PATH" "$script" $args 2>&1)
  status=$?
  calls=$(cat "$work/calls" 2>/dev/null)
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status")
  install_line=$(grep '^apt-get .*install' <<<"$calls")
  if [ "$masked" = yes ]; then
    [ "$(head -n1 <<<"$calls")" = "$mask" ] || problems+=("the units were not masked before apt ran")
  else
    grep -q '^systemctl' <<<"$calls" && problems+=("systemctl was called")
  fi
  if [ "$installs" = yes ]; then
    [[ " $install_line " == *" pulseaudio "* ]] || problems+=("pulseaudio was not installed")
  else
    [[ " $install_line " != *" pulseaudio "* ]] || problems+=("pulseaudio was installed")
  fi
  if [ "${#problems[@]}" -gt 0 ]; then
    fail "$name: ${problems[*]}"
    sed 's/^/  | /' <<<"$out"$'\n'"$calls"
  else
    echo "ok: $name"
  fi
done
[ "$failures" -eq 0 ]
