#!/usr/bin/env bash
# scripts/install-packages: what building and running need holds no test tool,
# the test rig adds them all; and against stand-ins of dpkg-query, apt-get and
# systemctl, the user units of a sound server the rig installs are masked before
# it is installed where the desktop has another (pulseaudio's beside PipeWire's
# pulse service; PipeWire's wherever its packages were missing), and only then.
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
for tool in xvfb xauth pulseaudio pipewire pipewire-pulse wireplumber espeak-ng sox openbox xterm gir1.2-vte-2.91 xcompmgr \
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
# A list entry is never to be read as an option.
[ "${*: -2:1}" = -- ] || echo "dpkg-query without -- before $pkg" >>"$FAKE/calls"
grep -qxF "$pkg" "$FAKE/installed" && echo "install ok installed"
exit 0
STANDIN
cat >"$work/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
for arg in "$@"; do case "$arg" in update|install) echo "apt-get $*" >>"$FAKE/calls"; break ;; esac; done
STANDIN
# systemctl says "enabled" for the units of $FAKE/enabled; it logs every other call.
cat >"$work/bin/systemctl" <<'STANDIN'
#!/usr/bin/env bash
if [ "$2" = is-enabled ]; then
  if grep -qxF "$3" "$FAKE/enabled"; then echo enabled; else echo disabled; exit 1; fi
  exit 0
fi
echo "systemctl $*" >>"$FAKE/calls"
STANDIN
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

pulse_units="pulseaudio.service pulseaudio.socket"
pipewire_units="pipewire.service pipewire.socket"
pipewire_pulse_units="pipewire-pulse.service pipewire-pulse.socket"
all_pipewire_units="$pipewire_units $pipewire_pulse_units wireplumber.service"
# name | installed before | units enabled for all users | arguments | units masked | pulseaudio installed (yes/no)
cases=(
  "test rig on a PipeWire desktop|pipewire pipewire-pulse wireplumber||--tests|$pulse_units|yes"
  "the app alone on a PipeWire desktop|pipewire pipewire-pulse wireplumber|||||no"
  "test rig on a PulseAudio desktop|pulseaudio||--tests|$all_pipewire_units|no"
  "test rig on a PulseAudio desktop with PipeWire for screen sharing|pulseaudio pipewire wireplumber|pipewire.socket|--tests|$pipewire_pulse_units|no"
  "test rig on a machine with no sound server|libc6||--tests|$all_pipewire_units|yes"
  "a PipeWire unit enabled for all users is left alone|pulseaudio|pipewire.socket wireplumber.service|--tests|pipewire.service $pipewire_pulse_units|no"
  "both servers there already|pipewire pipewire-pulse wireplumber pulseaudio||--tests||no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name before enabled args masked installs <<<"$row"
  rm -f "$work/calls"
  tr ' ' '\n' <<<"$before" >"$work/installed"
  tr ' ' '\n' <<<"$enabled" >"$work/enabled"
  # shellcheck disable=SC2086
  out=$(FAKE=$work PATH="$work/bin:$PATH" "$script" $args 2>&1)
  status=$?
  calls=$(cat "$work/calls" 2>/dev/null)
  problems=()
  [ "$status" -eq 0 ] || problems+=("status $status")
  install_line=$(grep '^apt-get .*install' <<<"$calls")
  ! grep -q '^dpkg-query without' <<<"$calls" || problems+=("$(grep -m1 '^dpkg-query without' <<<"$calls")")
  [ -z "$install_line" ] || [[ "$install_line" == *" -- "* ]] || problems+=("apt-get install without -- before the names")
  # The units of every mask call, sorted, and whether each came before apt.
  got_masked=$(sed -n 's/^systemctl .*--global mask //p' <<<"$calls" | tr ' ' '\n' | sort | tr '\n' ' ')
  want_masked=$(tr ' ' '\n' <<<"$masked" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$got_masked" = "$want_masked" ] || problems+=("masked '${got_masked% }', expected '${want_masked% }'")
  if [ -n "$masked" ] && ! sed -n '1,/^apt-get/p' <<<"$calls" | grep -q -- '--global mask'; then
    problems+=("the units were not masked before apt ran")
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
