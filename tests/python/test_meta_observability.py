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

import json
import os

import msgspec
import numpy as np
import pytest
import zmq

import vllm_kv_event_classes as vllm
from hoard_hybrid import DistributedObjectStore, LocalConfig, MetaConfig, MetaService
from hoard_hybrid.meta_service_cli import build_config
from store_cluster import MetaProcess

HRD_ERR_INVALID_ARGUMENT = -2
START_TIMEOUT_S = 60


# The consumer's side: vLLM's event classes of the newest releases (tagged maps in an
# array-shaped batch), and of the older ones.
BlockStored = vllm._StoredMap
KVEventBatch = vllm.KVEventBatchNewest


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
            assert reply.status == 200
            assert reply.headers.get_content_type() == "application/json"
            assert json.loads(reply.read()) == {
                "serving": True, "role": "standalone", "leader": None, "config_store_reachable": None,
                "clients": 0, "segments": 0, "objects": 0}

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


# --- Every message decodes with the classes of the releases its form serves --------------------

SHA256_KEY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def _expected_hash(key: str, as_int: bool):
    """The block hash of a key as the stream carries it (the rules of the README)."""
    if key.isdigit():
        value = int(key)
        return value & (2**64 - 1) if as_int else value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    assert key == SHA256_KEY
    return int(key, 16) & (2**64 - 1) if as_int else bytes.fromhex(key)


def _collect(sub, replay_endpoint: str, context, store, keys):
    """Writes until the subscription holds, then the keys, removes the first and clears all;
    returns every batch the service published, in sequence order, from its replay endpoint."""
    for _ in range(50):
        assert store.put("warm-up", np.arange(16, dtype=np.uint8)) == 0
        if sub.poll(200):
            break
    else:
        raise AssertionError("no KV event arrived")
    for key in keys:
        assert store.put(key, np.arange(64, dtype=np.uint8)) == 0
    assert store.remove(keys[0]) == 0
    assert store.remove_all() >= 0
    # The last batch holds AllBlocksCleared: read the live stream until it passes.
    last = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if not sub.poll(200):
            continue
        _, sequence, payload = sub.recv_multipart()
        last = int.from_bytes(sequence, "big")
        if b"AllBlocksCleared" in payload:
            break
    assert last is not None
    # Then everything from the first batch on, as a subscriber that missed it asks for it.
    dealer = context.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.connect(replay_endpoint)
    dealer.send_multipart([b"", (0).to_bytes(8, "big")])
    batches = []
    while True:
        assert dealer.poll(10000), "the replay did not end"
        empty, sequence, payload = dealer.recv_multipart()
        assert empty == b""
        if sequence == b"\xff" * 8:
            assert payload == b""
            break
        batches.append((int.from_bytes(sequence, "big"), payload))
    dealer.close()
    assert [s for s, _ in batches] == list(range(last + 1)), "replay from 0 must return every batch, in order"
    return [p for _, p in batches]


COMBINATIONS = [
    pytest.param(form, hash_as, block_size, tags, id=f"{form}-{hash_as}-bs{block_size}-{'tags' if tags else 'plain'}")
    for form in ("map", "array") for hash_as in ("int", "bytes") for block_size in (0, 16) for tags in (False, True)
]


@pytest.mark.parametrize("form,hash_as,block_size,tags", COMBINATIONS)
def test_every_message_decodes_with_the_releases_its_form_serves(form, hash_as, block_size, tags):
    events_port, replay_port = _free_port(), _free_port()
    flags = ["--kv-events-endpoint", f"tcp://127.0.0.1:{events_port}",
             "--kv-events-replay-endpoint", f"tcp://127.0.0.1:{replay_port}",
             "--kv-events-topic", "kv@test", "--kv-events-hash", hash_as,
             "--kv-events-block-size", str(block_size)]
    if form == "array":
        flags += ["--kv-events-format", "array"]  # the default form is the map
    if tags:
        flags += ["--kv-events-model-name", "demo-7b", "--kv-events-tenant-id", "tenant-a"]
    service = MetaProcess(*flags)
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"kv@test")
    sub.connect(f"tcp://127.0.0.1:{events_port}")
    store = None
    keys = ["1234", "18446744073709551621", SHA256_KEY]
    try:
        config = LocalConfig()
        config.meta_service_url = service.address
        config.dram_size = "16MB"
        store = DistributedObjectStore()
        assert store.setup(config) == 0 and store.init(0) == 0
        payloads = _collect(sub, f"tcp://127.0.0.1:{replay_port}", context, store, keys)
    finally:
        if store is not None:
            store.close()
        sub.close()
        context.term()
        status = service.stop()
    assert status == 0, list(service.lines)

    as_int = hash_as == "int"
    for family, (family_form, _) in vllm.FAMILIES.items():
        decoder = vllm.decoder(family)
        # vLLM 0.9 knows int hashes only; every other family of the form reads every message.
        if family_form != form or (family == "0.9" and not as_int):
            with pytest.raises(msgspec.ValidationError):
                for payload in payloads:
                    decoder.decode(payload)
            continue
        events = []
        for payload in payloads:
            batch = decoder.decode(payload)
            assert batch.data_parallel_rank == 0 and abs(batch.ts - time.time()) < 600
            events.extend(batch.events)
        names = [type(e).__name__.lstrip("_").rstrip("0123456789").replace("Map", "") for e in events]
        assert names[-5:] == ["Stored", "Stored", "Stored", "Removed", "Cleared"], (family, names)
        stored = events[-5:-2]
        for event, key in zip(stored, keys):
            assert event.block_hashes == [_expected_hash(key, as_int)], (family, key)
            assert event.block_size == block_size and type(event.block_size) is int
            assert event.parent_block_hash is None and event.token_ids == [] and event.lora_id is None
            if family != "0.9":
                assert event.medium == "CPU"
        assert events[-2].block_hashes == [_expected_hash(keys[0], as_int)]
    if form == "map":
        # The extras vLLM's classes skip, for routers that know them.
        raw = msgspec.msgpack.decode(payloads[-1])
        assert ("model_name" in raw[1][-1]) == tags


def test_console_command_refuses_an_unknown_event_form():
    result = subprocess.run([sys.executable, "-m", "hoard_hybrid.meta_service_cli", "--kv-events-format", "json"],
                            capture_output=True, text=True, timeout=START_TIMEOUT_S)
    assert result.returncode == 2 and "--kv-events-format" in result.stderr


@pytest.mark.parametrize("argv", [
    # Checked even with KV events off, where the service never reads it.
    ["--kv-events-replay-buffer", "0"],
    ["--kv-events-replay-buffer", "-3"],
    ["--kv-events-replay-buffer", "1000001"],
    ["--kv-events", "--kv-events-replay-buffer", "many"],
    ["--kv-events-block-size", "-1"],
    ["--kv-events-queue-capacity", "4294967296"],
    # Longer than the record's text field: it would be cut short, a character split in two.
    ["--kv-events-model-name", "m" * 256],
    ["--kv-events-tenant-id", "\u00e9" * 200],
    ["--url", "127.0.0.1:" + "1" * 2000],
])
def test_console_command_refuses_values_it_cannot_pass_on(capsys, monkeypatch, argv):
    monkeypatch.setattr(os, "environ", dict(os.environ))  # what a wrongly accepted value would set
    with pytest.raises(SystemExit) as exited:
        build_config(argv)
    flag = next(a for a in argv if a.startswith("--") and a != "--kv-events")
    err = capsys.readouterr().err
    assert exited.value.code == 2 and flag in err and "incompatible" not in err, err


@pytest.mark.parametrize("variable,value", [("HOARD_KV_EVENTS_FORMAT", "json"),
                                            ("HOARD_KV_EVENTS_REPLAY_BUFFER", "0"),
                                            ("HOARD_KV_EVENTS_REPLAY_ENDPOINT", "udp://127.0.0.1:1")])
def test_setup_refuses_unusable_event_environment(capfd, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    c = MetaConfig()
    c.kv_events_enable = True
    c.kv_events_endpoint = "tcp://127.0.0.1:*"
    assert MetaService.setup(c) == HRD_ERR_INVALID_ARGUMENT
    errors = [line for line in capfd.readouterr().err.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and variable in errors[0], errors
