#!/usr/bin/env python3
"""KV-cache blocks through the hoard store, from Python.

Starts a meta service (the package's `hoard-meta-service` command, on a free port of 127.0.0.1)
and, for each data plane, two client processes on the library's default client configuration.
The writer stores a model's KV blocks several ways; the reader, another process, fetches them the
matching ways, checks every byte and both report their throughput:

  put / get                                      numpy arrays through the buffer protocol
  put_batch / get_batch                          torch tensors (their numpy views)
  batch_put_from / batch_get_into                registered numpy memory, by address
  batch_put_from / batch_get_into                registered torch tensors, by data_ptr()
  put_from_layers / get_into_layers              one numpy array per layer (engine layout)
  batch_put_from_layers / batch_get_into_layers  one torch tensor per layer

With host_tcp the two clients claim different hosts, so the bytes cross TCP; with host_shm
they share the writer's segment through shared memory. Without torch the torch rows use numpy.
Exits with status 1 on any failed call or wrong byte.

  python examples/hoard_kv_offload.py [--planes host_shm,host_tcp] [--blocks N] [--layers N]
                                      [--layer-kib N] [--batch N]
"""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from functools import partial

import numpy as np

try:
    import torch
except ImportError:  # the example still runs, on numpy alone
    torch = None

from hoard_hybrid import DistributedObjectStore, LocalConfig

START_TIMEOUT_S = 60
ANSWER_TIMEOUT_S = 600
HOSTS = {"host_shm": (None, None), "host_tcp": ("example-host-a", "example-host-b")}


@dataclass(frozen=True)
class Shape:
    blocks: int
    layers: int
    layer_bytes: int  # K and V of one layer of one block, float16
    batch: int

    @property
    def block_bytes(self) -> int:
        return self.layers * self.layer_bytes

    def block_array(self, count: int = 1) -> tuple[int, ...]:
        # (blocks, layers, K/V, elements) of float16
        return (count, self.layers, 2, self.layer_bytes // 4)


def block_bytes(way: int, block: int, shape: Shape) -> np.ndarray:
    """Block `block` of way `way` as raw bytes: a function of both, so the reader checks what
    it got without the writer's memory."""
    return np.random.default_rng([way, block]).integers(0, 256, shape.block_bytes, np.uint8)


def kv_block(way: int, block: int, shape: Shape) -> np.ndarray:
    return block_bytes(way, block, shape).view(np.float16).reshape(shape.block_array()[1:])


def batches(shape: Shape):
    for first in range(0, shape.blocks, shape.batch):
        yield list(range(first, min(first + shape.batch, shape.blocks)))


def key(plane: str, way: int, block: int) -> str:
    return f"demo-model/req-7f3a/{plane}/way{way}/b{block}"


def nbytes(buffer) -> int:
    if torch is not None and isinstance(buffer, torch.Tensor):
        return buffer.numel() * buffer.element_size()
    return buffer.nbytes


def pointer(buffer) -> int:
    if torch is not None and isinstance(buffer, torch.Tensor):
        return buffer.data_ptr()
    return buffer.ctypes.data


def as_uint8(buffer) -> np.ndarray:
    """The buffer's bytes as a numpy view (no copy), for filling and checking."""
    if torch is not None and isinstance(buffer, torch.Tensor):
        return buffer.view(torch.uint8).numpy().reshape(-1)
    return buffer.reshape(-1).view(np.uint8)


def new_buffer(kind: str, shape: tuple[int, ...]):
    if kind == "torch":
        return torch.zeros(shape, dtype=torch.float16)
    return np.zeros(shape, np.float16)


class Clock:
    """Seconds spent inside store calls only."""

    def __init__(self):
        self.seconds = 0.0

    def time(self, call, *args, **kwargs):
        started = time.perf_counter()
        result = call(*args, **kwargs)
        self.seconds += time.perf_counter() - started
        return result


def failed(statuses) -> int:
    if isinstance(statuses, int):
        return int(statuses != 0)
    return sum(1 for s in statuses if s != 0)


# --- the writer's and the reader's halves of each way ------------------------------------------
# Each half returns (seconds in store calls, failed calls or wrong blocks).

def write_put(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    for b in range(shape.blocks):
        failures += failed(clock.time(store.put, key(plane, way, b), kv_block(way, b, shape)))
    return clock.seconds, failures


def read_get(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    for b in range(shape.blocks):
        got = clock.time(store.get, key(plane, way, b))
        failures += int(got != block_bytes(way, b, shape).tobytes())
    return clock.seconds, failures


def write_put_batch(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    for blocks in batches(shape):
        values = [kv_block(way, b, shape) for b in blocks]
        if kind == "torch":
            tensors = [torch.from_numpy(v) for v in values]
            values = [t.numpy() for t in tensors]  # views of the tensors' memory, not copies
        failures += failed(clock.time(store.put_batch, [key(plane, way, b) for b in blocks],
                                      values))
    return clock.seconds, failures


def read_get_batch(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    for blocks in batches(shape):
        got = clock.time(store.get_batch, [key(plane, way, b) for b in blocks])
        failures += sum(g != block_bytes(way, b, shape).tobytes() for g, b in zip(got, blocks))
    return clock.seconds, failures


class Registered:
    """Caller memory the zero-copy calls may use; unregistered on exit."""

    def __init__(self, store, buffers):
        self.store, self.buffers = store, list(buffers)

    def __enter__(self):
        for b in self.buffers:
            status = self.store.register_buffer(pointer(b), nbytes(b))
            if status != 0:
                raise RuntimeError(f"register_buffer failed: {status}")
        return self

    def __exit__(self, *exc):
        for b in self.buffers:
            self.store.unregister_buffer(pointer(b), nbytes(b))


def pool_pieces(pool, plane, way, blocks, shape):
    """Keys, addresses and sizes of blocks laid one after another in pool."""
    return ([key(plane, way, b) for b in blocks],
            [pointer(pool) + i * shape.block_bytes for i in range(len(blocks))],
            [shape.block_bytes] * len(blocks))


def write_zero_copy(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    pool = new_buffer(kind, shape.block_array(shape.batch))
    raw = as_uint8(pool)
    with Registered(store, [pool]):
        for blocks in batches(shape):
            for i, b in enumerate(blocks):
                raw[i * shape.block_bytes:(i + 1) * shape.block_bytes] = block_bytes(way, b, shape)
            failures += failed(clock.time(store.batch_put_from,
                                          *pool_pieces(pool, plane, way, blocks, shape)))
    return clock.seconds, failures


def read_zero_copy(store, plane, way, shape, kind):
    clock, failures = Clock(), 0
    pool = new_buffer(kind, shape.block_array(shape.batch))
    raw = as_uint8(pool)
    with Registered(store, [pool]):
        for blocks in batches(shape):
            raw[:] = 0
            statuses = clock.time(store.batch_get_into,
                                  *pool_pieces(pool, plane, way, blocks, shape))
            for i, (b, s) in enumerate(zip(blocks, statuses)):
                got = raw[i * shape.block_bytes:(i + 1) * shape.block_bytes]
                failures += int(s != 0 or not np.array_equal(got, block_bytes(way, b, shape)))
    return clock.seconds, failures


def layer_caches(kind: str, shape: Shape):
    """One cache per layer, as an engine keeps them: layer l of block b is cache[l][b]."""
    return [new_buffer(kind, (shape.blocks, 2, shape.layer_bytes // 4))
            for _ in range(shape.layers)]


def layer_pieces(caches, blocks, shape):
    return ([[pointer(c) + b * shape.layer_bytes for c in caches] for b in blocks],
            [[shape.layer_bytes] * len(caches) for _ in blocks])


def fill_layers(caches, way, shape):
    for b in range(shape.blocks):
        data = block_bytes(way, b, shape)
        for l, cache in enumerate(caches):
            as_uint8(cache)[b * shape.layer_bytes:(b + 1) * shape.layer_bytes] = \
                data[l * shape.layer_bytes:(l + 1) * shape.layer_bytes]


def wrong_layered_blocks(caches, way, shape) -> int:
    wrong = 0
    for b in range(shape.blocks):
        data = block_bytes(way, b, shape)
        wrong += int(not all(np.array_equal(
            as_uint8(cache)[b * shape.layer_bytes:(b + 1) * shape.layer_bytes],
            data[l * shape.layer_bytes:(l + 1) * shape.layer_bytes])
            for l, cache in enumerate(caches)))
    return wrong


def layer_calls(clock, call, caches, plane, way, shape, batched) -> int:
    """Every block through the layer caches: one call per block, or per batch when batched (call
    is then the batch form). Returns the failed calls."""
    failures = 0
    if not batched:
        for b in range(shape.blocks):
            addresses, sizes = layer_pieces(caches, [b], shape)
            failures += failed(clock.time(call, key(plane, way, b), addresses[0], sizes[0]))
    else:
        for blocks in batches(shape):
            addresses, sizes = layer_pieces(caches, blocks, shape)
            failures += failed(clock.time(call, [key(plane, way, b) for b in blocks],
                                          addresses, sizes))
    return failures


def write_layers(store, plane, way, shape, kind, batched):
    clock = Clock()
    caches = layer_caches(kind, shape)
    fill_layers(caches, way, shape)
    with Registered(store, caches):
        call = store.batch_put_from_layers if batched else store.put_from_layers
        failures = layer_calls(clock, call, caches, plane, way, shape, batched)
    return clock.seconds, failures


def read_layers(store, plane, way, shape, kind, batched):
    clock = Clock()
    caches = layer_caches(kind, shape)
    with Registered(store, caches):
        call = store.batch_get_into_layers if batched else store.get_into_layers
        failures = layer_calls(clock, call, caches, plane, way, shape, batched)
    return clock.seconds, failures + wrong_layered_blocks(caches, way, shape)


# (calls, buffer kind, writer half, reader half)
WAYS = [
    ("put / get", "numpy", write_put, read_get),
    ("put_batch / get_batch", "torch", write_put_batch, read_get_batch),
    ("batch_put_from / batch_get_into", "numpy", write_zero_copy, read_zero_copy),
    ("batch_put_from / batch_get_into", "torch", write_zero_copy, read_zero_copy),
    ("put_from_layers / get_into_layers", "numpy",
     partial(write_layers, batched=False), partial(read_layers, batched=False)),
    ("batch_put_from_layers / batch_get_into_layers", "torch",
     partial(write_layers, batched=True), partial(read_layers, batched=True)),
]


def buffer_kind(kind: str) -> str:
    return kind if torch is not None else "numpy"


# --- client processes ------------------------------------------------------------------------

def client_main(conn, meta_url: str, plane: str, host_id: str | None, shape: Shape) -> None:
    if host_id:
        os.environ["HOARD_HOST_ID"] = host_id  # this client acts as if on that host
    config = LocalConfig()  # the library's defaults, but for where the service is
    config.meta_service_url = meta_url
    config.protocol = plane
    store = DistributedObjectStore()
    status = store.setup(config)
    if status == 0:
        status = store.init(0)
    conn.send(status)
    while conn.poll(ANSWER_TIMEOUT_S):
        command = conn.recv()
        if command == "quit":
            conn.send(store.close())
            return
        side = 0 if command == "write" else 1
        results = []
        for way, (_, kind, *halves) in enumerate(WAYS):
            try:
                results.append(halves[side](store, plane, way, shape, buffer_kind(kind)))
            except Exception as e:  # reported as a failed way
                print(f"{command} of way {way}: {e!r}", file=sys.stderr)
                results.append((0.0, shape.blocks))
        conn.send(results)


class Client:
    def __init__(self, meta_url: str, plane: str, host_id: str | None, shape: Shape):
        context = multiprocessing.get_context("spawn")
        self.conn, child = context.Pipe()
        self.proc = context.Process(target=client_main, args=(child, meta_url, plane, host_id,
                                                              shape), daemon=True)
        self.proc.start()
        child.close()

    def answer(self, timeout: float = ANSWER_TIMEOUT_S):
        if not self.conn.poll(timeout):
            raise RuntimeError("a client process gave no answer in time")
        return self.conn.recv()

    def ask(self, command: str):
        self.conn.send(command)
        return self.answer()

    def stop(self) -> None:
        try:
            if self.proc.is_alive():
                self.ask("quit")
        except (OSError, EOFError, RuntimeError):
            pass
        self.proc.join(START_TIMEOUT_S)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


# --- the meta service --------------------------------------------------------------------------

class MetaService:
    """`hoard-meta-service` on a port of its own choosing; its log is kept, shown on failure."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "hoard_hybrid.meta_service_cli", "--url", "127.0.0.1:0",
             "--log-target", "screen"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.log: collections.deque[str] = collections.deque(maxlen=50)
        self.url: str | None = None
        self._listening = threading.Event()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        self._listening.wait(START_TIMEOUT_S)

    def _drain(self) -> None:
        for line in self.proc.stdout:
            self.log.append(line.rstrip("\n"))
            found = self.url is None and re.search(r"meta service listening on (\S+)", line)
            if found:
                self.url = found.group(1)
                self._listening.set()
        self._listening.set()

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._reader.join(START_TIMEOUT_S)
        return status


# --- the run ---------------------------------------------------------------------------------

def run_plane(meta_url: str, plane: str, shape: Shape) -> list[tuple]:
    writer_host, reader_host = HOSTS[plane]
    writer = Client(meta_url, plane, writer_host, shape)
    reader = Client(meta_url, plane, reader_host, shape)
    try:
        started = (writer.answer(START_TIMEOUT_S), reader.answer(START_TIMEOUT_S))
        if started != (0, 0):
            raise RuntimeError(f"clients did not start: statuses {started}")
        wrote = writer.ask("write")
        read = reader.ask("read")  # the writer stays up: the blocks live in its segment
    finally:
        reader.stop()
        writer.stop()
    mib = shape.blocks * shape.block_bytes / (1 << 20)
    rows = []
    for (calls, kind, *_), (w_s, w_fail), (r_s, r_fail) in zip(WAYS, wrote, read):
        rows.append((plane, calls, buffer_kind(kind), mib / w_s if w_s else 0.0,
                     mib / r_s if r_s else 0.0, w_fail + r_fail))
    return rows


def print_table(rows) -> None:
    header = ("plane", "calls (write / read)", "buffers", "write MiB/s", "read MiB/s", "failures")
    cells = [header] + [(r[0], r[1], r[2], f"{r[3]:.0f}", f"{r[4]:.0f}", str(r[5])) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
    for line in cells:  # text columns to the left, figures to the right
        print("  ".join(c.ljust(w) if i < 3 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(line, widths))))


def parse_args(argv):
    p = argparse.ArgumentParser(description="KV-cache blocks through the hoard store")
    p.add_argument("--planes", default="host_shm,host_tcp",
                   help="comma-separated data planes (default %(default)s)")
    p.add_argument("--blocks", type=int, default=32, help="KV blocks per way (default 32)")
    p.add_argument("--layers", type=int, default=8, help="layers per block (default 8)")
    p.add_argument("--layer-kib", type=int, default=64,
                   help="K and V of one layer of one block, KiB (default 64)")
    p.add_argument("--batch", type=int, default=16, help="blocks per batch call (default 16)")
    args = p.parse_args(argv)
    planes = args.planes.split(",")
    if any(plane not in HOSTS for plane in planes):
        p.error(f"planes are {', '.join(HOSTS)}")
    if min(args.blocks, args.layers, args.layer_kib, args.batch) <= 0:
        p.error("sizes must be positive")
    return planes, Shape(args.blocks, args.layers, args.layer_kib << 10, args.batch)


def main(argv=None) -> int:
    planes, shape = parse_args(argv)
    meta = MetaService()
    if meta.url is None:
        print("the meta service did not start:\n" + "\n".join(meta.log), file=sys.stderr)
        meta.stop()
        return 1
    print(f"hoard KV offload (Python): meta service on {meta.url}; {shape.blocks} blocks of "
          f"{shape.layers} layers x {shape.layer_bytes >> 10} KiB per way, "
          f"batches of {shape.batch}")
    if torch is None:
        print("torch is not installed: the torch rows use numpy arrays")
    rows = []
    try:
        for plane in planes:
            rows += run_plane(meta.url, plane, shape)
    except RuntimeError as e:
        print(f"failed: {e}", file=sys.stderr)
        rows = None
    finally:
        meta_status = meta.stop()
    if rows is None:
        return 1
    print_table(rows)
    failures = sum(r[5] for r in rows)
    if meta_status != 0:
        print(f"the meta service exited with {meta_status}:\n" + "\n".join(meta.log))
    print("every byte verified" if failures == 0 else f"{failures} failed calls or wrong blocks")
    return 0 if failures == 0 and meta_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
