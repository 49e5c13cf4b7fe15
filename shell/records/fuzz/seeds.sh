#!/bin/sh
# Seeds of the records fuzz target, written into the folder $2: the standard
# JSON parsing cases ($1, when installed) and a few records.
set -eu
cases_js=$1
out=$2
if [ -f "$cases_js" ]; then
  python3 - "$cases_js" "$out" <<'PY'
import json, sys, pathlib
text = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
cases = json.loads(text[text.index("["):text.rindex("]") + 1])
out = pathlib.Path(sys.argv[2])
for i, case in enumerate(cases):
    (out / f"case{i:04d}").write_bytes(case["input"].encode("utf-8", "surrogatepass"))
PY
fi
printf '%s' '{"game_id":"82","task_type":{"update":null},"install_path":null,"idempotency_key":"k"}' > "$out/create"
printf '%s' '["82","download",null,null,"stable","k"]' > "$out/create_array"
printf '%s' '{"keyword":"a","page":1,"page_size":20,"next_cursor":"c"}' > "$out/list"
printf '%s' '{"level":"info","category":"c","message":"m","details":{"b":[1.5,-2,1e21]}}' > "$out/log"
printf '%s' '["op",{"a":"\u00e9\ud83d\ude00"}]' > "$out/request"
