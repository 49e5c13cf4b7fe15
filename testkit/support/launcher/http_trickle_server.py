"""A trickling HTTP server for the launcher's tests.

    http_trickle_server.py --root DIR --port-file FILE [--trickle REGEX]
                           [--interval SECONDS] [--journal FILE]

Listens on a free port of 127.0.0.1 (written to the port file once it
accepts) and answers GET requests with the files below DIR (the first part
of the path, the mirror's name, is dropped): 404 for a missing file. A path
that the regular expression matches (all of them by default) gets its
status line and headers at once, with the file's whole Content-Length, and
then its body one byte every INTERVAL seconds (0.5 by default); other paths
are answered at once. Every request path is appended to the journal.
"""
import argparse
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--trickle", default="")
    parser.add_argument("--interval", type=float, default=0.5)
    parser.add_argument("--journal", default="")
    args = parser.parse_args()
    trickle = re.compile(args.trickle)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            path = unquote(self.path.split("?", 1)[0])
            if args.journal:
                with lock, open(args.journal, "a") as journal:
                    journal.write(path + "\n")
            parts = [p for p in path.split("/") if p]
            file = os.path.join(args.root, *parts[1:]) if len(parts) > 1 else ""
            if ".." in parts or not file or not os.path.isfile(file):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(file, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                if not trickle.search(path):
                    self.wfile.write(body)
                    return
                self.wfile.flush()
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(args.interval)
            except OSError:
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    temp = args.port_file + ".part"
    with open(temp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
