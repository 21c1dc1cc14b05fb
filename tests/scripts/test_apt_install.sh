#!/usr/bin/env bash
# scripts/apt-install against a stand-in apt-get: it waits while another
# package manager holds the lock, gives up after its time limit, and fails at
# once, with apt's output, on any other error.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# The stand-in: answers each call by the next line of $work/plan ("lock",
# "fail" or "ok"; "ok" once the plan is used up) and logs its arguments.
cat >"$work/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT/calls"
step=$(head -n1 "$FAKE_APT/plan" 2>/dev/null)
sed -i 1d "$FAKE_APT/plan" 2>/dev/null
case "$step" in
  lock) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2; exit 100 ;;
  fail) echo "E: Unable to locate package no-such-package" >&2; exit 100 ;;
  *) echo "Reading package lists..." ;;
esac
STANDIN
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

failures=0
# name | plan | lock wait (s) | expected status | expected calls | text the output holds | text it must not hold
cases=(
  "lock held twice, then free|lock lock|60|0|update update update install|waiting for another package manager|E: Could not get lock"
  "lock held past the limit|lock lock lock lock lock lock|1|1|update*|E: Could not get lock|install"
  "another failure ends at once|ok fail|60|1|update install|E: Unable to locate package|waiting"
  "nothing held, nothing said|ok ok|60|0|update install||setup:"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name plan wait status calls holds lacks <<<"$row"
  rm -f "$work/calls"
  tr ' ' '\n' <<<"$plan" >"$work/plan"
  out=$(FAKE_APT=$work PATH="$work/bin:$PATH" TESSAROUNE_APT_LOCK_WAIT=$wait TESSAROUNE_APT_LOCK_PAUSE=0.2 \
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
[ "$failures" -eq 0 ]
