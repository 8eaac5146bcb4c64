#!/bin/sh
# The desktop entry's launcher: root starts the program directly; anyone else goes through
# pkexec, and when pkexec reports the rights refused (126 dismissed, 127 not authorised) the
# launcher says so and starts the program without them; any other status is the program's own.
# Runs the launcher with a stand-in pkexec and program as an unprivileged user, so it needs root
# (to drop to that user) and setpriv; exits 77 (skipped) without them.
set -u
template="$1"
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "needs root and setpriv to run the launcher as another user"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
printf '#!/bin/sh\necho "started as $(id -u): $*"\n' >"$work/program"
printf '#!/bin/sh\necho "pkexec $*" >&2\nexit "$FAKE_STATUS"\n' >"$work/pkexec"
sed -e "s|@DROVIK_INSTALLED_PROGRAM@|$work/program|" -e 's|@DROVIK_POLKIT_ACTION@|org.drovik.drovik|' \
  "$template" >"$work/launcher"
chmod 755 "$work/program" "$work/pkexec" "$work/launcher"

failures=0
check() {  # check LABEL CONDITION...
  label="$1"
  shift
  if ! "$@"; then
    echo "FAILED: $label"
    failures=$((failures + 1))
  fi
}
run_as_user() {  # run_as_user STATUS: runs the launcher as nobody; sets out, err, code
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    env PATH="$work:/usr/bin:/bin" FAKE_STATUS="$1" "$work/launcher" a b 2>"$work/err")"
  code=$?
  err="$(cat "$work/err")"
}

run_as_user 126
check "126: pkexec asked for the program" grep -q "pkexec $work/program a b" "$work/err"
check "126: says the password was not given" \
  grep -q "not given the rights raw drives need: the administrator password was not given" "$work/err"
check "126: starts the program without rights" test "$out" = "started as 65534: a b"
check "126: exit 0" test "$code" -eq 0

run_as_user 127
check "127: says the rights were refused" grep -q "the system refused them" "$work/err"
check "127: starts the program without rights" test "$out" = "started as 65534: a b"

run_as_user 3
check "program's own status: passed on" test "$code" -eq 3
check "program's own status: no message" sh -c "! grep -q 'not given the rights' '$work/err'"
check "program's own status: not started again" test -z "$out"

out="$("$work/launcher" c 2>"$work/err")"
check "root: starts the program directly" test "$out" = "started as 0: c"
check "root: no pkexec, no message" test ! -s "$work/err"

[ "$failures" -eq 0 ] && echo "launcher: all checks passed"
exit "$failures"
