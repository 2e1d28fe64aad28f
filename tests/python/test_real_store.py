"""DistributedObjectStore on a real store: a meta service process, a peer client process and this
process's own client, on loopback, over shared memory and over TCP (the peer then pretends to
live on another host). Every way in and out is checked byte for byte across the two processes;
then many threads on one store, the module's own -1 results and length checks, and a meta
service that is stopped or never there."""

from __future__ import annotations

import os
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import pytest

from hoard_hybrid import DistributedObjectStore
from store_cluster import (
    HRD_ERR_ALREADY_EXISTS, HRD_ERR_INVALID_ARGUMENT, HRD_ERR_LEASE_HELD, HRD_ERR_NOT_FOUND,
    HRD_ERR_NOT_CONNECTED, HRD_ERR_NOT_REGISTERED, HRD_ERR_RPC, HRD_ERR_TIMEOUT, HRD_OK, OWN_SEGMENT_ONLY, READ_WAYS,
    WRITE_WAYS, MetaProcess, Peer, address, client_config, key_info, policy_for, raw, registered,
    start_store)

HRD_MEM_HOST = 1
# Planes, and the host each side claims (None: the real one, so shared memory is used).
PLANES = {"host_shm": (None, None), "host_tcp": ("pytest-host-a", "pytest-host-b")}


@dataclass
class Cluster:
    plane: str
    meta: MetaProcess
    local: DistributedObjectStore
    local_id: int
    peer: Peer


def _start_local(config, host_id):
    saved = os.environ.get("HOARD_HOST_ID")
    if host_id:
        os.environ["HOARD_HOST_ID"] = host_id  # read once, by setup
    try:
        return start_store(config)
    finally:
        if saved is None:
            os.environ.pop("HOARD_HOST_ID", None)
        else:
            os.environ["HOARD_HOST_ID"] = saved


@pytest.fixture(scope="module", params=list(PLANES))
def cluster(request):
    plane = request.param
    local_host, peer_host = PLANES[plane]
    meta = MetaProcess()
    peer = local = None
    try:
        config = client_config(meta.address, plane)
        peer = Peer(config, peer_host)
        assert peer.status == HRD_OK
        local, status = _start_local(config, local_host)
        assert status == HRD_OK
        local_id = local.get_local_service_id()
        assert 0 < local_id < 2**31 and 0 < peer.service_id < 2**31
        assert local_id != peer.service_id
        yield Cluster(plane, meta, local, local_id, peer)
        assert local.close() == HRD_OK
    finally:
        if peer is not None:
            peer.close()
        status = meta.stop()
    assert status == 0, list(meta.lines)


def kv_items(prefix: str):
    """Objects of several dtypes and sizes, from 5 bytes to just over 1 MiB; items wider than a
    byte check that whole byte lengths are stored."""
    rng = np.random.default_rng(sum(prefix.encode()))
    return [
        (f"{prefix}/u8", rng.integers(0, 256, 5, dtype=np.uint8)),
        (f"{prefix}/f32", rng.standard_normal(777).astype(np.float32)),
        (f"{prefix}/f16-kv", rng.standard_normal((2, 64, 1000)).astype(np.float16)),
        (f"{prefix}/i64", rng.integers(-2**62, 2**62, 131073, dtype=np.int64)),
    ]


def keys_and_sizes(items):
    return [k for k, _ in items], [a.nbytes for _, a in items]


WRITE_CASES = [(way, target) for way in WRITE_WAYS for target in ("own", "peer")
               if target == "own" or way not in OWN_SEGMENT_ONLY]


@pytest.mark.parametrize("way,target", WRITE_CASES, ids=[f"{w}-{t}" for w, t in WRITE_CASES])
def test_peer_reads_what_this_process_writes(cluster, way, target):
    items = kv_items(f"write/{way}/{target}")
    keys, sizes = keys_and_sizes(items)
    owner = cluster.peer.service_id if target == "peer" else cluster.local_id
    policy = policy_for([owner] if target == "peer" else None)
    assert WRITE_WAYS[way](cluster.local, items, policy) == [HRD_OK] * len(items)
    assert cluster.local.batch_is_exist(keys) == [1] * len(items)
    assert cluster.peer.read("get_batch", keys, sizes) == [raw(a) for _, a in items]
    infos = [key_info(i) for i in cluster.local.batch_get_key_info(keys)]
    assert [(size, loc, kind) for size, loc, kind, _ in infos] == [
        (n, [owner], [HRD_MEM_HOST]) for n in sizes]


@pytest.mark.parametrize("way", list(READ_WAYS))
def test_this_process_reads_what_the_peer_writes(cluster, way):
    items = kv_items(f"read/{way}")
    keys, sizes = keys_and_sizes(items)
    assert cluster.peer.write("put_batch", items) == [HRD_OK] * len(items)
    assert READ_WAYS[way](cluster.local, keys, sizes) == [raw(a) for _, a in items]
    assert key_info(cluster.local.get_key_info(keys[-1]))[:2] == (sizes[-1],
                                                                   [cluster.peer.service_id])


def test_existence_leases_and_removal_across_processes(cluster):
    keys = [f"life/{i}" for i in range(3)]
    absent = "life/absent"
    items = [(k, np.full(1000 + i, i, np.uint8)) for i, k in enumerate(keys)]
    assert cluster.peer.write("put", items) == [HRD_OK] * 3
    assert cluster.local.is_exist(keys[0]) == 1
    assert cluster.local.is_exist(absent) == 0
    assert cluster.local.batch_is_exist(keys + [absent]) == [1, 1, 1, 0]

    assert cluster.local.batch_add_lease([keys[0], absent], 600000) == [HRD_OK, HRD_ERR_NOT_FOUND]
    assert cluster.peer.call("remove", keys[0]) == HRD_ERR_LEASE_HELD
    assert cluster.local.batch_remove_lease([keys[0]]) == HRD_OK
    assert cluster.peer.call("remove", keys[0]) == HRD_OK
    assert cluster.local.is_exist(keys[0]) == 0
    assert cluster.local.get(keys[0]) == b""

    assert cluster.local.remove_batch(keys[1:] + [absent]) == [HRD_OK, HRD_OK, HRD_ERR_NOT_FOUND]
    assert cluster.peer.call("batch_is_exist", keys) == [0, 0, 0]
    assert cluster.local.get_batch(keys) == [b"", b"", b""]


def test_remove_all_spares_leased_objects(cluster):
    keys = ["all/leased", "all/free"]
    assert cluster.peer.write("put_batch", [(k, np.arange(64, dtype=np.uint8)) for k in keys]) \
        == [HRD_OK] * 2
    assert cluster.peer.call("batch_add_lease", keys[:1], 600000) == [HRD_OK]
    assert cluster.local.remove_all() == HRD_OK
    assert cluster.local.batch_is_exist(keys) == [1, 0]
    assert cluster.peer.call("batch_remove_lease", keys[:1]) == HRD_OK
    assert cluster.local.remove(keys[0]) == HRD_OK


def test_replacement_is_read_whole_by_the_other_process(cluster):
    old, new = np.full(300000, 1, np.uint8), np.full(200000, 2, np.uint16)
    assert cluster.local.put("replaced", old) == HRD_OK
    assert cluster.peer.read("get", ["replaced"], [old.nbytes]) == [raw(old)]
    assert cluster.local.put("replaced", new) == HRD_OK
    assert cluster.peer.read("get_into", ["replaced"], [new.nbytes]) == [raw(new)]


def test_torch_tensors_as_buffers(cluster):
    torch = pytest.importorskip("torch")
    gen = torch.Generator().manual_seed(7)
    # One KV block per tensor: layers x (K, V) x tokens x heads x head size.
    half = torch.randn((4, 2, 16, 4, 64), generator=gen, dtype=torch.float16)
    bf16 = torch.randn((4, 2, 16, 4, 64), generator=gen).to(torch.bfloat16)
    per_layer = [torch.randn((3, 2, 16, 4, 64), generator=gen) for _ in range(4)]  # [layer][block]

    def nbytes(t):
        return t.numel() * t.element_size()

    def as_bytes(t):
        return t.contiguous().view(torch.uint8).numpy().tobytes()

    local = cluster.local
    # put through the buffer protocol: the tensor's numpy view shares its memory.
    assert local.put("torch/put", half.numpy()) == HRD_OK
    # Zero-copy calls on the tensors' own memory, by data pointer.
    for t in [bf16, *per_layer]:
        assert local.register_buffer(t.data_ptr(), nbytes(t)) == HRD_OK
    try:
        assert local.put_from("torch/put_from", bf16.data_ptr(), nbytes(bf16)) == HRD_OK
        block_pieces = [[layer[b].data_ptr() for layer in per_layer] for b in range(3)]
        block_sizes = [[nbytes(layer[b]) for layer in per_layer] for b in range(3)]
        assert local.batch_put_from_layers([f"torch/block{b}" for b in range(3)], block_pieces,
                                           block_sizes) == [HRD_OK] * 3
    finally:
        for t in [bf16, *per_layer]:
            assert local.unregister_buffer(t.data_ptr(), nbytes(t)) == HRD_OK

    expected = {"torch/put": as_bytes(half), "torch/put_from": as_bytes(bf16)}
    for b in range(3):
        expected[f"torch/block{b}"] = b"".join(as_bytes(layer[b]) for layer in per_layer)
    keys = list(expected)
    assert cluster.peer.read("batch_get_into", keys, [len(expected[k]) for k in keys]) == [
        expected[k] for k in keys]

    # The other way: the peer writes, this process reads into registered tensors.
    from_peer = bf16.view(torch.uint8).numpy()
    assert cluster.peer.write("put_batch", [("torch/from-peer", from_peer)]) == [HRD_OK]
    into = torch.zeros_like(bf16)
    layers_into = [torch.zeros_like(layer) for layer in per_layer]
    for t in [into, *layers_into]:
        assert local.register_buffer(t.data_ptr(), nbytes(t)) == HRD_OK
    try:
        assert local.batch_get_into(["torch/from-peer"], [into.data_ptr()], [nbytes(into)]) == [
            HRD_OK]
        assert local.get_into_layers("torch/block1", [t[1].data_ptr() for t in layers_into],
                                     [nbytes(t[1]) for t in layers_into]) == HRD_OK
    finally:
        for t in [into, *layers_into]:
            local.unregister_buffer(t.data_ptr(), nbytes(t))
    assert torch.equal(into, bf16)
    assert all(torch.equal(got[1], want[1]) for got, want in zip(layers_into, per_layer))
    assert all(not got[0].any() and not got[2].any() for got in layers_into)  # nothing else


THREADS = 8
ROUNDS = 10


def test_many_threads_share_one_store(cluster):
    """Each thread writes its own keys, half of them into the peer's segment, and reads them
    back at once, through put/get and zero-copy calls on its own registered memory."""
    local = cluster.local
    peer_policy = policy_for([cluster.peer.service_id])

    def work(t: int) -> list[str]:
        faults = []
        rng = np.random.default_rng(t)
        area = np.zeros(80 << 10, np.uint8)
        if local.register_buffer(address(area), area.nbytes) != HRD_OK:
            return [f"thread {t}: register_buffer failed"]
        try:
            for i in range(ROUNDS):
                key = f"threads/{t}/{i % 3}"
                data = rng.integers(0, 256, 1000 + (i * 7919 + t * 104729) % (70 << 10),
                                    dtype=np.uint8)
                policy = peer_policy if i % 2 else policy_for(None)
                if i % 4 < 2:
                    status = local.put(key, data, policy)
                else:
                    area[:data.size] = data
                    status = local.put_from(key, address(area), data.size, replicateConfig=policy)
                if status != HRD_OK:
                    faults.append(f"thread {t} round {i}: write {status}")
                    continue
                area[:] = 0
                if local.get(key) != data.tobytes():
                    faults.append(f"thread {t} round {i}: get returned other bytes")
                status = local.get_into(key, address(area), area.nbytes)
                if status != HRD_OK or not np.array_equal(area[:data.size], data):
                    faults.append(f"thread {t} round {i}: get_into {status}")
                if local.is_exist(key) != 1:
                    faults.append(f"thread {t} round {i}: key missing")
        finally:
            local.unregister_buffer(address(area), area.nbytes)
        return faults

    with ThreadPoolExecutor(THREADS) as pool:
        results = [f.result(timeout=300) for f in [pool.submit(work, t) for t in range(THREADS)]]
    assert [f for faults in results for f in faults] == []


def test_length_checks_and_minus_one_results(cluster):
    local = cluster.local
    data = np.arange(4096, dtype=np.uint8)
    assert local.put("checks/k", data) == HRD_OK
    area = np.zeros(8192, np.uint8)
    stranger = np.zeros(8192, np.uint8)
    with registered(local, [area]):
        p = address(area)
        # The module's own checks: -1 without reaching the store.
        assert local.batch_copy([p], [p], []) == -1
        assert local.batch_copy([p, p], [p], [16]) == -1
        assert local.batch_copy_layers([p], [[p, p]], [[16]]) == -1
        assert local.batch_copy_layers([p, p], [[p]], [[16]]) == -1
        assert local.batch_write_finish(["checks/a", "checks/b"], [0]) == [-1, -1]
        # The store's checks: a status per key.
        assert local.batch_get_into(["checks/k", "checks/k"], [p], [4096]) == [
            HRD_ERR_INVALID_ARGUMENT] * 2
        assert local.batch_put_from(["checks/x", "checks/y"], [p, p], [16]) == [
            HRD_ERR_INVALID_ARGUMENT] * 2
        assert local.put_batch(["checks/x", "checks/y"], [b"1"]) == HRD_ERR_INVALID_ARGUMENT
        assert local.get_into_layers("checks/k", [p, p + 2048], [2048]) == HRD_ERR_INVALID_ARGUMENT
        assert local.get_into("checks/k", p, 100) == HRD_ERR_INVALID_ARGUMENT  # too small
        assert local.get_into("checks/k", p + 4097, 4096) == HRD_ERR_NOT_REGISTERED
        assert local.get_into("checks/k", address(stranger), 4096) == HRD_ERR_NOT_REGISTERED
        assert local.put_from("checks/x", address(stranger), 16) == HRD_ERR_NOT_REGISTERED
        assert local.get_into("checks/absent", p, 4096) == HRD_ERR_NOT_FOUND
        assert local.batch_is_exist(["checks/x", "checks/y"]) == [0, 0]
        assert not stranger.any() and not area.any()
        assert local.get_into("checks/k", p, 4096) == HRD_OK and np.array_equal(area[:4096], data)

        # Two-phase: nothing is visible before the finish; a failed finish leaves the key free.
        [gva] = local.batch_alloc(["checks/two"], [4096])
        assert gva != 0
        assert local.batch_alloc(["checks/two"], [4096]) == [0]  # its write is open
        assert local.batch_copy([gva], [p], [4096]) == HRD_OK
        assert cluster.peer.call("is_exist", "checks/two") == 0
        assert local.batch_write_finish(["checks/two"], [1]) == [HRD_OK]
        assert local.is_exist("checks/two") == 0
        assert local.batch_write_finish(["checks/two"], [0]) == [HRD_ERR_NOT_FOUND]
    assert local.register_buffer(address(area), 16) == HRD_OK
    assert local.register_buffer(address(area) + 8, 16) == HRD_ERR_ALREADY_EXISTS
    assert local.unregister_buffer(address(area), 15) == HRD_ERR_NOT_REGISTERED
    assert local.unregister_buffer(address(area), 16) == HRD_OK


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A stopped or missing meta service answers within the client time-out (1 s here, plus the
# retry window); this bound only keeps a hang from going unnoticed.
NO_HANG_S = 20


def test_unreachable_meta_service_fails_setup_with_a_status():
    config = client_config(f"127.0.0.1:{_free_port()}", "host_shm", timeout_s=1, retry_ms=300)
    started = time.monotonic()
    store, status = start_store(config)
    assert status in (HRD_ERR_TIMEOUT, HRD_ERR_RPC)
    assert time.monotonic() - started < NO_HANG_S
    assert store.put("k", b"v") < 0


STOPPED_CALLS = [
    ("put", lambda s, p: s.put("gone/new", b"xyz"), lambda r: r < 0),
    ("put_batch", lambda s, p: s.put_batch(["gone/a"], [b"a"]), lambda r: r < 0),
    ("put_from", lambda s, p: s.put_from("gone/new", p, 16), lambda r: r < 0),
    ("batch_put_from", lambda s, p: s.batch_put_from(["gone/a"], [p], [16]), lambda r: r[0] < 0),
    ("put_from_layers", lambda s, p: s.put_from_layers("gone/new", [p], [16]), lambda r: r < 0),
    ("get", lambda s, p: s.get("gone/k"), lambda r: r == b""),
    ("get_batch", lambda s, p: s.get_batch(["gone/k"]), lambda r: r == [b""]),
    ("get_into", lambda s, p: s.get_into("gone/k", p, 4096), lambda r: r < 0),
    ("batch_get_into", lambda s, p: s.batch_get_into(["gone/k"], [p], [4096]),
     lambda r: r[0] < 0),
    ("batch_get_into_layers",
     lambda s, p: s.batch_get_into_layers(["gone/k"], [[p]], [[4096]]), lambda r: r[0] < 0),
    ("is_exist", lambda s, p: s.is_exist("gone/k"), lambda r: r < 0),
    ("batch_is_exist", lambda s, p: s.batch_is_exist(["gone/k", "x"]),
     lambda r: len(r) == 2 and max(r) < 0),
    ("get_key_info", lambda s, p: s.get_key_info("gone/k").size(), lambda r: r == 0),
    ("batch_add_lease", lambda s, p: s.batch_add_lease(["gone/k"]), lambda r: r[0] < 0),
    ("batch_remove_lease", lambda s, p: s.batch_remove_lease(["gone/k"]), lambda r: r < 0),
    ("remove", lambda s, p: s.remove("gone/k"), lambda r: r < 0),
    ("remove_batch", lambda s, p: s.remove_batch(["gone/k"]), lambda r: r[0] < 0),
    ("remove_all", lambda s, p: s.remove_all(), lambda r: r < 0),
    ("batch_alloc", lambda s, p: s.batch_alloc(["gone/new"], [16]), lambda r: r in ([], [0])),
    ("batch_write_finish", lambda s, p: s.batch_write_finish(["gone/new"], [0]),
     lambda r: r[0] < 0),
]


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "stopped"])
def test_calls_after_the_meta_service_stops_return_statuses(stop):
    meta = MetaProcess()
    try:
        config = client_config(meta.address, "host_shm", timeout_s=1, retry_ms=300)
        store, status = start_store(config)
        assert status == HRD_OK
        assert store.put("gone/k", np.arange(4096, dtype=np.uint8)) == HRD_OK
    finally:
        meta.stop(stop)
    area = np.zeros(4096, np.uint8)
    assert store.register_buffer(address(area), area.nbytes) == HRD_OK
    results = {}
    for name, call, good in STOPPED_CALLS:
        started = time.monotonic()
        result = call(store, address(area))
        results[name] = (result, good(result), time.monotonic() - started < NO_HANG_S)
    assert {n: r for n, r in results.items() if r[1:] != (True, True)} == {}
    assert not area.any()
    assert store.unregister_buffer(address(area), area.nbytes) == HRD_OK
    # The segment cannot be unmounted at a service that is gone; the client closes all the same.
    assert store.close() in (HRD_OK, HRD_ERR_RPC, HRD_ERR_TIMEOUT)
    assert store.is_exist("gone/k") == HRD_ERR_NOT_CONNECTED


def test_threads_in_store_calls_when_the_meta_service_dies_get_statuses():
    meta = MetaProcess()
    try:
        store, status = start_store(client_config(meta.address, "host_shm", timeout_s=1,
                                                  retry_ms=300))
        assert status == HRD_OK
        stopped = threading.Event()

        def loop(t: int) -> tuple[int, int]:
            calls = 0
            while not stopped.is_set() and calls < 5000:  # bounded
                store.put(f"dying/{t}/{calls % 4}", b"x" * 4096)
                calls += 1
            # Started after the service is gone: must fail, not hang.
            return calls, store.put(f"dying/{t}/after", b"y" * 4096)

        with ThreadPoolExecutor(4) as pool:
            futures = [pool.submit(loop, t) for t in range(4)]
            meta.stop(signal.SIGKILL)
            stopped.set()
            results = [f.result(timeout=NO_HANG_S * 4) for f in futures]
    finally:
        meta.stop(signal.SIGKILL)
    assert [status < 0 for _, status in results] == [True] * 4, results
    assert store.is_exist("dying/0/0") < 0
