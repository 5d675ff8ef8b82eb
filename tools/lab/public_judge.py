#!/usr/bin/python3
"""Stand-ins for the public proxy judges of the loopback lab, one kind per process.

    /usr/bin/python3 tools/lab/public_judge.py --mode MODE --listen 127.0.2.6:8080 \
        [--access-log FILE]

MODE is one of
  cgi-dump      an "azenv" page: HTML around lines "NAME = value" (REMOTE_ADDR, REQUEST_URI,
                QUERY_STRING, the request headers as HTTP_* variables), as CGI scripts see them
  bare-address  the client's address and a newline, as the "what is my IP" services answer
  garbage       200 with a page of random words: no address, no echo of the query
  silent        accepts connections and reads, but never answers (until the client leaves)

Every mode reports the TCP peer it saw (through a proxy: the proxy's exit) in the access log,
one line per request or connection: peer, request line (or "-"), status, bytes sent.
Prints "listening on ADDRESS:PORT" once it accepts connections (port 0 picks a free one).
Standard library only, for the system Python; listens on 127.0.0.0/8 only.
"""

import argparse
import http.server
import ipaddress
import random
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

# A client that sends nothing for this long is dropped; a silent judge keeps a client at most
# SILENT_HOLD seconds. Both only keep threads from piling up.
CLIENT_TIMEOUT = 10
SILENT_HOLD = 120
# Clients served at once; the rest are closed at accept.
MAX_CLIENTS = 64
# What a silent judge reads from one client before it stops reading.
SILENT_READ_LIMIT = 64 * 1024

WORDS = (
    "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt "
    "ut labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco "
    "laboris nisi aliquip ex ea commodo consequat domain parked for sale contact owner"
).split()


class AccessLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._out = open(path, "a", encoding="utf-8") if path else sys.stdout

    def write(self, peer, line, status, size):
        # The request line is the client's: keep it printable and on one line.
        line = "".join(c if c.isprintable() else "?" for c in line[:200])
        with self._lock:
            self._out.write(f'{peer} "{line}" {status} {size}\n')
            self._out.flush()


def cgi_variables(handler):
    """The CGI environment a script would see for this request, in the order pages print it."""
    target = handler.path
    query = urllib.parse.urlsplit(target).query
    variables = [
        ("REMOTE_ADDR", handler.client_address[0]),
        ("REMOTE_PORT", str(handler.client_address[1])),
        ("REQUEST_METHOD", handler.command),
        ("REQUEST_URI", target),
        ("QUERY_STRING", query),
        ("SERVER_PROTOCOL", handler.request_version),
        ("REQUEST_TIME", str(int(time.time()))),
    ]
    merged = {}
    for name, value in handler.headers.items():
        # Web servers drop header names with underscores, so that "X_Forwarded_For" cannot pose
        # as X-Forwarded-For once dashes become underscores.
        if "_" in name:
            continue
        key = name.upper().replace("-", "_")
        if key not in ("CONTENT_TYPE", "CONTENT_LENGTH"):
            key = "HTTP_" + key
        merged[key] = merged[key] + ", " + value if key in merged else value
    variables.extend(merged.items())
    return variables


def one_line(value):
    # Folded or odd header values must not start lines of their own.
    return "".join(c if c.isprintable() else " " for c in value)


def markup_safe(value):
    # The page is HTML: no header a client sends may open a tag in it. "&" stays, as the
    # scripts print query strings.
    return value.replace("<", "&lt;").replace(">", "&gt;")


def cgi_dump_page(handler):
    lines = "".join(
        f"{name} = {markup_safe(one_line(value))}\n"
        for name, value in cgi_variables(handler)
    )
    return (
        "<html>\n<head>\n<title>AZ Environment variables</title>\n</head>\n<body>\n<pre>\n"
        + lines
        + "</pre>\n</body>\n</html>\n"
    )


def garbage_page():
    # Letters and spaces only: nothing in it can be read as an address.
    words = " ".join(random.choice(WORDS) for _ in range(random.randint(20, 60)))
    title = " ".join(random.choice(WORDS) for _ in range(3))
    return f"<html><head><title>{title}</title></head><body><p>{words}</p></body></html>\n"


class JudgeHandler(http.server.BaseHTTPRequestHandler):
    """One request per connection (HTTP/1.0); the request line and headers are read with the
    standard library's bounds (64 KiB a line, 100 headers)."""

    server_version = "veilstrand-lab-judge"
    sys_version = ""
    timeout = CLIENT_TIMEOUT

    def do_GET(self):
        mode = self.server.mode
        if mode == "cgi-dump":
            body, kind = cgi_dump_page(self), "text/html; charset=utf-8"
        elif mode == "bare-address":
            body, kind = self.client_address[0] + "\n", "text/plain"
        else:
            body, kind = garbage_page(), "text/html; charset=utf-8"
        data = body.encode("utf-8")
        self._body_size = 0 if self.command == "HEAD" else len(data)
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_HEAD = do_GET

    def log_request(self, code="-", size="-"):
        size = getattr(self, "_body_size", size)
        self.server.access.write(self.client_address[0], self.requestline, code, size)

    def log_error(self, format, *args):
        pass  # log_request notes the status of a refused request already


class SilentHandler(socketserver.BaseRequestHandler):
    """Reads what the client sends and never writes a byte."""

    def handle(self):
        peer = self.client_address[0]
        self.server.access.write(peer, "-", "accepted", 0)
        deadline = time.monotonic() + SILENT_HOLD
        received = 0
        self.request.settimeout(1.0)
        while time.monotonic() < deadline:
            try:
                data = self.request.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            received += len(data)
            if received >= SILENT_READ_LIMIT:
                # Hold the connection without reading: the client's sends fill the buffers.
                time.sleep(max(0.0, deadline - time.monotonic()))
                break
        self.server.access.write(peer, "-", "closed", 0)


class JudgeServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    # TCPServer, not HTTPServer: HTTPServer looks up the host's name in the DNS at start.
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, handler, mode, access):
        self.mode = mode
        self.access = access
        self._slots = threading.BoundedSemaphore(MAX_CLIENTS)
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        if not self._slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()


def loopback_endpoint(text):
    address, colon, port = text.rpartition(":")
    try:
        if not colon or ipaddress.IPv4Address(address) not in ipaddress.ip_network("127.0.0.0/8"):
            raise ValueError
        number = int(port)
        if not 0 <= number <= 65535:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a loopback ADDRESS:PORT: {text}")
    return address, number


def main():
    parser = argparse.ArgumentParser(description="A stand-in for a public proxy judge.")
    parser.add_argument("--mode", required=True,
                        choices=("cgi-dump", "bare-address", "garbage", "silent"))
    parser.add_argument("--listen", required=True, type=loopback_endpoint,
                        help="ADDRESS:PORT on 127.0.0.0/8")
    parser.add_argument("--access-log", help="file to append one line per request to")
    options = parser.parse_args()

    handler = SilentHandler if options.mode == "silent" else JudgeHandler
    try:
        server = JudgeServer(options.listen, handler, options.mode, AccessLog(options.access_log))
    except OSError as error:
        address, port = options.listen
        print(f"public_judge: cannot listen on {address}:{port}: {error}", file=sys.stderr)
        return 1
    address, port = server.server_address[:2]
    # Scripts and tests read the port from this line.
    print(f"listening on {address}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
