#!/usr/bin/env bash
# Whole-process figures of the daemon, measured side by side in one run:
#  1. `deskvigil hook` (start, read the payload, post it, exit) against the floor
#     program, curl posting the same body, and the program's bare start;
#  2. hook ingest throughput over keep-alive connections (wrk);
#  3. the time from a hook post to the alert at a subscribed node;
#  4. the serving node's memory per subscriber stream;
#  5. the daemon's resident memory idle and after 10,000 sessions.
set -euo pipefail
BIN=${1:-build/deskvigil}
BIN=$(realpath "$BIN")
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
panel=$(port); remote=$(port); hook=$(port)
HOME="$work" "$BIN" daemon -listen 127.0.0.1:$panel -remote-listen 127.0.0.1:$remote -hook-listen 127.0.0.1:$hook \
  -log-level warn >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$panel/healthz" >/dev/null && break; sleep 0.1; done

url="http://127.0.0.1:$hook/v1/events"
rss() { awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' "/proc/$daemon/status"; }
echo "idle resident memory: $(rss)"

# 1. One hook as a whole process, beside its yardsticks: the floor (a static C
#    program that posts the event as it is, bench/hook_floor.c), curl posting
#    the same event, `deskvigil version` (the program's start alone) and
#    /bin/true. Each runs under sh, as an agent starts it. The hook runs as an
#    agent runs it: no --endpoint, the address read from the user's configuration.
floor="$(dirname "$BIN")/bench/hook_floor"
mkdir -p "$work/agent/.deskvigil"
printf '{"hook_listen":"127.0.0.1:%s"}' "$hook" >"$work/agent/.deskvigil/config.json"
chmod 600 "$work/agent/.deskvigil/config.json"
printf '%s' '{"session_id":"bench-1","hook_event_name":"PostToolUse","cwd":"/tmp","tool_use_id":"t1"}' >"$work/payload.json"
printf '%s' '{"provider":"codex","session_id":"bench-1","event":"working","source_hook":"PostToolUse","cwd":"/tmp","tool_use_id":"t1"}' >"$work/event.json"
HOME="$work/agent" "$BIN" hook --provider codex <"$work/payload.json"
"$floor" "$hook" <"$work/event.json" || { echo "the floor program could not post"; exit 1; }
HOME="$work/agent" hyperfine -N --warmup 20 --runs 300 --export-json "$work/hook.json" \
  -n floor "sh -c '\"$floor\" $hook < $work/event.json'" \
  -n deskvigil-hook "sh -c '\"$BIN\" hook --provider codex < $work/payload.json'" \
  -n curl "sh -c 'curl -s -o /dev/null -H Content-Type:application/json --data-binary @$work/event.json $url'" \
  -n deskvigil-version "sh -c '\"$BIN\" version'" \
  -n true "sh -c /bin/true" \
  >"$work/hyperfine.txt"
python3 - "$work/hook.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
floor = r["floor"]["median"]
for name in ("floor", "deskvigil-hook", "curl", "deskvigil-version", "true"):
    x = r[name]
    print(f"{name:18} median {x['median']*1000:6.2f} ms (min {x['min']*1000:5.2f}, max {x['max']*1000:6.2f})"
          f"  {x['median']/floor:4.2f} x floor")
PY

# 2. Ingest throughput with keep-alive connections.
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$(cat "$work/event.json")]]
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t2 -c8 -d5s -s "$work/post.lua" "$url" | tee "$work/wrk.txt" | grep -E 'Requests/sec|Non-2xx|Socket errors' || true
grep -q 'Non-2xx' "$work/wrk.txt" && echo "error answers seen" || echo "no error answers"

# 3. Hook post to alert at a subscribed node, over the pinned HTTPS stream.
"$(dirname "$BIN")/bench/relay_latency" "$work" "$remote" "$hook" 1000

# 4. The memory one subscriber stream costs the serving node (100 streams held open).
python3 - "$remote" "$work/.deskvigil/server.json" "$daemon" <<'PY'
import http.client, json, ssl, sys, time
port, access, pid = int(sys.argv[1]), json.load(open(sys.argv[2])), sys.argv[3]
def rss():
    return int([l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
before, streams = rss(), []
for i in range(100):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    c.request("POST", "/v2/subscriptions/register", json.dumps({"protocol": 2, "node_id": "%064x" % (i + 1),
              "name": "bench", "active": True, "generation": "f" * 64}),
              {"Content-Type": "application/json", "Authorization": "Bearer " + access["token"]})
    r = c.getresponse(); lease = json.loads(r.read())["lease"]
    s = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    s.request("GET", "/v2/subscriptions/stream", headers={"Authorization": "Bearer " + lease})
    resp = s.getresponse(); resp.readline()
    streams.append((s, resp))
time.sleep(2)
print(f"subscriber streams: {(rss() - before) / 100:.0f} KiB of serving-node memory per open stream (100 open)")
PY

# 5. Memory with 10,000 sessions.
python3 - "$hook" <<'PY'
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
for i in range(10000):
    body = json.dumps({"provider": "codex", "session_id": f"mem-{i:05d}", "event": "working",
                       "cwd": "/home/dev/project", "turn_id": "t1"})
    c.request("POST", "/v1/events", body, {"Content-Type": "application/json"})
    r = c.getresponse(); r.read()
    assert r.status == 202, r.status
PY
echo "resident memory with 10,000 sessions: $(rss)"

# 6. The serving node at scale: three subscribers streaming over TLS while hook
#    events arrive at 200 a second (one in fifty raises an alert).
for n in 200 2000 10000; do
  python3 "$(dirname "$0")/scale.py" "$BIN" --sessions "$n" --subscribers 3 --rate 200 --seconds 10 | head -1
done
python3 "$(dirname "$0")/scale.py" "$BIN" --sessions 10000 --subscribers 3 --rate 200 --seconds 10 --alert-every 0 | head -1

# 7. Desk devices: hook post to device, idle CPU with devices online and with
#    absent selected ports, memory per device, a full synchronisation.
python3 "$(dirname "$0")/devices.py" "$BIN" --sessions 1000 --idle-seconds 60

# 8. Firmware: the transfer's share of a paced line's data rate (devsim at
#    115,200 and 921,600 baud) and the daemon's peak memory for a 4 MiB upload.
python3 "$(dirname "$0")/firmware.py" "$BIN"

# 9. Installation with a running user manager (the stand-in systemctl): first
#    install, the same install again, an upgrade while the daemon runs.
python3 "$(dirname "$0")/install.py" "$BIN"
