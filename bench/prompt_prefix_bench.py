#!/usr/bin/env python3
"""How much of each request repeats the one before, as the vendors' prompt caches see it.

    bench/prompt_prefix_bench.py [path/to/quorvel-core] [--families anthropic,openai,groq,gemini,ollama]

For each provider family the bench runs the line prompt as the README feeds it from a pipe
(`quorvel-core --no-tui`, the key and the endpoint in the environment) against a scripted
loopback endpoint in that vendor's wire format: two user turns whose skill picks differ (forced
with "@@skill="), then `--continue` with a third, after the first run taught the rolling profile
something. For every request after the first of a family it prints how many bytes of the
previous request's prompt (tools, system text, messages, in the order the vendor caches them;
the moving cache marker left out) come again, unchanged, at the start of this one.
Goal: every request repeats the whole of the one before (all but its newest turn is a prefix
hit), the resume included; each forced pick's skill hint is in the newest message of its turn.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (the scripted endpoint's reply and server)
from startup_bench import TEXT  # noqa: E402  (the scripted Anthropic stream)


def openai_answer():
    chunk = {"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "m",
             "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Noted."},
                          "finish_reason": None}]}
    end = {"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "m",
           "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
           "usage": {"prompt_tokens": 11, "completion_tokens": 2, "total_tokens": 13}}
    return ("data: %s\n\ndata: %s\n\ndata: [DONE]\n\n" % (json.dumps(chunk), json.dumps(end))).encode()


def gemini_answer():
    frame = {"candidates": [{"content": {"parts": [{"text": "Noted."}], "role": "model"},
                             "finishReason": "STOP"}],
             "usageMetadata": {"promptTokenCount": 11, "candidatesTokenCount": 2, "totalTokenCount": 13}}
    return ("data: %s\n\n" % json.dumps(frame)).encode()


def ollama_answer():
    return (json.dumps({"message": {"role": "assistant", "content": "Noted."}, "done": False}) + "\n" +
            json.dumps({"done": True, "done_reason": "stop", "prompt_eval_count": 11, "eval_count": 2}) +
            "\n").encode()


# family: (command-line arguments, environment, answer, content type, the prompt's parts in cache order)
FAMILIES = {
    "anthropic": ([], {"ANTHROPIC_API_KEY": "bench"}, TEXT, "text/event-stream",
                  ("tools", "system", "messages")),
    "openai": (["--provider", "openai", "--api-key", "sk-bench"], {}, openai_answer(), "text/event-stream",
               ("tools", "messages")),
    "groq": (["--provider", "groq", "--api-key", "gsk_bench", "--model", "llama-3.3-70b-versatile"], {}, openai_answer(), "text/event-stream",
             ("tools", "messages")),
    "gemini": (["--provider", "gemini", "--api-key", "AIzaBench"], {}, gemini_answer(), "text/event-stream",
               ("tools", "systemInstruction", "contents")),
    "ollama": (["--provider", "ollama"], {}, ollama_answer(), "application/x-ndjson", ("tools", "messages")),
}


class Endpoint(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    answer = TEXT
    content_type = "text/event-stream"
    bodies = []

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        Endpoint.bodies.append(raw)
        startup_bench.reply(self, Endpoint.answer, Endpoint.content_type)

    def do_GET(self):
        # Model listings and probes: an empty list.
        body = b'{"data": [], "models": []}'
        startup_bench.reply(self, body, "application/json")

    def log_message(self, *args):
        pass


Server = startup_bench.Server


def without_markers(value):
    """The value less the prompt-cache markers, which move to the newest message each request."""
    if isinstance(value, dict):
        return {k: without_markers(v) for k, v in value.items() if k != "cache_control"}
    if isinstance(value, list):
        return [without_markers(v) for v in value]
    return value


def prompt_items(body, parts):
    """The prompt as a list of serialized pieces in cache order: each tool, the system text, each
    message."""
    items = []
    for part in parts:
        value = without_markers(body.get(part))
        if part in ("messages", "contents", "tools") and isinstance(value, list):
            items.extend(json.dumps(v, ensure_ascii=False) for v in value)
        elif value is not None:
            items.append(json.dumps(value, ensure_ascii=False))
    return items


def repeated(before, after):
    """Bytes of `before` that `after` repeats from its start, piece by piece, and `before`'s size."""
    same = 0
    for a, b in zip(before, after):
        if a != b:
            common = os.path.commonprefix([a, b])
            same += len(common.encode())
            break
        same += len(a.encode())
    return same, sum(len(a.encode()) for a in before)


def run_line(exe, args, env, cwd, lines):
    return subprocess.run([exe, "--no-tui", "--no-color"] + args, input="".join(l + "\n" for l in lines),
                          env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=120)


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    families = list(FAMILIES)
    while args:
        arg = args.pop(0)
        if arg == "--families":
            families = args.pop(0).split(",")
        else:
            exe = os.path.abspath(arg)

    server = Server(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    scratch = tempfile.mkdtemp(prefix="prompt-prefix-bench-")
    all_met = True
    try:
        print("two user turns with different skill picks, then --continue, per family")
        for family in families:
            family_args, family_env, answer, content_type, parts = FAMILIES[family]
            Endpoint.answer, Endpoint.content_type, Endpoint.bodies = answer, content_type, []
            home = os.path.join(scratch, family)
            project = os.path.join(home, "project")
            os.makedirs(project)
            os.makedirs(os.path.join(home, "q"))
            env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "q"), BASE_URL=url,
                       OLLAMA_BASE_URL=url + "/api/chat", QORVA_MEMORY_DIR=os.path.join(home, "memory"))
            env.update(family_env)
            first = run_line(exe, family_args, env, project,
                             ["PLEASE LOOK AT THE BUILD NOW!!! @@skill=movu-plan-check",
                              "and then the docs @@skill=movu-compress"])
            resumed = run_line(exe, family_args + ["--continue"], env, project, ["one more thing, formally"])
            bodies = [json.loads(b) for b in Endpoint.bodies]
            if first.returncode != 0 or resumed.returncode != 0 or len(bodies) < 3:
                all_met = False
                print("  %-9s runs ended %d and %d with %d requests: %s" % (
                    family, first.returncode, resumed.returncode, len(bodies),
                    (first.stderr + resumed.stderr).strip().splitlines()[-1:] or ""))
                continue
            prompts = [prompt_items(b, parts) for b in bodies]
            # The hint of each forced pick reaches the model in the request of its turn.
            hinted = ["Skill hint" in prompts[i][-1] and name in prompts[i][-1]
                      for i, name in ((0, "movu-plan-check"), (1, "movu-compress"))]
            cells = []
            for i in range(1, len(prompts)):
                same, total = repeated(prompts[i - 1], prompts[i])
                met = same == total
                all_met = all_met and met
                cells.append("%d/%d B%s" % (same, total, "" if met else " (breaks)"))
            print("  %-9s %s; skill hints in their turns: %s" % (
                family, "; ".join(cells), "yes" if all(hinted) else "NO"))
            all_met = all_met and all(hinted)
        print("goal: every request repeats the whole of the one before: %s" % ("met" if all_met else "NOT met"))
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
