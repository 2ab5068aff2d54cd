#!/usr/bin/env python3
"""A stand-in for the MLflow and Airflow web servers a Cloud Worker starts.

Started by the worker as the program of a service (named in the worker's services file) with the
service's own arguments: "server --host H --port P [--option value]..." for MLflow,
"webserver --hostname H --port P" for Airflow. A host "unix:PATH" listens on the Unix-domain
socket "PATH:P", as the services' web server reads such an address. It serves "/", "/dags/<id>/graph" and
"/download" (an attachment), answers "/api/v1/dags/<id>" and any POST with JSON, switches a GET of
"/echo" with "Upgrade: zlv-echo" to a protocol that answers each line with "echo " and the line,
and appends one
JSON line per event to the file named by ZLV_WEBSVC_STUB_LOG: first {"argv": [...]}, then
{"path": ..., "headers": {...}} per request (and "body" for a POST).
"""

import json
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def log(record):
    path = os.environ.get("ZLV_WEBSVC_STUB_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def option(args, *names, default=None):
    for index, arg in enumerate(args):
        if arg in names and index + 1 < len(args):
            return args[index + 1]
    return default


class Handler(BaseHTTPRequestHandler):
    # Every answer has its length: a connection serves one request after another.
    protocol_version = "HTTP/1.1"

    def _send(self, code, content_type, body, extra=()):
        data = body.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        path = self.path.split("?", 1)[0]
        if path == "/echo" and self.headers.get("Upgrade", "").lower() == "zlv-echo":
            self.send_response(101)
            self.send_header("Upgrade", "zlv-echo")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                self.wfile.write(b"echo " + line)
                self.wfile.flush()
            self.close_connection = True
        elif path.startswith("/api/v1/dags/"):
            dag_id = path[len("/api/v1/dags/"):]
            self._send(200, "application/json", json.dumps({"dag_id": dag_id, "is_paused": False}))
        elif path == "/download":
            self._send(200, "text/csv", "a,b\n1,2\n",
                       [("Content-Disposition", 'attachment; filename="result.csv"')])
        elif path == "/" or (path.startswith("/dags/") and path.endswith("/graph")):
            self._send(200, "text/html", "<html><title>service stand-in</title><body>%s</body></html>" % path)
        else:
            self._send(404, "text/plain", "not found")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        log({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
             "body": body.decode("utf-8", "replace")})
        self._send(200, "application/json", json.dumps({"received": len(body)}))

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    log({"argv": args})
    host = option(args, "--host", "--hostname", default="127.0.0.1")
    port = int(option(args, "--port", "-p", default="0"))
    if host.startswith("unix:"):
        path = "%s:%d" % (host[len("unix:"):], port)
        if os.path.exists(path):
            os.remove(path)
        UnixHTTPServer(path, Handler).serve_forever()
    else:
        ThreadingHTTPServer((host, port), Handler).serve_forever()


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if __name__ == "__main__":
    main()
