#!/usr/bin/python3
# A coding agent (ACP over standard input and output) that answers the start
# of a session, keeps every turn waiting, never answers session/cancel and
# runs on after its input ends. It leaves a helper in its group and, in a
# session of its own on a pseudo-terminal, a descendant that holds the
# agent's output pipe. Its marks go to the folder given as its argument, or
# else to $NIMBREL_E2E_MARKS: "agent" holds "<its pid> <helper> <descendant>"
# (it leads its own process group), "prompted" appears with the first turn.
import json, os, pty, subprocess, sys, time
marks = sys.argv[1] if len(sys.argv) > 1 else os.environ["NIMBREL_E2E_MARKS"]
helper = subprocess.Popen(["sleep", "1000"])
output = os.dup(1)
child, _ = pty.fork()
if child == 0:
    time.sleep(1000)
    os._exit(0)
with open(os.path.join(marks, "agent.tmp"), "w") as f:
    f.write(f"{os.getpid()} {helper.pid} {child}")
os.replace(os.path.join(marks, "agent.tmp"), os.path.join(marks, "agent"))
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message or "method" not in message:
        continue
    if message["method"] == "session/prompt":
        open(os.path.join(marks, "prompted"), "w").close()
        continue
    result = {"initialize": {"protocolVersion": 1, "agentCapabilities": {}},
              "session/new": {"sessionId": "stubborn-session"}}.get(message["method"], {})
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
while True:
    time.sleep(1000)
