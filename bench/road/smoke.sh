#!/usr/bin/env bash
# The smoke of bench_road beside the sandbox of another run, as another
# build's smoke or a whole scripts/bench on the same machine leaves it: the
# run keeps to a folder of its own, leaves the other one as it is and takes
# its own away at its end.
#   smoke.sh BENCH_ROAD [ARGS...]
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/vornw-bench-road/package"
echo "another run's package" > "$dir/vornw-bench-road/package/Ardenthero_v202602021.zip"
"$@" --dir "$dir"
rc=$?
if [ ! -f "$dir/vornw-bench-road/package/Ardenthero_v202602021.zip" ]; then
  echo "bench_road removed another run's sandbox"
  exit 1
fi
if compgen -G "$dir/vornw-bench-road-*" >/dev/null; then
  echo "bench_road left its sandbox behind"
  exit 1
fi
exit "$rc"
