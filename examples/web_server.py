"""A small web server (standard library only) whose handler you edit while it serves.

Run it with `tessaly run examples/web_server.py` and open http://127.0.0.1:8000/ (the port is
EXAMPLE_PORT, if set). Change the text that `render` returns and save: the next request gets
the new page, and the visit counter, which lives in this module's memory, keeps counting.
"""
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(os.environ.get("EXAMPLE_PORT", "8000"))
visits = 0


def render(count):
    return f"Hello from the example server (visit {count})\n"


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        global visits
        visits += 1
        body = render(visits).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass  # keep the terminal for the engine's reload lines


def main():
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    print(f"serving on http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
