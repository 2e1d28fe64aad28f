"""MetaService: argument handling of setup, the library's configuration checks, and main running
in a child process until SIGTERM or SIGINT."""

import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time

import pytest

from hoard_hybrid import LocalConfig, MetaConfig, MetaService

HRD_ERR_INVALID_ARGUMENT = -2
HRD_ERR_BAD_STATE = -12
START_TIMEOUT_S = 30


def test_meta_service_class():
    with pytest.raises(TypeError):
        MetaService()
    assert MetaService.setup.__doc__.strip().endswith("Set meta service startup config.")
    assert MetaService.main.__doc__.strip().endswith(
        "Start the meta service process directly. This is a blocking call.")


def test_setup_takes_the_config_by_position_or_keyword():
    assert MetaService.setup(MetaConfig()) == 0
    assert MetaService.setup(config=MetaConfig()) == 0


@pytest.mark.parametrize("args,kwargs", [((None,), {}), ((LocalConfig(),), {}), ((), {}),
                                         ((), {"cfg": MetaConfig()})])
def test_setup_refuses_anything_but_a_meta_config(args, kwargs):
    with pytest.raises(TypeError):
        MetaService.setup(*args, **kwargs)


def _config(**fields):
    c = MetaConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize("fields,fault", [
    ({"meta_service_url": "localhost"}, "meta_service_url"),
    ({"meta_service_url": "127.0.0.1:65536"}, "meta_service_url"),
    ({"meta_service_url": "http://127.0.0.1:80"}, "meta_service_url"),
    ({"meta_service_url": ""}, "meta_service_url"),
    ({"meta_service_url": "host name:80"}, "meta_service_url"),
    ({"metrics_url": "ftp://h:1"}, "metrics_url"),
    ({"metrics_url": "h:"}, "metrics_url"),
    ({"evict_threshold_high": 101, "evict_threshold_low": 50}, "evict_threshold_high"),
    ({"evict_threshold_high": 80, "evict_threshold_low": 80}, "evict_threshold_low"),
    ({"log_output_target": "file", "log_path": ""}, "log_path"),
    ({"log_output_target": "both", "log_rotation_file_size": 0}, "log_rotation_file_size"),
    ({"log_output_target": "file", "log_rotation_file_count": -1}, "log_rotation_file_count"),
    ({"ha_enable": True, "config_store_url": ""}, "config_store_url"),
])
def test_setup_refuses_a_bad_configuration_with_one_error_line(capfd, fields, fault):
    assert MetaService.setup(_config(**fields)) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and fault in errors[0], errors


@pytest.mark.parametrize("fields", [
    {"meta_service_url": "tcp://127.0.0.1:7000"},
    {"meta_service_url": "[::1]:7000"},
    {"metrics_url": "http://127.0.0.1:9100"},
    {"metrics_url": "127.0.0.1:9100"},
    {"evict_threshold_high": 100, "evict_threshold_low": 0},
    {"log_output_target": "file", "log_path": "/tmp/x", "log_rotation_file_count": 0},
])
def test_setup_accepts_good_configurations(fields):
    assert MetaService.setup(_config(**fields)) == 0


def test_setup_on_an_address_other_hosts_reach_needs_a_way_in(capfd, monkeypatch, tmp_path):
    config = _config(meta_service_url="meta-0.cluster.local:1")
    monkeypatch.delenv("HOARD_CLUSTER_SECRET_FILE", raising=False)
    monkeypatch.delenv("HOARD_META_INSECURE", raising=False)
    assert MetaService.setup(config) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 1, errors
    assert "HOARD_CLUSTER_SECRET_FILE" in errors[0] and "TLS" in errors[0], errors

    secret = tmp_path / "cluster.secret"
    secret.write_text("0123456789abcdef0123456789abcdef\n")
    secret.chmod(0o600)
    monkeypatch.setenv("HOARD_CLUSTER_SECRET_FILE", str(secret))
    assert MetaService.setup(config) == 0
    secret.chmod(0o644)  # a secret anyone may read is refused
    assert MetaService.setup(config) == HRD_ERR_INVALID_ARGUMENT

    monkeypatch.delenv("HOARD_CLUSTER_SECRET_FILE")
    monkeypatch.setenv("HOARD_META_INSECURE", "1")
    assert MetaService.setup(config) == 0


def test_several_faults_give_one_line_each(capfd):
    c = _config(meta_service_url="nope", evict_threshold_low=95, evict_threshold_high=90)
    assert MetaService.setup(c) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 2


class ServiceProcess:
    """A child process running the meta service; reads its output line by line with a deadline."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self._pending = ""  # read from the pipe, not yet a whole line
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.proc.stdout, selectors.EVENT_READ)

    def wait_for(self, needle, timeout=START_TIMEOUT_S):
        # Reads the pipe itself: readline() would buffer lines that came in one chunk out of
        # select()'s sight, and the wait would end before looking at them.
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while "\n" in self._pending:
                line, self._pending = self._pending.split("\n", 1)
                self.lines.append(line)
                if needle in line:
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._sel.select(timeout=remaining):
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self._pending += chunk.decode(errors="replace")
        raise AssertionError(f"no line with {needle!r}; output so far: {self.lines}")

    def finish(self, timeout=START_TIMEOUT_S):
        out, _ = self.proc.communicate(timeout=timeout)
        self.lines += (self._pending + out).splitlines()
        self._pending = ""
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def service_process():
    started = []

    def start(argv):
        p = ServiceProcess(argv)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


RUN_SERVICE = """
import sys
from hoard_hybrid import MetaConfig, MetaService
c = MetaConfig()
c.meta_service_url = "127.0.0.1:0"
c.log_output_target = sys.argv[1]
c.log_path = sys.argv[2]
assert MetaService.setup(c) == 0
sys.exit(MetaService.main())
"""


def _address(line):
    return re.search(r"listening on (\S+)", line).group(1)


def _speaks_http2(address):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        header = b""
        while len(header) < 9:
            chunk = s.recv(9 - len(header))
            if not chunk:
                break
            header += chunk
    return len(header) == 9 and header[3] == 0x04  # the server's SETTINGS frame


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_main_serves_until_a_stop_signal_then_returns_zero(service_process, tmp_path, sig):
    p = service_process([sys.executable, "-c", RUN_SERVICE, "screen", str(tmp_path)])
    line = p.wait_for("meta service listening on 127.0.0.1:")
    assert _speaks_http2(_address(line))
    p.proc.send_signal(sig)
    assert p.finish() == 0
    assert any(l.endswith("INFO [%d-%d] meta service stopped" % (p.proc.pid, p.proc.pid))
               for l in p.lines), p.lines


def test_main_logs_to_a_file_under_log_path(service_process, tmp_path):
    log_dir = tmp_path / "logs" / "meta"
    p = service_process([sys.executable, "-c", RUN_SERVICE, "file", str(log_dir)])
    deadline = time.monotonic() + START_TIMEOUT_S
    log_file = log_dir / "meta_service.log"
    while time.monotonic() < deadline:
        if log_file.exists() and "listening on" in log_file.read_text():
            break
        assert p.proc.poll() is None, p.finish()
        time.sleep(0.05)
    p.proc.send_signal(signal.SIGTERM)
    assert p.finish() == 0
    text = log_file.read_text()
    assert "meta service listening on 127.0.0.1:" in text and "meta service stopped" in text
    assert not any("meta service" in l for l in p.lines), p.lines  # nothing on the screen


SECOND_MAIN = """
import sys, threading
from hoard_hybrid import MetaConfig, MetaService
c = MetaConfig()
c.meta_service_url = "127.0.0.1:0"
assert MetaService.setup(c) == 0
result = []
runner = threading.Thread(target=lambda: result.append(MetaService.main()))
runner.start()
sys.stdin.readline()          # the parent saw the service listen
print("second main", MetaService.main(), flush=True)
print("setup while running", MetaService.setup(c), flush=True)
import os, signal
os.kill(os.getpid(), signal.SIGTERM)
runner.join()
print("first main", result[0], flush=True)
"""


def test_a_second_main_while_one_runs_is_refused(service_process):
    p = service_process([sys.executable, "-c", SECOND_MAIN])
    p.wait_for("meta service listening on")
    p.proc.stdin.write("go\n")
    p.proc.stdin.flush()
    assert p.wait_for("second main").endswith(f"second main {HRD_ERR_BAD_STATE}")
    assert p.wait_for("setup while running").endswith(f"running {HRD_ERR_BAD_STATE}")
    assert p.wait_for("first main").endswith("first main 0")
    assert p.finish() == 0


def test_main_reports_an_address_in_use(service_process):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        code = RUN_SERVICE.replace('"127.0.0.1:0"', f'"127.0.0.1:{port}"')
        p = service_process([sys.executable, "-c", code, "screen", "/tmp"])
        status = p.finish()
    assert status != 0
    assert any("cannot listen on 127.0.0.1:%d" % port in l for l in p.lines), p.lines


def test_console_command_exits_with_one_when_the_service_cannot_run(service_process):
    command = os.path.join(os.path.dirname(sys.executable), "hoard-meta-service")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = service_process([command, "--url", f"127.0.0.1:{port}"])
        status = p.finish()
    assert status == 1, p.lines
    assert any("cannot listen on 127.0.0.1:%d" % port in l for l in p.lines), p.lines


def test_console_command_runs_the_service(service_process, tmp_path):
    command = os.path.join(os.path.dirname(sys.executable), "hoard-meta-service")
    p = service_process([command, "--url", "127.0.0.1:0", "--log-level", "debug",
                         "--evict-high", "70", "--evict-low", "60", "--lease-ttl-ms", "250"])
    line = p.wait_for("meta service listening on 127.0.0.1:")
    assert _speaks_http2(_address(line))
    p.proc.send_signal(signal.SIGTERM)
    assert p.finish() == 0


@pytest.mark.parametrize("argv", [["--evict-high", "70", "--evict-low", "80"],
                                  ["--url", "no-port"], ["--lease-ttl-ms", "-1"],
                                  ["--log-rotation-size-mb", "4096"]])
def test_console_command_refuses_bad_flags(argv):
    command = os.path.join(os.path.dirname(sys.executable), "hoard-meta-service")
    r = subprocess.run([command, *argv], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2, (r.stdout, r.stderr)


def test_console_command_flags_for_high_availability(monkeypatch):
    from hoard_hybrid import meta_service_cli

    monkeypatch.delenv("HOARD_HA_SYNC_PUTS", raising=False)
    plain = meta_service_cli.build_config([])
    assert not plain.ha_enable
    assert "HOARD_HA_SYNC_PUTS" not in os.environ
    config = meta_service_cli.build_config(["--config-store-url", "http://127.0.0.1:2379,etcd-2:2379",
                                            "--sync-puts"])
    assert config.ha_enable
    assert config.config_store_url == "http://127.0.0.1:2379,etcd-2:2379"
    assert os.environ["HOARD_HA_SYNC_PUTS"] == "1"
