#!/usr/bin/env python3
"""Redis reference figures for the hoard benchmark: redis-server on loopback (no persistence),
redis-py SET, GET and EXISTS of objects of the benchmark's size. Prints one line:
"redis set_gbps=<x> get_gbps=<y> exists_us=<z>", or "redis unavailable: <why>"."""
import argparse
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=128)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--exist-rounds", type=int, default=2000)
    args = parser.parse_args()
    server = shutil.which("redis-server")
    if server is None:
        print("redis unavailable: no redis-server")
        return 0
    try:
        import redis
    except ImportError:
        print("redis unavailable: no redis-py")
        return 0
    port = free_port()
    workdir = tempfile.mkdtemp(prefix="hoard_bench_redis_")
    proc = subprocess.Popen(
        [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir, "--protected-mode", "yes", "--maxmemory", "0"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = redis.Redis(host="127.0.0.1", port=port)
        deadline = time.monotonic() + 10
        while True:
            try:
                client.ping()
                break
            except redis.exceptions.ConnectionError:
                if time.monotonic() > deadline:
                    print("redis unavailable: server did not start")
                    return 0
                time.sleep(0.02)
        values = [os.urandom(args.size) for _ in range(min(args.objects, 16))]
        keys = [f"bench/{i}" for i in range(args.objects)]
        # One warm-up pass, then the timed one.
        for rnd in range(2):
            start = time.perf_counter()
            for i, key in enumerate(keys):
                client.set(key, values[i % len(values)])
            set_s = time.perf_counter() - start
            start = time.perf_counter()
            for key in keys:
                got = client.get(key)
                if got is None or len(got) != args.size:
                    print("redis unavailable: GET returned wrong data")
                    return 0
            get_s = time.perf_counter() - start
        start = time.perf_counter()
        for i in range(args.exist_rounds):
            client.exists(keys[i % len(keys)])
        exists_s = time.perf_counter() - start
        total = args.objects * args.size
        print(f"redis set_gbps={total / set_s / 1e9:.3f} get_gbps={total / get_s / 1e9:.3f} "
              f"exists_us={exists_s / args.exist_rounds * 1e6:.1f}")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
