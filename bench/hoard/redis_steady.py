#!/usr/bin/env python3
"""Redis at its steady state, the reference for `hoard_bench steady`: redis-server on loopback (no
persistence, allkeys-lru, maxmemory = its empty footprint plus the store's segment size), redis-py
clients. Phases and figures mirror the store's (one `name value` line each):

  put_empty_ops / put_full_ops   SET of new keys into an empty server, then once it evicts
  live_keys                      64 keys read and replaced in turn with room for 64 / 0.8 of them
  mixed_<n>_ops, _p50_us, _p99_us  n processes, GET/SET 80/20 over keys that fit
  cpu_per_op_us                  the server's CPU time per operation over the mixed phases
  exists_us / del_us             one EXISTS, one DEL (1 client)
  bytes_per_key                  used_memory per key: 64 B values, 42-character keys

Prints "redis unavailable: <why>" when there is no server or no redis-py."""
import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, redis):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="hoard_bench_redis_")
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--protected-mode", "yes",
             "--maxmemory-policy", "allkeys-lru"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.client = redis.Redis(host="127.0.0.1", port=self.port)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.client.ping()
                break
            except redis.exceptions.ConnectionError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server did not start")
                time.sleep(0.02)

    def limit(self, data_bytes):
        base = self.client.info("memory")["used_memory"]
        self.client.config_set("maxmemory", base + data_bytes)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def worker(port, size, keys, seconds, seed, start, out):
    import random
    import redis
    client = redis.Redis(host="127.0.0.1", port=port)
    rng = random.Random(seed)
    value = os.urandom(size)
    latencies = []
    start.wait()
    end = time.perf_counter() + seconds
    while True:
        now = time.perf_counter()
        if now >= end:
            break
        key = f"bench/steady/{rng.randrange(keys)}"
        if rng.random() < 0.8:
            client.get(key)
        else:
            client.set(key, value)
        latencies.append(time.perf_counter() - now)
    out.put(latencies)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--segment", type=int, required=True, help="the store's segment bytes")
    parser.add_argument("--procs", default="1,2,4,8")
    parser.add_argument("--seconds", type=float, default=1.5)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--memory-keys", type=int, default=0)
    args = parser.parse_args()
    if shutil.which("redis-server") is None:
        print("redis unavailable: no redis-server")
        return 0
    try:
        import redis
    except ImportError:
        print("redis unavailable: no redis-py")
        return 0
    size = args.size
    capacity = args.segment // size
    value = os.urandom(size)
    server = Server(redis)
    try:
        c = server.client
        server.limit(args.segment)
        half = capacity // 2
        pipe_free = time.perf_counter()
        for i in range(half):
            c.set(f"bench/fill/{i}", value)
        print(f"put_empty_ops {half / (time.perf_counter() - pipe_free):.1f}")
        for i in range(half, 2 * capacity):
            c.set(f"bench/fill/{i}", value)
        start = time.perf_counter()
        for i in range(2 * capacity, 2 * capacity + half):
            c.set(f"bench/fill/{i}", value)
        print(f"put_full_ops {half / (time.perf_counter() - start):.1f}")
        # One EXISTS and one DEL per call, on keys that are there.
        start = time.perf_counter()
        for i in range(args.calls):
            c.exists(f"bench/fill/{2 * capacity + half - 1 - i % half}")
        print(f"exists_us {(time.perf_counter() - start) / args.calls * 1e6:.1f}")
        start = time.perf_counter()
        calls = min(args.calls, half)
        for i in range(calls):
            c.delete(f"bench/fill/{2 * capacity + half - 1 - i}")
        print(f"del_us {(time.perf_counter() - start) / calls * 1e6:.1f}")

        # Mixed 80/20 over keys that fit, n processes at once.
        c.flushall()
        keys = max(1, capacity * 6 // 10)
        for i in range(keys):
            c.set(f"bench/steady/{i}", value)
        cpu_ops = 0
        cpu_used = 0.0
        ctx = multiprocessing.get_context("fork")
        for n in [int(x) for x in args.procs.split(",")]:
            start_event = ctx.Event()
            out = ctx.Queue()
            procs = [ctx.Process(target=worker, args=(server.port, size, keys, args.seconds, 7 + k, start_event, out))
                     for k in range(n)]
            for p in procs:
                p.start()
            time.sleep(0.3)  # let the workers connect: not part of any figure
            cpu_before = cpu_seconds(server.proc.pid)
            start_event.set()
            lat = []
            for _ in procs:
                lat.extend(out.get(timeout=args.seconds + 60))
            cpu_used += cpu_seconds(server.proc.pid) - cpu_before
            for p in procs:
                p.join(timeout=30)
            lat.sort()
            cpu_ops += len(lat)
            print(f"mixed_{n}_ops {len(lat) / args.seconds:.1f}")
            print(f"mixed_{n}_p50_us {lat[len(lat) // 2] * 1e6:.1f}")
            print(f"mixed_{n}_p99_us {lat[min(len(lat) - 1, len(lat) * 99 // 100)] * 1e6:.1f}")
        print(f"cpu_per_op_us {cpu_used / max(cpu_ops, 1) * 1e6:.2f}")

        # 64 keys read and replaced in turn, room for 64 / 0.8 of them.
        c.flushall()
        server.limit(64 * size * 100 // 80)
        for i in range(64):
            c.set(f"bench/live/{i}", value)
        for r in range(4 * 64):
            key = f"bench/live/{r % 64}"
            c.get(key)
            c.set(key, value)
        print(f"live_keys {sum(c.exists(f'bench/live/{i}') for i in range(64))}")

        if args.memory_keys > 0:
            c.flushall()
            c.config_set("maxmemory", 0)
            before = c.info("memory")["used_memory"]
            small = os.urandom(64)
            pipe = c.pipeline(transaction=False)
            for i in range(args.memory_keys):
                pipe.set(f"llama-70b/9f86d081884c7d65/b{i // 80:08d}/l{i % 80:04d}", small)
                if i % 1000 == 999:
                    pipe.execute()
            pipe.execute()
            after = c.info("memory")["used_memory"]
            print(f"bytes_per_key {(after - before) / args.memory_keys:.1f}")
    except Exception as error:  # a reference that failed says so; the store's figures still stand
        print(f"redis unavailable: {error}")
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
