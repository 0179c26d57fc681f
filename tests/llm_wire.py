"""A loopback HTTP server that speaks the wire protocols of the language-model
services the package talks to (OpenAI-style chat completions, Ollama's
generate endpoint, the Gemini REST API), so the real client packages can be
exercised end to end without leaving the machine.

Each request is recorded (method, path, headers, JSON body). The server
answers as `behaviour` says: "ok" (a reply whose text is `reply`), "refuse"
(401; with `echo_key` the key is repeated in the error message, as some
services do, with `echo_key="split"` in two halves apart, "lower" lower-cased
or "spaced" one character at a time), "fail" (500),
"stall" (no answer until `stall_seconds` have passed) or "trickle" (a 200
answer whose body comes one byte a second for `stall_seconds`, never whole).
"""
import http.server
import json
import re
import threading
import time


def key_runs_in(text, key, shortest=6):
    """The runs of `shortest` letters and digits of the key that the text
    holds, in any case and with up to four other characters between two:
    what a reader could piece the key together from."""
    letters = "".join(c for c in key if c.isalnum())
    runs = {letters[at:at + shortest] for at in range(len(letters) - shortest + 1)}
    return sorted(run for run in runs
                  if re.search("[^A-Za-z0-9]{0,4}".join(map(re.escape, run)), text, re.IGNORECASE))


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def __repr__(self):
        return f"Recorded({self.method} {self.path})"


class LoopbackLLMServer:
    def __init__(self):
        self.requests = []
        self.behaviour = "ok"
        self.reply = "a reply"
        self.function_call = None  # Gemini: (name, args) answered as a function call
        self.stall_seconds = 5.0
        self.echo_key = False
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    # ------------------------------------------------------------ replies

    def _answer(self, path, body):
        if path.startswith("/v1/chat/completions"):
            return self._openai(body)
        if path.startswith("/api/generate"):
            return self._ollama(body)
        if ":generateContent" in path or ":streamGenerateContent" in path:
            return self._gemini(path, body)
        return 404, "application/json", json.dumps({"error": f"no such endpoint {path}"})

    def _openai(self, body):
        message = {"role": "assistant", "content": self.reply}
        reply = {
            "id": "chatcmpl-loopback", "object": "chat.completion", "created": int(time.time()),
            "model": body.get("model", ""),
            "choices": [{"index": 0, "message": message, "finish_reason": "stop", "logprobs": None}],
            "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5},
        }
        return 200, "application/json", json.dumps(reply)

    def _ollama(self, body):
        done = {"model": body.get("model", ""), "created_at": "2026-01-01T00:00:00Z", "response": "",
                "done": True, "done_reason": "stop", "context": [], "total_duration": 1,
                "prompt_eval_count": 1, "eval_count": 1}
        if body.get("stream", True):
            chunk = dict(done, response=self.reply, done=False)
            chunk.pop("done_reason")
            return 200, "application/x-ndjson", json.dumps(chunk) + "\n" + json.dumps(done) + "\n"
        return 200, "application/json", json.dumps(dict(done, response=self.reply))

    def _gemini(self, path, body):
        if self.function_call is not None:
            name, args = self.function_call(body) if callable(self.function_call) else self.function_call
            parts = [{"functionCall": {"name": name, "args": args}}]
        else:
            parts = [{"text": self.reply}]
        reply = {
            "candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP", "index": 0}],
            "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5},
            "modelVersion": path.split("/models/")[-1].split(":")[0],
        }
        if ":streamGenerateContent" in path:
            return 200, "text/event-stream", "data: " + json.dumps(reply) + "\r\n\r\n"
        return 200, "application/json", json.dumps(reply)

    def _refusal(self, headers):
        key = headers.get("authorization", "").removeprefix("Bearer ") or headers.get("x-goog-api-key", "")
        if self.echo_key == "split":
            half = len(key) // 2
            text = f"Incorrect API key provided: {key[:half]} (first part), {key[half:]} (last part)."
        elif self.echo_key == "lower":
            text = f"Incorrect API key provided: {key.lower()}."
        elif self.echo_key == "spaced":
            text = f"Incorrect API key provided: {' '.join(key)}."
        else:
            text = f"Incorrect API key provided: {key}." if self.echo_key else "Incorrect API key provided."
        return 401, "application/json", json.dumps(
            {"error": {"message": text, "type": "invalid_request_error", "code": 401, "status": "UNAUTHENTICATED"}})

    def _handler(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = {"raw": raw.decode("latin-1")}
                headers = {name.lower(): value for name, value in self.headers.items()}
                server.requests.append(Recorded("POST", self.path, headers, body))
                if server.behaviour == "stall":
                    time.sleep(server.stall_seconds)
                    return
                if server.behaviour == "trickle":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    try:
                        for _ in range(int(server.stall_seconds)):
                            self.wfile.write(b" ")
                            self.wfile.flush()
                            time.sleep(1.0)
                    except OSError:  # the client gave up and closed the connection
                        pass
                    self.close_connection = True
                    return
                if server.behaviour == "refuse":
                    status, kind, text = server._refusal(headers)
                elif server.behaviour == "fail":
                    status, kind, text = 500, "application/json", json.dumps(
                        {"error": {"message": "the service is down", "code": 500, "status": "INTERNAL"}})
                else:
                    status, kind, text = server._answer(self.path, body)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler
