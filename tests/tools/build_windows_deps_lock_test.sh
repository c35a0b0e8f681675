#!/usr/bin/env bash
# Two runs of tools/build-windows-deps against one cache at the same time:
# the second waits for the first and leaves its build tree alone, then reuses
# what it built, or builds it itself when the first one failed.
#
# The runs are real runs of a copy of the script with a recipe of its own (an
# empty source list and toolchain beside it) and stand-ins on PATH for
# apt-get (it hands out a tiny tarball per source package, served through
# file://) and for the build tools (cmake records each call; the first run's
# first configure waits until the test lets it go on). The cache is a
# temporary XDG_CACHE_HOME; nothing is fetched and nothing is compiled.
#
#   build_windows_deps_lock_test.sh <source dir>    (KEEP_TMP=1 keeps the temporary folder)
set -euo pipefail

source_dir=$(cd "$1" && pwd)
# The script checks for these files of Debian packages (tools/install-deps
# installs them) and copies zlib1.dll; exit 77 tells CTest the test skipped.
for needed in /usr/lib/qt6/libexec/moc /usr/x86_64-w64-mingw32/lib/libz.dll.a \
  /usr/x86_64-w64-mingw32/lib/zlib1.dll /usr/lib/apt/apt-helper; do
  if [ ! -e "$needed" ]; then
    echo "skipped: $needed is missing (run tools/install-deps)"
    exit 77
  fi
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${KEEP_TMP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The script under test with a recipe of its own.
mkdir -p "$tmp/tools/windows-deps" "$tmp/bin"
cp "$source_dir/tools/build-windows-deps" "$tmp/tools/"
: >"$tmp/tools/windows-deps/sources.list"
: >"$tmp/tools/windows-deps/toolchain.cmake"

cat >"$tmp/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# "update" does nothing; "source --print-uris --only-source name=version"
# prints the line apt prints for the original tarball of a tiny package.
set -euo pipefail
case " $* " in
*" source "*)
  spec=${*: -1}
  name=${spec%%=*}
  stage=$(mktemp -d)
  mkdir "$stage/$name-1.0"
  # The line the recipe mends in QtKeychain's sources before it builds them.
  if [ "$name" = qtkeychain ]; then
    mkdir "$stage/$name-1.0/qtkeychain"
    echo 'add_definitions( /utf-8 -DUNICODE )' >"$stage/$name-1.0/qtkeychain/CMakeLists.txt"
  fi
  tarball=$FAKE_ROOT/tarballs/${name}_1.0.orig.tar.gz
  mkdir -p "$FAKE_ROOT/tarballs"
  tar -C "$stage" -czf "$tarball" "$name-1.0"
  rm -rf "$stage"
  echo "'file://$tarball' ${name}_1.0.orig.tar.gz $(stat -c %s "$tarball") SHA256:$(sha256sum "$tarball" | cut -d' ' -f1)"
  ;;
esac
EOF

cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
# Records "<run> <step>"; "--install" makes the prefix's bin folder. With
# FAKE_HOLD set, the run's first configure says so on the FIFO "started" and
# waits for a line on the FIFO "release"; FAKE_FAIL makes it fail then.
set -euo pipefail
case "$1" in
-S) step=configure ;;
--build) step=build ;;
--install) step=install ;;
*) step=other ;;
esac
echo "$FAKE_RUN $step" >>"$FAKE_ROOT/calls"
if [ "$step" = configure ] && [ -n "${FAKE_HOLD:-}" ] && [ ! -e "$FAKE_ROOT/held-$FAKE_RUN" ]; then
  : >"$FAKE_ROOT/held-$FAKE_RUN"
  # Opened for reading and writing, so the opens never wait for a peer; the
  # wait has a limit, so a test that gave up leaves nothing behind for long.
  exec {started}<>"$FAKE_ROOT/started" {release}<>"$FAKE_ROOT/release"
  echo building >&"$started"
  read -r -t 120 -u "$release" _ || exit 1
  [ -z "${FAKE_FAIL:-}" ] || exit 1
fi
[ "$step" != install ] || mkdir -p "$NUV_WINDOWS_DEPS_PREFIX/bin"
EOF

for tool in ninja x86_64-w64-mingw32-g++-posix; do
  printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/$tool"
done
chmod +x "$tmp/bin"/*

# run <name> [VAR=value...]: one run of the script in the test's cache.
run() {
  local name=$1
  shift
  env -u NUV_WINDOWS_DEPS_PREFIX PATH="$tmp/bin:$PATH" XDG_CACHE_HOME="$tmp/cache" NUV_DEPS_JOBS=1 \
    FAKE_ROOT="$tmp" FAKE_RUN="$name" "$@" bash "$tmp/tools/build-windows-deps"
}

cache=$tmp/cache/nuv_vudozorad
prefix=$(env -u NUV_WINDOWS_DEPS_PREFIX XDG_CACHE_HOME="$tmp/cache" bash "$tmp/tools/build-windows-deps" --print-prefix)
limit=60 # seconds a step may take before the test gives up on it

# count <pattern>: the recorded calls that match.
count() { grep -c "$1" "$tmp/calls" || true; }

# Each case: what the first run's build does while the second waits, and what
# the second one then does.
cases=(
  "the first run builds:succeeds:reuses"
  "the first run fails:fails:builds"
)
for entry in "${cases[@]}"; do
  IFS=: read -r title first second <<<"$entry"
  echo "--- $title"
  rm -rf "$tmp/cache" "$tmp/calls" "$tmp"/held-* "$tmp"/started "$tmp"/release "$tmp"/second.out
  : >"$tmp/calls"
  mkfifo "$tmp/started" "$tmp/release" "$tmp/second.out"
  # Opened for reading and writing, so neither open waits for the peer; the
  # reads carry a limit.
  exec {started}<>"$tmp/started" {release}<>"$tmp/release" {second_out}<>"$tmp/second.out"

  hold=(FAKE_HOLD=1)
  [ "$first" = fails ] && hold+=(FAKE_FAIL=1)
  run first "${hold[@]}" >"$tmp/first.out" 2>&1 &
  first_pid=$!
  pids+=("$first_pid")
  if ! read -r -t "$limit" -u "$started" _; then
    fail "$title: the first run never started building"
    cat "$tmp/first.out" >&2
    exit 1
  fi
  trees=("$cache"/build.*)

  run second >&"$second_out" 2>&1 &
  second_pid=$!
  pids+=("$second_pid")
  line=
  read -r -t "$limit" -u "$second_out" line || true
  expected="build-windows-deps: another run holds $cache/build-windows-deps.lock; waiting for it to end"
  [ "$line" = "$expected" ] || fail "$title: the second run said «$line», not «$expected»"
  [ "$(count '^second')" = 0 ] || fail "$title: the second run built while the first one held the cache"
  [ -d "${trees[0]}" ] || fail "$title: the first run's build tree went while it was building"

  echo go >&"$release"
  first_status=0
  wait "$first_pid" || first_status=$?
  if [ "$first" = succeeds ]; then
    [ "$first_status" = 0 ] || fail "$title: the first run ended with $first_status"
  else
    [ "$first_status" != 0 ] || fail "$title: the first run did not fail"
  fi
  second_status=0
  wait "$second_pid" || second_status=$?
  [ "$second_status" = 0 ] || fail "$title: the second run ended with $second_status"
  last=
  while read -r -t "$limit" -u "$second_out" line; do
    last=$line
    case "$line" in "Windows dependencies: "* | "build-windows-deps: failed"*) break ;; esac
  done
  exec {started}<&- {release}<&- {second_out}<&-

  if [ "$second" = reuses ]; then
    [ "$last" = "Windows dependencies: $prefix (cached)" ] ||
      fail "$title: the second run ended with «$last», not the cached folder"
    [ "$(count '^second')" = 0 ] || fail "$title: the second run built again"
  else
    [[ $last == "Windows dependencies: $prefix ("*" s)" ]] ||
      fail "$title: the second run ended with «$last», not a built folder"
    [ "$(count '^second install')" -gt 0 ] || fail "$title: the second run did not build"
  fi
  [ -f "$prefix/.complete" ] || fail "$title: the folder is not complete"
  leftover=$(find "$cache" -maxdepth 1 -name 'build.*' | wc -l)
  [ "$leftover" = 0 ] || fail "$title: $leftover build trees are left"
done

if [ "$failures" != 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "passed"
