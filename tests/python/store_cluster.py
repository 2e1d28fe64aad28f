"""A real store on loopback for the tests: a meta service child process, peer client processes
(spawned, each with its own DistributedObjectStore) and the ways of moving objects in and out of
a store, which the test process and its peers share.

Objects are numpy arrays (any dtype); what is compared is always their raw bytes."""

from __future__ import annotations

import collections
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
from contextlib import contextmanager

import numpy as np

from hoard_hybrid import DistributedObjectStore, KeyInfo, LocalConfig, ReplicateConfig

START_TIMEOUT_S = 60
ANSWER_TIMEOUT_S = 120
# A peer whose test process went silent this long gives up (the test run died).
PEER_IDLE_S = 900
RAW_GLOBAL_TO_LOCAL = 4

HRD_OK = 0
HRD_ERR_INVALID_ARGUMENT = -2
HRD_ERR_NOT_CONNECTED = -3
HRD_ERR_NOT_FOUND = -4
HRD_ERR_ALREADY_EXISTS = -5
HRD_ERR_TIMEOUT = -7
HRD_ERR_RPC = -9
HRD_ERR_LEASE_HELD = -10
HRD_ERR_NOT_REGISTERED = -14
NO_ADDRESS = -1  # what a two-phase write reports when batch_alloc gave a key no space


class MetaProcess:
    """`hoard-meta-service` in a child process on a port of its own choosing on 127.0.0.1.
    A thread drains its output, so a chatty log never blocks it."""

    def __init__(self, *flags: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "hoard_hybrid.meta_service_cli", "--url", "127.0.0.1:0",
             "--log-target", "screen", *flags],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines: collections.deque[str] = collections.deque(maxlen=400)
        self.address: str | None = None
        self._listening = threading.Event()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        if not self._listening.wait(START_TIMEOUT_S) or self.address is None:
            self.stop(signal.SIGKILL)
            raise AssertionError(f"the meta service did not start: {list(self.lines)}")

    def _drain(self) -> None:
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if self.address is None:
                found = re.search(r"meta service listening on (\S+)", line)
                if found:
                    self.address = found.group(1)
                    self._listening.set()
        self._listening.set()  # end of output: wake a waiter that still waits

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Signals the service and returns its exit status; kills it if it does not stop."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self._reader.join(START_TIMEOUT_S)
        if status is None:
            raise AssertionError(f"the meta service ignored signal {sig}: {list(self.lines)}")
        return status


def client_config(address: str, protocol: str, dram: str = "64MB", timeout_s: int = 5,
                  retry_ms: int = 3000) -> LocalConfig:
    config = LocalConfig()
    config.meta_service_url = address
    config.protocol = protocol
    config.dram_size = dram
    config.client_timeout_seconds = timeout_s
    config.client_retry_milliseconds = retry_ms
    return config


def start_store(config: LocalConfig) -> tuple[DistributedObjectStore, int]:
    store = DistributedObjectStore()
    status = store.setup(config)
    if status == HRD_OK:
        status = store.init(0)
    return store, status


def policy_for(preferred: list[int] | None) -> ReplicateConfig:
    policy = ReplicateConfig()
    if preferred:
        policy.replicaNum = len(preferred)
        policy.preferredLocalServiceIDs = preferred
    return policy


def raw(array: np.ndarray) -> bytes:
    return np.ascontiguousarray(array).tobytes()


def key_info(info: KeyInfo) -> tuple[int, list[int], list[int], list[int]]:
    return info.size(), info.loc_list(), info.type_list(), info.gva_list()


# --- caller memory -------------------------------------------------------------------------

def address(array: np.ndarray) -> int:
    return array.ctypes.data


@contextmanager
def registered(store: DistributedObjectStore, arrays):
    """The arrays' memory registered with the store for the duration (the zero-copy calls touch
    nothing else)."""
    done = []
    try:
        for a in arrays:
            if a.nbytes:
                status = store.register_buffer(address(a), a.nbytes)
                if status != HRD_OK:
                    raise AssertionError(f"register_buffer: {status}")
                done.append(a)
        yield
    finally:
        for a in done:
            store.unregister_buffer(address(a), a.nbytes)


def split_layers(array: np.ndarray) -> list[np.ndarray]:
    """An object's bytes as three unequal pieces, each in memory of its own (as an engine keeps
    one tensor per layer)."""
    flat = np.ascontiguousarray(array).reshape(-1).view(np.uint8)
    n = flat.size
    cuts = [n // 5, n // 5 + n // 3]
    return [piece.copy() for piece in np.split(flat, cuts)]


def layer_buffers(size: int) -> list[np.ndarray]:
    return [np.zeros(len(p), np.uint8) for p in split_layers(np.zeros(size, np.uint8))]


# --- ways in: (store, [(key, array)], policy) -> one status per key -------------------------

def write_put(store, items, policy):
    return [store.put(k, a, policy) for k, a in items]


def write_put_batch(store, items, policy):
    status = store.put_batch([k for k, _ in items], [a for _, a in items], policy)
    return [status] * len(items)


def write_put_from(store, items, policy):
    arrays = [np.ascontiguousarray(a) for _, a in items]
    with registered(store, arrays):
        return [store.put_from(k, address(a), a.nbytes, replicateConfig=policy)
                for (k, _), a in zip(items, arrays)]


def write_batch_put_from(store, items, policy):
    arrays = [np.ascontiguousarray(a) for _, a in items]
    with registered(store, arrays):
        return store.batch_put_from([k for k, _ in items], [address(a) for a in arrays],
                                    [a.nbytes for a in arrays], replicateConfig=policy)


def write_put_from_layers(store, items, policy):
    layers = [split_layers(a) for _, a in items]
    with registered(store, [p for pieces in layers for p in pieces]):
        return [store.put_from_layers(k, [address(p) for p in pieces], [p.nbytes for p in pieces],
                                      replicateConfig=policy)
                for (k, _), pieces in zip(items, layers)]


def write_batch_put_from_layers(store, items, policy):
    layers = [split_layers(a) for _, a in items]
    with registered(store, [p for pieces in layers for p in pieces]):
        return store.batch_put_from_layers(
            [k for k, _ in items], [[address(p) for p in pieces] for pieces in layers],
            [[p.nbytes for p in pieces] for pieces in layers], replicateConfig=policy)


def _two_phase(store, items, copy):
    keys = [k for k, _ in items]
    gvas = store.batch_alloc(keys, [a.nbytes for _, a in items])
    if len(gvas) != len(keys) or 0 in gvas:
        return [NO_ADDRESS] * len(keys)
    status = copy(gvas)
    finished = store.batch_write_finish(keys, [status] * len(keys))
    return [status] * len(keys) if status != HRD_OK else finished


def write_two_phase(store, items, policy):
    arrays = [np.ascontiguousarray(a) for _, a in items]
    with registered(store, arrays):
        return _two_phase(store, items, lambda gvas: store.batch_copy(
            gvas, [address(a) for a in arrays], [a.nbytes for a in arrays]))


def write_two_phase_layers(store, items, policy):
    layers = [split_layers(a) for _, a in items]
    with registered(store, [p for pieces in layers for p in pieces]):
        return _two_phase(store, items, lambda gvas: store.batch_copy_layers(
            gvas, [[address(p) for p in pieces] for pieces in layers],
            [[p.nbytes for p in pieces] for pieces in layers]))


WRITE_WAYS = {
    "put": write_put,
    "put_batch": write_put_batch,
    "put_from": write_put_from,
    "batch_put_from": write_batch_put_from,
    "put_from_layers": write_put_from_layers,
    "batch_put_from_layers": write_batch_put_from_layers,
    "two_phase": write_two_phase,
    "two_phase_layers": write_two_phase_layers,
}
# Allocation takes no placement policy: the meta service places these in the writer's segment.
OWN_SEGMENT_ONLY = {"two_phase", "two_phase_layers"}


# --- ways out: (store, keys, sizes) -> per key the bytes read, or the failing status ----------

def read_get(store, keys, sizes):
    return [store.get(k) for k in keys]


def read_get_batch(store, keys, sizes):
    return store.get_batch(keys)


def read_get_into(store, keys, sizes):
    areas = [np.zeros(n, np.uint8) for n in sizes]
    with registered(store, areas):
        statuses = [store.get_into(k, address(a), a.nbytes) for k, a in zip(keys, areas)]
    return [a.tobytes() if s == HRD_OK else s for s, a in zip(statuses, areas)]


def read_batch_get_into(store, keys, sizes):
    area = np.zeros(sum(sizes), np.uint8)
    offsets = np.cumsum([0, *sizes[:-1]]).tolist()
    with registered(store, [area]):
        statuses = store.batch_get_into(keys, [address(area) + o for o in offsets], list(sizes))
    return [area[o:o + n].tobytes() if s == HRD_OK else s
            for s, o, n in zip(statuses, offsets, sizes)]


def read_get_into_layers(store, keys, sizes):
    layers = [layer_buffers(n) for n in sizes]
    with registered(store, [p for pieces in layers for p in pieces]):
        statuses = [store.get_into_layers(k, [address(p) for p in pieces],
                                          [p.nbytes for p in pieces])
                    for k, pieces in zip(keys, layers)]
    return [b"".join(p.tobytes() for p in pieces) if s == HRD_OK else s
            for s, pieces in zip(statuses, layers)]


def read_batch_get_into_layers(store, keys, sizes):
    layers = [layer_buffers(n) for n in sizes]
    with registered(store, [p for pieces in layers for p in pieces]):
        statuses = store.batch_get_into_layers(
            keys, [[address(p) for p in pieces] for pieces in layers],
            [[p.nbytes for p in pieces] for pieces in layers])
    return [b"".join(p.tobytes() for p in pieces) if s == HRD_OK else s
            for s, pieces in zip(statuses, layers)]


def read_key_info_and_copy(store, keys, sizes):
    """The raw path: the keys' global addresses from batch_get_key_info, then one batch_copy."""
    infos = store.batch_get_key_info(keys)
    if len(infos) != len(keys) or any(i.size() != n for i, n in zip(infos, sizes)):
        return [HRD_ERR_NOT_FOUND] * len(keys)
    areas = [np.zeros(n, np.uint8) for n in sizes]
    with registered(store, areas):
        status = store.batch_copy([i.gva_list()[0] for i in infos], [address(a) for a in areas],
                                  list(sizes), RAW_GLOBAL_TO_LOCAL)
    return [a.tobytes() if status == HRD_OK else status for a in areas]


READ_WAYS = {
    "get": read_get,
    "get_batch": read_get_batch,
    "get_into": read_get_into,
    "batch_get_into": read_batch_get_into,
    "get_into_layers": read_get_into_layers,
    "batch_get_into_layers": read_batch_get_into_layers,
    "key_info_and_copy": read_key_info_and_copy,
}


# --- peer client processes -----------------------------------------------------------------

def _plain(value):
    """Store results as picklable values."""
    if isinstance(value, KeyInfo):
        return key_info(value)
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def _peer_main(conn, config_fields: dict, host_id: str | None) -> None:
    if host_id:
        os.environ["HOARD_HOST_ID"] = host_id
    config = LocalConfig()
    for name, value in config_fields.items():
        setattr(config, name, value)
    store, status = start_store(config)
    conn.send(("ok", (status, store.get_local_service_id())))
    while conn.poll(PEER_IDLE_S):
        try:
            command, args = conn.recv()
        except EOFError:
            break
        try:
            if command == "write":
                way, items, preferred = args
                result = WRITE_WAYS[way](store, items, policy_for(preferred))
            elif command == "read":
                way, keys, sizes = args
                result = READ_WAYS[way](store, keys, sizes)
            elif command == "call":
                name, call_args = args
                result = _plain(getattr(store, name)(*call_args))
            elif command == "quit":
                conn.send(("ok", store.close()))
                break
            else:
                raise ValueError(f"unknown command {command!r}")
            conn.send(("ok", result))
        except Exception as e:  # the test process reports it
            conn.send(("error", repr(e)))


class Peer:
    """Another client process: its own store, segment and (with host_id) host."""

    def __init__(self, config: LocalConfig, host_id: str | None = None):
        fields = {name: getattr(config, name) for name in (
            "meta_service_url", "protocol", "dram_size", "client_timeout_seconds",
            "client_retry_milliseconds")}
        context = multiprocessing.get_context("spawn")
        self._conn, child = context.Pipe()
        self.proc = context.Process(target=_peer_main, args=(child, fields, host_id), daemon=True)
        self.proc.start()
        child.close()
        self.status, self.service_id = self._answer()

    def _answer(self):
        if not self._conn.poll(ANSWER_TIMEOUT_S):
            raise AssertionError("the peer gave no answer in time")
        kind, value = self._conn.recv()
        if kind != "ok":
            raise AssertionError(f"the peer failed: {value}")
        return value

    def ask(self, command: str, *args):
        self._conn.send((command, args))
        return self._answer()

    def write(self, way: str, items, preferred: list[int] | None = None) -> list[int]:
        return self.ask("write", way, items, preferred)

    def read(self, way: str, keys, sizes):
        return self.ask("read", way, list(keys), list(sizes))

    def call(self, name: str, *args):
        return self.ask("call", name, args)

    def close(self) -> None:
        try:
            if self.proc.is_alive():
                self.ask("quit")
        finally:
            self.proc.join(START_TIMEOUT_S)
            if self.proc.is_alive():
                self.proc.kill()
                self.proc.join()
            self._conn.close()
