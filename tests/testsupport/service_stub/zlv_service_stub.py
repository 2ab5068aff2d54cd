#!/usr/bin/env python3
"""A stand-in for the Kubernetes-based service on loopback, for tests and for trying the client.

    python3 zlv_service_stub.py [--port N] [--log FILE] [--user EMAIL:PASSWORD]
                                [--delay SECONDS] [--never-answer] [--cluster-error]

Prints "PORT <n>" on its first line once it listens on 127.0.0.1. Every request is answered
by a route from the route modules beside this file (stub_routes_*.py); each module has
register(state, routes), adding handlers as routes[(method, path)] = handler, where a handler
takes (state, request) and returns (status, json_object). Reset codes and other mail go to the
log (standard error without --log). --delay holds every answer back for that long (a slow
service); --never-answer reads requests and never answers them (a service that hangs);
--cluster-error makes the cluster definition fail (500) while logins still work.
"""

import argparse
import glob
import importlib.util
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path.split('?', 1)[0]
        self.query = handler.path.split('?', 1)[1] if '?' in handler.path else ''
        self.headers = handler.headers
        self.body = body

    def json(self):
        try:
            value = json.loads(self.body.decode('utf-8') or '{}')
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def bearer(self):
        value = self.headers.get('Authorization', '')
        return value[7:] if value.startswith('Bearer ') else ''


class State:
    """What the routes share; guarded by `lock`."""

    def __init__(self, log_path, users, delay=0.0, never_answer=False):
        self.lock = threading.Lock()
        self.users = dict(users)
        self.delay = delay
        self.never_answer = never_answer
        self._log_path = log_path

    def log(self, text):
        line = text.rstrip('\n') + '\n'
        if self._log_path:
            with open(self._log_path, 'a', encoding='utf-8') as log_file:
                log_file.write(line)
        else:
            sys.stderr.write(line)
            sys.stderr.flush()


def load_routes(state):
    routes = {}
    folder = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(folder, 'stub_routes_*.py'))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(state, routes)
    return routes


def make_handler(state, routes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def _answer(self):
            length = int(self.headers.get('Content-Length') or 0)
            body = self.rfile.read(length) if length > 0 else b''
            request = Request(self, body)
            if state.never_answer:
                state.log('request %s %s (not answered)' % (request.method, request.path))
                threading.Event().wait()
            if state.delay > 0:
                time.sleep(state.delay)
            route = routes.get((request.method, request.path))
            if route is None:
                status, value = 404, {'error': 'Not found'}
            else:
                try:
                    status, value = route(state, request)
                except Exception as error:  # the stub answers, whatever a route did
                    status, value = 500, {'error': str(error)}
            data = json.dumps(value).encode('utf-8')
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = _answer
        do_POST = _answer
        do_PUT = _answer
        do_DELETE = _answer

        def log_message(self, format, *args):
            state.log('request ' + (format % args))

    return Handler


def main():
    parser = argparse.ArgumentParser(description='Loopback stand-in of the Kubernetes-based service.')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--log', default='')
    parser.add_argument('--user', action='append', default=[],
                        help='EMAIL:PASSWORD of an account (default user@example.org:secret)')
    parser.add_argument('--delay', type=float, default=0.0, help='seconds before every answer')
    parser.add_argument('--never-answer', action='store_true', help='read requests and never answer')
    parser.add_argument('--cluster-error', action='store_true', help='the cluster definition fails')
    arguments = parser.parse_args()
    users = [entry.split(':', 1) for entry in arguments.user if ':' in entry] or [('user@example.org', 'secret')]
    state = State(arguments.log, users, arguments.delay, arguments.never_answer)
    state.cluster_error = arguments.cluster_error
    routes = load_routes(state)
    server = ThreadingHTTPServer(('127.0.0.1', arguments.port), make_handler(state, routes))
    server.daemon_threads = True
    print('PORT %d' % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
