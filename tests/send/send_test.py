#!/usr/bin/env python3
"""pelorin-send.exe under Wine, against a server on 127.0.0.1.

  send_test.py CASE --bin BIN --wine-run SCRIPT --prefix PREFIX --work DIR [--server EXE]

CASE "stand-in": a small HTTP server of this script's own, which records
every request and answers what the case asks for: usage errors, the request
itself byte for byte, sent once, appended reports, failures resent, a server
that is down, a file rewritten.
CASE "server": the real pelorin-server (--server; exit 77 when it is not
built): sent once, resent after a refusal, nothing lost while it is down,
an annotation seen on the report page.
Every wait is bounded; servers listen on 127.0.0.1 only.
"""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HEADER = b"\r\n\r\n=========================\r\n"
FAILURES = []
CHECKS = [0]


def check(condition, what):
    CHECKS[0] += 1
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


class Env:
    def __init__(self, args):
        self.bin = args.bin
        self.wine_run = args.wine_run
        self.prefix = args.prefix
        self.work = args.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        for name in ("pelorin-send.exe", "annotations_probe.exe", "hold_report_lock.exe",
                     "Pelorin.dll"):
            shutil.copy(os.path.join(self.bin, name), self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def wine(self, *arguments, timeout=120):
        env = dict(os.environ)
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(proxy, None)
        done = subprocess.run([self.wine_run, self.prefix] + list(arguments), cwd=self.work,
                              capture_output=True, timeout=timeout, env=env)
        return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def send(self, url, *files, token="token.txt", product="SendApp", version=None):
        arguments = ["pelorin-send.exe", "--url", url, "--token-file", token, "--product", product]
        if version is not None:
            arguments += ["--version", version]
        return self.wine(*(arguments + list(files)))

    def crash(self, count=1):
        """Appends count real reports (extended, with annotations) to App.ZRL."""
        for _ in range(count):
            self.wine("annotations_probe.exe", "ex", "0", "set")
        return self.reports()

    def reports(self):
        data = self.read("App.ZRL")
        starts = [m.start() for m in re.finditer(re.escape(HEADER), data)]
        return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


def sent_entries(env, name="App.ZRL"):
    lines = env.read(name + ".sent").decode().splitlines()
    return [l for l in lines if l and not l.startswith("#")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StandIn:
    """Records each request; answers the statuses queued in .answers (then 201)."""

    def __init__(self, port):
        self.port = port
        self.requests = []
        self.answers = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                stand_in.requests.append((self.path, dict(self.headers), body))
                status = stand_in.answers.pop(0) if stand_in.answers else 201
                text = json.dumps({"reports": [{"id": "r%d" % len(stand_in.requests),
                                                "group": "g", "new": status == 201}]}).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *arguments):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def multipart(headers, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body)
    parts = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        parts[name] = (part.get_filename(), part.get_payload(decode=True))
    return parts


def stand_in_case(env):
    token = "upload-secret-5e1f"
    env.write("token.txt", (token + "\r\n").encode())
    port = free_port()
    url = "http://127.0.0.1:%d" % port

    # Bad usage: 2, and nothing is sent.
    server = StandIn(port)
    env.write("blank.txt", b"\r\n")
    usage = [
        [],
        ["--url", url, "--token-file", "token.txt", "--product", "P"],  # no file
        ["--url", url, "--token-file", "token.txt", "App.ZRL"],  # no product
        ["--url", url, "--token-file", "token.txt", "--product", "P", "--colour", "App.ZRL"],
        ["--url", url, "--token-file", "token.txt", "--product"],
        ["--url", "ftp://127.0.0.1/", "--token-file", "token.txt", "--product", "P", "App.ZRL"],
        ["--url", "http://example.com", "--token-file", "token.txt", "--product", "P", "App.ZRL"],
        ["--url", "http://127.0.0.1.example.com", "--token-file", "token.txt", "--product", "P",
         "App.ZRL"],
        ["--url", "http://user@127.0.0.1:%d" % port, "--token-file", "token.txt", "--product", "P",
         "App.ZRL"],
        ["--url", url, "--token-file", "missing.txt", "--product", "P", "App.ZRL"],
        ["--url", url, "--token-file", "blank.txt", "--product", "P", "App.ZRL"],
        ["--url", url, "--token-file", "token.txt", "--product", "P", "--version", "", "App.ZRL"],
    ]
    for arguments in usage:
        rc, out = env.wine("pelorin-send.exe", *arguments)
        check(rc == 2, "exit 2 for %s (got %d: %s)" % (arguments, rc, out))
    check(not server.requests, "a bad usage sends nothing")

    # No report file yet: nothing to send.
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and out == "App.ZRL: no reports\n", "no file: %d %r" % (rc, out))
    check(not os.path.exists(env.path("App.ZRL.sent")), "no .sent for a missing file")

    # Two reports: two requests, exactly the report's bytes each.
    reports = env.crash(2)
    check(len(reports) == 2, "two reports to send")
    rc, out = env.send(url, "App.ZRL", version="2.1.0")
    lines = out.splitlines()
    check(rc == 0, "sent: exit 0 (%d)" % rc)
    check(len(lines) == 2 and all(re.fullmatch(
        r"App\.ZRL: report \d at \d+ \(\d+ bytes\): sent, new \(201, id r\d\)", l) for l in lines),
        "one line per report sent: %r" % out)
    check(token not in out, "the token is never printed")
    check(len(server.requests) == 2, "two requests (%d)" % len(server.requests))
    for i, (path, headers, body) in enumerate(server.requests[:2]):
        check(path == "/api/v1/reports", "path %s" % path)
        check(headers.get("Authorization") == "Bearer " + token, "bearer token header")
        parts = multipart(headers, body)
        check(parts.get("product") == (None, b"SendApp"), "product field %r" % (parts.get("product"),))
        check(parts.get("version") == (None, b"2.1.0"), "version field %r" % (parts.get("version"),))
        check(parts.get("report") == ("App.ZRL", reports[i]), "report part %d is the report" % i)
        check(set(parts) == {"product", "version", "report"}, "fields %s" % sorted(parts))
    check(len(sent_entries(env)) == 2, ".sent holds the two reports")

    # Again: nothing new, nothing sent.
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and out.count("sent before") == 2 and len(server.requests) == 2,
          "a second run sends nothing: %d %r" % (rc, out))

    # A report appended later goes on the next run, and only it (no version field now).
    reports = env.crash(1)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 3, "the appended report sent: %d %r" % (rc, out))
    parts = multipart(server.requests[2][1], server.requests[2][2])
    check(parts.get("report", (0, 0))[1] == reports[2] and "version" not in parts,
          "only the new report, without a version")

    # Refused or failed: exit 1, not recorded, resent on the next run.
    reports = env.crash(1)
    for status in (500, 401, 503):
        server.answers = [status]
        rc, out = env.send(url, "App.ZRL")
        check(rc == 1 and "report 4 at" in out and "left for the next run" in out,
              "answer %d: exit 1, pending: %d %r" % (status, rc, out))
        check(len(sent_entries(env)) == 3, "answer %d is not recorded" % status)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(sent_entries(env)) == 4, "resent after the failures: %d %r" % (rc, out))
    check(multipart(*server.requests[-1][1:])["report"][1] == reports[3], "the same report resent")

    # 200 (stored before) counts as sent.
    reports = env.crash(1)
    server.answers = [200]
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and "sent, the server had it (200" in out, "200 is sent: %r" % out)

    # The server down: costs nothing but a retry.
    server.stop()
    reports = env.crash(2)
    before = env.read("App.ZRL.sent")
    rc, out = env.send(url, "App.ZRL")
    check(rc == 1 and out.count("not sent") == 2, "server down: exit 1, two pending: %r" % out)
    check(out.count("cannot connect") == 1 and out.count("the server did not answer;") == 1,
          "tried once: the rest of the run waits for the next: %r" % out)
    check(env.read("App.ZRL.sent") == before, "nothing recorded while the server is down")
    check(env.reports() == reports, "the report file is left as it was")
    env.write("Other.ZRL", b"".join(reports))
    rc, out = env.send(url, "Other.ZRL")
    check(rc == 1 and not os.path.exists(env.path("Other.ZRL.sent")),
          "no .sent is made before a report is taken: %d %r" % (rc, out))
    server = StandIn(port)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 2 and len(sent_entries(env)) == 7,
          "back up: the two sent: %d %r" % (rc, out))

    # Older reports removed from the file: none sent again. A changed report: sent anew.
    data = b"".join(reports[2:])
    env.write("App.ZRL", data)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 2, "older reports removed: nothing sent: %r" % out)
    changed = reports[3].replace(b"channel=beta", b"channel=gamma")
    env.write("App.ZRL", b"".join(reports[2:3]) + changed)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 3 and
          multipart(*server.requests[-1][1:])["report"][1] == changed, "a changed report is sent")

    # The same bytes twice are two reports: each needs its own line.
    env.write("Twice.ZRL", reports[2] * 2)
    rc, out = env.send(url, "Twice.ZRL")
    check(rc == 0 and len(server.requests) == 5 and len(sent_entries(env, "Twice.ZRL")) == 2,
          "two equal reports: both sent: %r" % out)
    env.write("Twice.ZRL", reports[2] * 3)
    rc, out = env.send(url, "Twice.ZRL")
    check(rc == 0 and out.count("sent before") == 2 and len(server.requests) == 6,
          "a third copy: only it sent: %r" % out)

    # A report being written (its writer holds the file's lock byte): the
    # file waits for the next run; once the writer is done it is read.
    env.crash(1)
    holder = subprocess.Popen([env.wine_run, env.prefix, "hold_report_lock.exe", "App.ZRL",
                               "5000"], cwd=env.work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(env.path("App.ZRL.held")) or holder.poll() is not None:
            break
        time.sleep(0.05)
    if check(os.path.exists(env.path("App.ZRL.held")), "the lock holder started"):
        rc, out = env.send(url, "App.ZRL")
        check(rc == 1 and out == "App.ZRL: a report is being written to it; left for the next run\n"
              and len(server.requests) == 6, "a report being written: left: %d %r" % (rc, out))
    holder.wait(timeout=60)
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 7, "after the writer: sent: %d %r" % (rc, out))

    # A damaged .sent line costs only a resend of its report.
    env.write("App.ZRL.sent", env.read("App.ZRL.sent") + b"garbage line\r\n12 x\r\n")
    rc, out = env.send(url, "App.ZRL")
    check(rc == 0 and len(server.requests) == 7, "unknown .sent lines are skipped: %r" % out)
    server.stop()


def fetch(method, url, token=None, data=None, headers=None, opener=None):
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with (opener or urllib.request.build_opener(urllib.request.ProxyHandler({}))).open(
                request, timeout=20) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def server_case(env, server_exe):
    data = os.path.join(env.work, "data")
    product = "SendApp"

    def tool(*arguments):
        done = subprocess.run([server_exe] + list(arguments), capture_output=True, timeout=60)
        check(done.returncode == 0, "pelorin-server %s: %s" % (arguments[:2], done.stderr))
        return done.stdout.decode().strip()

    upload = tool("token", "add", "--data", data, "--product", product)
    viewer = tool("token", "add", "--data", data, "--viewer")
    env.write("token.txt", (upload + "\n").encode())
    env.write("wrong.txt", b"not-a-known-token\n")
    port = free_port()
    url = "http://127.0.0.1:%d" % port

    def serve():
        process = subprocess.Popen([server_exe, "serve", "--data", data, "--listen",
                                    "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(env.work, "serve.log"), "ab"))
        for _ in range(200):
            try:
                if fetch("GET", url + "/healthz")[0] == 200:
                    return process
            except OSError:
                pass
            if process.poll() is not None:
                break
            time.sleep(0.1)
        check(False, "pelorin-server serve did not become ready")
        process.kill()
        return None

    def stop(process):
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=20)

    def stored():
        status, body = fetch("GET", url + "/api/v1/groups?product=" + product, token=viewer)
        check(status == 200, "groups: %d %r" % (status, body[:200]))
        return sum(g["count"] for g in json.loads(body)) if status == 200 else -1

    process = serve()
    if not process:
        return
    try:
        reports = env.crash(2)
        # Sent once.
        rc, out = env.send(url, "App.ZRL")
        check(rc == 0 and out.count("sent, new (201") == 2, "sent: %d %r" % (rc, out))
        check(stored() == 2, "two reports stored")
        rc, out = env.send(url, "App.ZRL")
        check(rc == 0 and out.count("sent before") == 2 and stored() == 2, "sent once: %r" % out)

        # Resent after a refusal (an unknown token: 401).
        env.crash(1)
        rc, out = env.send(url, "App.ZRL", token="wrong.txt")
        check(rc == 1 and "(401)" in out and len(sent_entries(env)) == 2, "401: pending: %r" % out)
        check(upload not in out and "not-a-known-token" not in out, "no token printed")
        rc, out = env.send(url, "App.ZRL")
        check(rc == 0 and out.count("sent, new (201") == 1 and stored() == 3,
              "resent after the failure: %r" % out)

        # Down: nothing lost.
        stop(process)
        process = None
        reports = env.crash(1)
        rc, out = env.send(url, "App.ZRL")
        check(rc == 1 and len(sent_entries(env)) == 3, "server down: pending: %r" % out)
        process = serve()
        if not process:
            return
        rc, out = env.send(url, "App.ZRL")
        check(rc == 0 and stored() == 4 and len(sent_entries(env)) == 4, "back up: %r" % out)

        # The annotation set before the crash, on the report's page.
        status, body = fetch("GET", url + "/api/v1/groups?product=" + product, token=viewer)
        group = json.loads(body)[0]["id"]
        status, body = fetch("GET", url + "/api/v1/groups/%s/reports" % group, token=viewer)
        check(status == 200, "a group's reports: %d" % status)
        found = re.search(rb'"id"\s*:\s*"?([^",}]+)', body)
        check(found is not None, "a report id in %r" % body[:200])
        if found:
            report = found.group(1).decode()
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                 urllib.request.HTTPCookieProcessor())
            # Logged in as a browser is: the form, its hidden value, the same origin.
            status, form = fetch("GET", url + "/login", opener=opener)
            csrf = re.search(rb'name="csrf" value="([^"]*)"', form)
            check(status == 200 and csrf is not None, "the login form: %d" % status)
            fields = urllib.parse.urlencode({"csrf": csrf.group(1).decode() if csrf else "",
                                             "token": viewer}).encode()
            status, _ = fetch("POST", url + "/login", data=fields, opener=opener,
                              headers={"Content-Type": "application/x-www-form-urlencoded",
                                       "Origin": url})
            check(status == 200, "logged in and led to /: %d" % status)
            status, page = fetch("GET", url + "/reports/" + report, opener=opener)
            check(status == 200 and
                  b"<tr><th>channel</th><td>beta</td></tr>" in page and
                  b"<tr><th>note</th><td>line one??line?two</td></tr>" in page,
                  "the annotations on the report page: %d" % status)
    finally:
        if process:
            stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["stand-in", "server"])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--server")
    args = parser.parse_args()
    if args.case == "server" and not (args.server and os.access(args.server, os.X_OK)):
        print("skipped: no pelorin-server at %s (build the host preset)" % args.server)
        return 77
    env = Env(args)
    if args.case == "stand-in":
        stand_in_case(env)
    else:
        server_case(env, args.server)
    print("%s: %d checks, %s" % (args.case, CHECKS[0],
                                 "ok" if not FAILURES else "%d failed" % len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
