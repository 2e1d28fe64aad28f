"""The meta service's KV events and HTTP face from Python: a MetaService run with metrics and
events on, its /health read over HTTP, and one event taken off the ZeroMQ stream and decoded with
msgspec structs shaped like vLLM's KV event classes (a consumer written for vLLM must read it)."""

from __future__ import annotations

import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import msgspec
import numpy as np
import pytest
import zmq

from hoard_hybrid import DistributedObjectStore, LocalConfig, MetaConfig, MetaService

HRD_ERR_INVALID_ARGUMENT = -2
START_TIMEOUT_S = 60


# The consumer's side: vLLM's event structs (tagged maps in an array-shaped batch).
class BlockStored(msgspec.Struct, tag=True):
    block_hashes: list[int]
    parent_block_hash: int | None
    token_ids: list[int]
    block_size: int
    lora_id: int | None
    medium: str | None
    lora_name: str | None


class BlockRemoved(msgspec.Struct, tag=True):
    block_hashes: list[int]
    medium: str | None


class AllBlocksCleared(msgspec.Struct, tag=True):
    pass


class KVEventBatch(msgspec.Struct, array_like=True):
    ts: float
    events: list[BlockStored | BlockRemoved | AllBlocksCleared]
    data_parallel_rank: int | None = None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


RUN_SERVICE = """
import sys
from hoard_hybrid import MetaConfig, MetaService
c = MetaConfig()
c.meta_service_url, c.metrics_url, c.kv_events_endpoint = sys.argv[1:4]
c.log_output_target = "screen"
c.kv_events_enable = True
c.kv_events_block_size = 16
c.kv_events_model_name = "demo-7b"
assert MetaService.setup(c) == 0
sys.exit(MetaService.main())
"""


class Service:
    """The meta service in a child process; a thread drains its output."""

    def __init__(self, meta_url, metrics_url, events_endpoint):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", RUN_SERVICE, meta_url, metrics_url, events_endpoint],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines: list[str] = []
        self.listening = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if "meta service listening on" in line:
                self.listening.set()
        self.listening.set()

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def test_health_and_one_event_as_a_vllm_consumer_reads_it():
    meta_port, metrics_port, events_port = _free_port(), _free_port(), _free_port()
    service = Service(f"127.0.0.1:{meta_port}", f"http://127.0.0.1:{metrics_port}",
                      f"tcp://127.0.0.1:{events_port}")
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    store = None
    try:
        assert service.listening.wait(START_TIMEOUT_S) and service.proc.poll() is None, service.lines
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/health", timeout=10) as reply:
            assert reply.status == 200 and reply.read() == b"ok\n"

        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.connect(f"tcp://127.0.0.1:{events_port}")
        config = LocalConfig()
        config.meta_service_url = f"127.0.0.1:{meta_port}"
        config.backend_id = "10.0.0.8"
        config.dram_size = "16MB"
        store = DistributedObjectStore()
        assert store.setup(config) == 0 and store.init(0) == 0
        # The subscription takes hold a moment after connect: write until an event arrives.
        frames = None
        for _ in range(50):
            assert store.put("1234", np.arange(64, dtype=np.uint8)) == 0
            if sub.poll(200):
                frames = sub.recv_multipart()
                break
        assert frames is not None, "no KV event arrived"
        topic, sequence, payload = frames
        assert topic == b""
        assert len(sequence) == 8
        batch = msgspec.msgpack.decode(payload, type=KVEventBatch)
        stored = batch.events[0]
        assert isinstance(stored, BlockStored)
        assert stored.block_hashes == [1234] and stored.block_size == 16 and stored.medium == "CPU"
        assert stored.parent_block_hash is None and stored.token_ids == []
        # The extras a vLLM consumer skips are there for consumers that know them.
        raw = msgspec.msgpack.decode(payload)
        assert raw[1][0]["backend_id"] == "10.0.0.8" and raw[1][0]["model_name"] == "demo-7b"
        assert abs(batch.ts - time.time()) < 600

        with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as reply:
            text = reply.read().decode()
        assert "# TYPE hoard_meta_kv_events_published_total counter" in text
        published = [l for l in text.splitlines() if l.startswith("hoard_meta_kv_events_published_total ")]
        assert published and int(published[0].split()[1]) >= 1
    finally:
        if store is not None:
            store.close()
        sub.close()
        context.term()
        status = service.stop()
    assert status == 0, service.lines


@pytest.mark.parametrize("endpoint", ["udp://127.0.0.1:5557", "tcp://127.0.0.1", "tcp://127.0.0.1:0", ""])
def test_setup_refuses_a_bad_event_endpoint(capfd, endpoint):
    c = MetaConfig()
    c.kv_events_enable = True
    c.kv_events_endpoint = endpoint
    assert MetaService.setup(c) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and "kv_events_endpoint" in errors[0], errors


def test_setup_refuses_a_busy_metrics_port(capfd):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        c = MetaConfig()
        c.metrics_url = "127.0.0.1:%d" % busy.getsockname()[1]
        assert MetaService.setup(c) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and "metrics_url" in errors[0], errors
