#!/bin/sh
# Runs the records fuzz target for a few seconds from a seed corpus: the
# standard JSON parsing cases when installed, and a few records.
set -eu
bin=$1
cases_js=$2
seconds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
if [ -f "$cases_js" ]; then
  python3 - "$cases_js" "$work/corpus" <<'PY'
import json, sys, pathlib
text = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
cases = json.loads(text[text.index("["):text.rindex("]") + 1])
out = pathlib.Path(sys.argv[2])
for i, case in enumerate(cases):
    (out / f"case{i:04d}").write_bytes(case["input"].encode("utf-8", "surrogatepass"))
PY
fi
printf '%s' '{"game_id":"82","task_type":{"update":null},"install_path":null,"idempotency_key":"k"}' > "$work/corpus/create"
printf '%s' '["82","download",null,null,"stable","k"]' > "$work/corpus/create_array"
printf '%s' '{"keyword":"a","page":1,"page_size":20,"next_cursor":"c"}' > "$work/corpus/list"
printf '%s' '{"level":"info","category":"c","message":"m","details":{"b":[1.5,-2,1e21]}}' > "$work/corpus/log"
printf '%s' '["op",{"a":"\u00e9\ud83d\ude00"}]' > "$work/corpus/request"
cp "$(dirname "$0")"/../testdata/*.json "$work/corpus/"
exec "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"
