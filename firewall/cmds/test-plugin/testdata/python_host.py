#!/usr/bin/python3
"""A plugin host on another gRPC stack (Python's grpcio) for end-to-end tests.

It starts a plugin executable the way the firewall does (cookie in the
environment, handshake line on standard output), talks to it over the Unix
socket it names, serves the configuration and notification services on a
back-channel announced through the broker stream, and plays the firewall:
the plugin's HTTPS traffic goes through https_proxy to a loopback port here,
which reads the proxy request, hangs up and asks the plugin's decider and
reporter about the connection. Nothing leaves the machine.

Like the reference host it ends the answer stream of a notification without
plugin-answered actions at once, without writing (a trailers-only end), and
it ends a watch it has nothing for the same way.

The stubs are generated at start from the repository's schema files with
Debian's protoc and grpc_python_plugin. The outcome is one JSON object on
standard output; the plugin's standard error is copied to ours.

  python_host.py --plugin PATH --proto-dir DIR --cookie WORD --work DIR
                 [--scenario NAME] [--static-config JSON] [--timeout S]

Scenarios:
  selftests      answer "start", wait for the six results postings, Shutdown
  refuse-launch  refuse the launch question with a host error, Shutdown
  not-now        answer "not-now", Shutdown
  watch          (a plugin that watches options) serve its watches: a key
                 listed in --refuse-key is refused with a host error, every
                 other watch ends at once; stop it through the controller
  flood          never read the plugin's output relay, and make --calls
                 Configure calls (answered "not-now") and decider calls whose
                 request the plugin's protobuf library complains about on
                 standard error; every call must be answered; Shutdown
  burst          answer "not-now", then 4 bursts of --calls concurrent decider
                 calls with a health check beside every fourth, all in flight
                 at once on the one connection; every call must be answered;
                 Shutdown
  killed         print {"plugin_pid": N, "socket": PATH} once configured and
                 wait to be killed (the plugin is not tied to this process)
"""

import argparse
import ctypes
import glob
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent import futures

TEST_DOMAIN = "example.com."
OTHER_DOMAIN = "other.test."
REFUSAL_TEXT = "the host refuses: notifications are switched off for this plugin"
WATCH_REFUSAL_TEXT = "the host refuses: plugins may not watch this option"

# Verdicts and connection types of the schema.
VERDICT_UNDECIDED, VERDICT_ACCEPT, VERDICT_DROP = 0, 2, 4
CONNECTION_TYPE_IP, CONNECTION_TYPE_DNS = 1, 2


def generate_stubs(proto_dir, out):
    os.makedirs(out, exist_ok=True)
    # The plugin's schema, and the facility's in its own folder: each is
    # compiled with its folder as the path, so the modules sit side by side.
    for d in (proto_dir, os.path.join(proto_dir, "plugin")):
        protos = sorted(glob.glob(os.path.join(d, "*.proto")))
        cmd = ["protoc", "-I", d, "-I", "/usr/include",
               "--python_out=" + out, "--grpc_out=" + out,
               "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin"] + protos
        subprocess.run(cmd, check=True)
    sys.path.insert(0, out)


def die_with_parent():
    # The plugin must not outlive this host, however the host ends.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Report:
    def __init__(self):
        self.mu = threading.Lock()
        self.data = {
            "handshake": None,
            "configure_error": None,
            "notifications": [],   # [event_id, message, plugin-answered actions]
            "results": [],         # messages of the results postings
            "firewall": [],        # proxy targets seen
            "decide_calls": 0,
            "report_calls": 0,
            "traffic_calls": 0,
            "traffic_failures": [],
            "flood_answered": 0,
            "flood_failures": [],
            "burst_answered": 0,
            "burst_failures": [],
            "watches": [],         # [keys, outcome]
            "options": [],
            "reason": None,
            "shutdown_error": None,
            "exit_status": None,
            "errors": [],
        }
        self.changed = threading.Condition(self.mu)

    def add(self, key, value):
        with self.mu:
            self.data[key].append(value)
            self.changed.notify_all()

    def set(self, key, value):
        with self.mu:
            self.data[key] = value
            self.changed.notify_all()

    def bump(self, key):
        with self.mu:
            self.data[key] += 1

    def wait(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.mu:
            while not pred(self.data):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--cookie", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--scenario", default="selftests")
    ap.add_argument("--static-config", default="")
    ap.add_argument("--refuse-key", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()

    generate_stubs(args.proto_dir, os.path.join(args.work, "stubs"))
    import grpc
    import base_pb2, base_pb2_grpc
    import config_pb2, config_pb2_grpc
    import decider_pb2, decider_pb2_grpc
    import grpc_broker_pb2, grpc_broker_pb2_grpc
    import grpc_controller_pb2, grpc_controller_pb2_grpc
    import health_pb2, health_pb2_grpc
    import network_pb2
    import notification_pb2, notification_pb2_grpc
    import reporter_pb2, reporter_pb2_grpc

    report = Report()
    stop = threading.Event()

    def connection(n, ctype, domain):
        c = network_pb2.Connection(id="conn-%d-%d" % (n, ctype), type=ctype,
                                   external=True, ip_version=4,
                                   ip_protocol=6 if ctype == CONNECTION_TYPE_IP else 17,
                                   local_ip="127.0.0.1", local_port=40000 + n,
                                   started=int(time.time()))
        c.entity.domain = domain
        c.entity.ip = "127.0.0.2"
        c.entity.port = 443 if ctype == CONNECTION_TYPE_IP else 53
        c.process.name = "curl"
        c.process.process_id = 1
        return c

    # The firewall's view of the plugin's traffic: a proxy port on loopback.
    proxy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(16)
    proxy_url = "http://127.0.0.1:%d" % proxy.getsockname()[1]

    # The back-channel server: the host's configuration and notifications.
    class Notifications(notification_pb2_grpc.NotificationServiceServicer):
        def CreateNotification(self, request, context):
            n = request.notification
            answered = [a.id for a in n.actions if a.WhichOneof("action_type") is None]
            report.add("notifications", [n.event_id, n.message, answered])
            if n.event_id == "test-plugin:tests-launched":
                report.add("results", n.message)
            if not answered:
                return  # ended at once, nothing written
            if args.scenario == "refuse-launch":
                context.abort(grpc.StatusCode.PERMISSION_DENIED, REFUSAL_TEXT)
            answer = "not-now" if args.scenario in ("not-now", "flood", "burst") else "start"
            yield notification_pb2.CreateNotificationResponse(selected_action_id=answer)

    class Config(config_pb2_grpc.ConfigServiceServicer):
        def RegisterOption(self, request, context):
            report.add("options", request.option.key)
            return config_pb2.RegisterResponse()

        def GetValue(self, request, context):
            return config_pb2.GetValueResponse(value=config_pb2.Value(string="low"))

        def WatchValues(self, request, context):
            keys = list(request.keys)
            if any(k in args.refuse_key for k in keys):
                report.add("watches", [keys, "refused"])
                context.abort(grpc.StatusCode.PERMISSION_DENIED, WATCH_REFUSAL_TEXT)
            report.add("watches", [keys, "ended"])
            return
            yield  # a server stream

    back = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    notification_pb2_grpc.add_NotificationServiceServicer_to_server(Notifications(), back)
    config_pb2_grpc.add_ConfigServiceServicer_to_server(Config(), back)
    back_path = os.path.join(args.work, "backchannel.sock")
    back.add_insecure_port("unix:" + back_path)
    back.start()

    env = dict(os.environ)
    for k in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    env.update({
        "GATEWRIGHT_PLUGIN": args.cookie,
        "PLUGIN_MIN_PORT": "10000",
        "PLUGIN_MAX_PORT": "25000",
        "PLUGIN_PROTOCOL_VERSIONS": "1",
        "TMPDIR": args.work,
        "https_proxy": proxy_url,
        "HTTPS_PROXY": proxy_url,
    })
    proc = subprocess.Popen([args.plugin], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=None if args.scenario == "killed" else die_with_parent)

    def copy_stderr():
        for line in proc.stderr:
            sys.stderr.write("plugin: " + line.decode("utf-8", "replace"))
            sys.stderr.flush()
    threading.Thread(target=copy_stderr, daemon=True).start()

    lines = queue.Queue()

    def read_stdout():
        for line in proc.stdout:
            lines.put(line.decode("utf-8", "replace"))
        lines.put(None)
    threading.Thread(target=read_stdout, daemon=True).start()

    def finish(code):
        stop.set()
        try:
            proxy.close()
        except OSError:
            pass
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        back.stop(0)
        print(json.dumps(report.data, indent=1))
        sys.stdout.flush()
        os._exit(code)

    def fail(text):
        report.add("errors", text)
        finish(1)

    # However the plugin behaves, this host ends by itself.
    watchdog = threading.Timer(3 * args.timeout + 30,
                               lambda: fail("the run took too long"))
    watchdog.daemon = True
    watchdog.start()

    try:
        handshake = lines.get(timeout=30)
    except queue.Empty:
        fail("no handshake line within 30 s")
    if handshake is None:
        fail("plugin exited before its handshake")
    report.set("handshake", handshake.strip())
    parts = handshake.strip().split("|")
    if len(parts) < 5 or parts[0] != "1" or parts[1] != "1" or parts[2] != "unix" \
            or parts[4] != "grpc":
        fail("unusable handshake line: %r" % handshake)
    conn = grpc.insecure_channel("unix:" + parts[3])
    try:
        grpc.channel_ready_future(conn).result(timeout=10)
    except grpc.FutureTimeoutError:
        fail("cannot connect to the plugin")

    health = health_pb2_grpc.HealthStub(conn)
    status = health.Check(health_pb2.HealthCheckRequest(service="plugin"), timeout=10)
    if status.status != health_pb2.HealthCheckResponse.SERVING:
        fail("plugin not serving: %s" % status)

    # The broker stream announces the back-channel as connection 1.
    outgoing = queue.Queue()

    def broker_requests():
        while True:
            item = outgoing.get()
            if item is None:
                return
            yield item
    broker = grpc_broker_pb2_grpc.GRPCBrokerStub(conn)
    broker_call = broker.StartStream(broker_requests())

    def drain_broker():
        try:
            for _ in broker_call:
                pass
        except grpc.RpcError:
            pass
    threading.Thread(target=drain_broker, daemon=True).start()
    outgoing.put(grpc_broker_pb2.ConnInfo(service_id=1, network="unix", address=back_path))

    base = base_pb2_grpc.BaseServiceStub(conn)
    decider = decider_pb2_grpc.DeciderServiceStub(conn)
    reporter = reporter_pb2_grpc.ReporterServiceStub(conn)

    def see_connection(n):
        # As the firewall: ask the decider, ignore a drop, report the verdict.
        for ctype in (CONNECTION_TYPE_DNS, CONNECTION_TYPE_IP):
            c = connection(n, ctype, TEST_DOMAIN)
            d = decider.DecideOnConnection(
                decider_pb2.DecideOnConnectionRequest(connection=c), timeout=10)
            report.bump("decide_calls")
            c.verdict = VERDICT_ACCEPT if d.verdict in (VERDICT_DROP, VERDICT_UNDECIDED) \
                else d.verdict
            reporter.ReportConnection(reporter_pb2.ReportConnectionRequest(connection=c),
                                      timeout=10)
            report.bump("report_calls")

    def serve_proxy():
        n = 0
        while not stop.is_set():
            try:
                s, _ = proxy.accept()
            except OSError:
                return
            n += 1
            data = b""
            s.settimeout(5)
            try:
                while b"\r\n\r\n" not in data and len(data) < 8192:
                    got = s.recv(4096)
                    if not got:
                        break
                    data += got
            except OSError:
                pass
            s.close()
            target = data.split(b"\r\n", 1)[0].decode("latin-1")
            if target.startswith("CONNECT "):
                target = target.split(" ")[1]
            report.add("firewall", target)
            if target == "example.com:443":
                try:
                    see_connection(n)
                except grpc.RpcError as e:
                    report.add("errors", "firewall call failed: %s" % e.details())
    threading.Thread(target=serve_proxy, daemon=True).start()

    def traffic():
        # Other connections keep flowing while the plugin asks and tests.
        n = 0
        while not stop.is_set():
            n += 1
            try:
                c = connection(n, CONNECTION_TYPE_IP, OTHER_DOMAIN)
                d = decider.DecideOnConnection(
                    decider_pb2.DecideOnConnectionRequest(connection=c), timeout=10)
                if args.scenario != "watch" and d.verdict != VERDICT_UNDECIDED:
                    report.add("traffic_failures", "verdict %d" % d.verdict)
                c.verdict = VERDICT_ACCEPT
                reporter.ReportConnection(reporter_pb2.ReportConnectionRequest(connection=c),
                                          timeout=10)
                report.bump("traffic_calls")
            except grpc.RpcError as e:
                if not stop.is_set():
                    report.add("traffic_failures", "%s: %s" % (e.code(), e.details()))
            stop.wait(0.02)
    traffic_thread = threading.Thread(target=traffic, daemon=True)
    traffic_thread.start()

    req = base_pb2.ConfigureRequest(base_directory=args.work, plugin_name="test-plugin",
                                    backchannel_id=1,
                                    static_config=args.static_config.encode())
    try:
        base.Configure(req, timeout=args.timeout)
    except grpc.RpcError as e:
        report.set("configure_error", e.details())

    if args.scenario == "selftests" and report.data["configure_error"] is None:
        def done(d):
            return len(d["results"]) >= 6
        if not report.wait(done, args.timeout):
            report.add("errors", "the six results postings did not arrive")

    if args.scenario == "killed":
        print(json.dumps({"plugin_pid": proc.pid, "socket": parts[3]}))
        sys.stdout.flush()
        stop.wait()  # until killed, or the watchdog
        finish(1)

    if args.scenario == "flood":
        # A string field with bytes that are no UTF-8: the plugin's protobuf
        # library writes a complaint to standard error for each such request.
        raw = conn.unary_unary(
            "/norvel.gatewright.plugin.proto.DeciderService/DecideOnConnection",
            request_serializer=None, response_deserializer=None)
        bad = b"\x0a\x10\x4a\x0e\x1a\x0c" + b"\xff\xfe bad name!"
        for i in range(args.calls):
            # Each Configure dials a back-channel of its own.
            outgoing.put(grpc_broker_pb2.ConnInfo(service_id=2 + i, network="unix",
                                                  address=back_path))
            req.backchannel_id = 2 + i
            try:
                base.Configure(req, timeout=30)
                report.bump("flood_answered")
            except grpc.RpcError as e:
                report.add("flood_failures", "configure %d: %s %s" % (i, e.code(), e.details()))
                break
            try:
                raw(bad, timeout=30)
                report.bump("flood_answered")
            except grpc.RpcError as e:
                if e.code() in (grpc.StatusCode.INTERNAL, grpc.StatusCode.UNIMPLEMENTED):
                    report.bump("flood_answered")  # refused as unreadable: answered
                else:
                    report.add("flood_failures", "decide %d: %s %s" % (i, e.code(), e.details()))
                    break

    if args.scenario == "burst":
        for _ in range(4):
            calls = []
            for i in range(args.calls):
                c = connection(i, CONNECTION_TYPE_IP, OTHER_DOMAIN)
                calls.append(("decide", decider.DecideOnConnection.future(
                    decider_pb2.DecideOnConnectionRequest(connection=c), timeout=30)))
                if i % 4 == 0:
                    calls.append(("health", health.Check.future(
                        health_pb2.HealthCheckRequest(service="plugin"), timeout=30)))
            for kind, f in calls:
                try:
                    f.result()
                    report.bump("burst_answered")
                except grpc.RpcError as e:
                    report.add("burst_failures", "%s: %s %s" % (kind, e.code(), e.details()))

    if args.scenario == "watch":
        d = decider.DecideOnConnection(decider_pb2.DecideOnConnectionRequest(
            connection=connection(0, CONNECTION_TYPE_IP, OTHER_DOMAIN)), timeout=10)
        report.set("reason", d.reason)

    # Let the background traffic see the plugin a little longer, then stop it.
    time.sleep(0.1)
    stop.set()
    traffic_thread.join(15)
    if args.scenario == "watch":
        # A plain plugin ends when the controller stops its server.
        controller = grpc_controller_pb2_grpc.GRPCControllerStub(conn)
        try:
            controller.Shutdown(grpc_controller_pb2.Empty(), timeout=10)
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.UNAVAILABLE:
                report.set("shutdown_error", e.details())
    else:
        try:
            base.Shutdown(base_pb2.ShutdownRequest(), timeout=10)
        except grpc.RpcError as e:
            report.set("shutdown_error", e.details())
    try:
        report.set("exit_status", proc.wait(timeout=10))
    except subprocess.TimeoutExpired:
        report.add("errors", "the plugin did not exit within 10 s of its shutdown")
    outgoing.put(None)
    conn.close()
    finish(0)


if __name__ == "__main__":
    main()
