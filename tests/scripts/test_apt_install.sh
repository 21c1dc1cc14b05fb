#!/usr/bin/env bash
# scripts/apt-install against a stand-in apt-get: it waits while another
# package manager holds the lock, gives up after its time limit, and fails at
# once, with apt's output, on any other error; as root and through sudo (whose
# stand-in drops the environment, as sudo does), apt-get never asks a question.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# The stand-in: answers each call by the next line of $work/plan ("lock",
# "fail" or "ok"; "ok" once the plan is used up) and logs its arguments.
# It knows its folder without the environment, which sudo does not pass on.
cat >"$work/bin/apt-get" <<STANDIN
#!/usr/bin/env bash
FAKE_APT=$work
STANDIN
cat >>"$work/bin/apt-get" <<'STANDIN'
echo "$*" >>"$FAKE_APT/calls"
echo "${DEBIAN_FRONTEND:-unset}" >>"$FAKE_APT/frontends"
step=$(head -n1 "$FAKE_APT/plan" 2>/dev/null)
sed -i 1d "$FAKE_APT/plan" 2>/dev/null
case "$step" in
  lock) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2; exit 100 ;;
  fail) echo "E: Unable to locate package no-such-package" >&2; exit 100 ;;
  *) echo "Reading package lists..." ;;
esac
STANDIN
# sudo keeps only PATH (here: to find the stand-ins); it logs that it ran.
printf '#!/bin/sh\necho sudo >>"%s/sudo"\nexec env -i PATH="$PATH" "$@"\n' "$work" >"$work/bin/sudo"
# id -u gives FAKE_UID when set, so a run can be a user's.
printf '#!/bin/sh\nif [ "$1" = -u ] && [ -n "${FAKE_UID:-}" ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi\n' >"$work/bin/id"
chmod +x "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/id"

failures=0
# name | user id | plan | lock wait (s) | expected status | expected calls | text the output holds | text it must not hold
cases=(
  "lock held twice, then free|0|lock lock|60|0|update update update install|waiting for another package manager|E: Could not get lock"
  "lock held past the limit|0|lock lock lock lock lock lock|1|1|update*|E: Could not get lock|install"
  "another failure ends at once|0|ok fail|60|1|update install|E: Unable to locate package|waiting"
  "nothing held, nothing said|0|ok ok|60|0|update install||setup:"
  "a user's install through sudo|1000|ok ok|60|0|update install||setup:"
  "a user's wait for the lock through sudo|1000|lock ok ok|60|0|update update install|waiting for another package manager|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name uid plan wait status calls holds lacks <<<"$row"
  rm -f "$work/calls" "$work/frontends"
  : >"$work/sudo"
  tr ' ' '\n' <<<"$plan" >"$work/plan"
  out=$(FAKE_UID=$uid PATH="$work/bin:$PATH" TESSAROUNE_APT_LOCK_WAIT=$wait TESSAROUNE_APT_LOCK_PAUSE=0.2 \
        "$root/scripts/apt-install" some-package 2>&1)
  got=$?
  seen=$(awk '{ for (i = 1; i <= NF; i++) if ($i == "update" || $i == "install") { print $i; break } }' \
         "$work/calls" | tr '\n' ' ')
  seen=${seen% }
  problems=()
  [ "$got" -eq "$status" ] || problems+=("status $got, expected $status")
  if [ "$calls" = "update*" ]; then
    # How many tries fit in the limit depends on how busy the machine is; what
    # counts is that it only ever asked for the lists and never installed.
    [[ "$seen" =~ ^update( update)*$ ]] || problems+=("calls '$seen', expected only updates")
  else
    [ "$seen" = "$calls" ] || problems+=("calls '$seen', expected '$calls'")
  fi
  # Every call of apt-get, through sudo exactly when not root, and never one that may ask.
  sudo_calls=$(wc -l <"$work/sudo")
  apt_calls=$(wc -l <"$work/calls")
  if [ "$uid" -eq 0 ]; then
    [ "$sudo_calls" -eq 0 ] || problems+=("sudo ran as root")
  else
    [ "$sudo_calls" -eq "$apt_calls" ] || problems+=("$sudo_calls of $apt_calls calls through sudo")
  fi
  frontends=$(sort -u "$work/frontends")
  [ "$frontends" = noninteractive ] || problems+=("DEBIAN_FRONTEND reached apt-get as '$(tr '\n' ' ' <<<"$frontends")'")
  [ -z "$holds" ] || [[ "$out" == *"$holds"* ]] || problems+=("output lacks '$holds'")
  [ -z "$lacks" ] || [[ "$out" != *"$lacks"* ]] || problems+=("output holds '$lacks'")
  if [ "${#problems[@]}" -gt 0 ]; then
    failures=$((failures + 1))
    echo "FAIL: $name: ${problems[*]}"
    echo "$out" | sed 's/^/  | /'
  else
    echo "ok: $name"
  fi
done

# The names reach apt-get after "--": one that looks like an option stays a name.
rm -f "$work/calls"
printf 'ok\nok\n' >"$work/plan"
FAKE_UID=0 PATH="$work/bin:$PATH" "$root/scripts/apt-install" -s some-package >/dev/null 2>&1
if grep -q -- 'install -y --no-install-recommends -- -s some-package$' "$work/calls"; then
  echo "ok: the names after --"
else
  failures=$((failures + 1))
  echo "FAIL: the names after --: $(grep install "$work/calls")"
fi
[ "$failures" -eq 0 ]
