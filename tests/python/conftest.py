"""Shared fixtures: the installed package's store library, opened through ctypes for its test hooks
and tracer."""

import ctypes
import os

import pytest

import hoard_hybrid
from hoard_hybrid import paths as hoard_paths


class Tracer(ctypes.Structure):
    _fields_ = [
        ("enabled", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 7),
        ("start", ctypes.c_void_p),
        ("record", ctypes.c_void_p),
        ("now", ctypes.c_void_p),
    ]


@pytest.fixture(scope="session")
def store_lib():
    """libvx_hoard as the module loaded it (same file, so the same process-wide state)."""
    path = hoard_paths.paths()["vx_hoard"]
    assert path and os.path.isfile(path), "libvx_hoard-<hash>.so missing from hoard_hybrid.libs"
    lib = ctypes.CDLL(path)
    lib.hrd_test_stage_key_info.restype = ctypes.c_int32
    lib.hrd_test_stage_key_info.argtypes = [
        ctypes.c_uint64, ctypes.c_uint32,
        ctypes.POINTER(ctypes.c_int32), ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_int32), ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t,
    ]
    lib.hrd_test_clear_key_info.restype = None
    lib.hrd_tracer_stats.restype = ctypes.c_int32
    lib.hrd_tracer_stats.argtypes = [ctypes.c_uint32] + [ctypes.POINTER(ctypes.c_uint64)] * 3
    lib.hrd_tracer_reset.restype = None
    return lib


@pytest.fixture
def staged_key_info(store_lib):
    """stage(size, blob_num, locs, types, gvas): the store's next key records until the test ends."""

    def stage(size, blob_num, locs, types, gvas):
        arr = lambda t, v: (t * len(v))(*v)  # noqa: E731
        status = store_lib.hrd_test_stage_key_info(
            size, blob_num,
            arr(ctypes.c_int32, locs), len(locs),
            arr(ctypes.c_int32, types), len(types),
            arr(ctypes.c_uint64, gvas), len(gvas))
        assert status == 0

    yield stage
    store_lib.hrd_test_clear_key_info()


@pytest.fixture
def tracer(store_lib):
    """The library's tracer record; its functions and flag are restored after the test."""
    t = Tracer.in_dll(store_lib, "g_tracer")
    saved = (t.enabled, t.start, t.record, t.now)
    store_lib.hrd_tracer_reset()
    yield t
    t.enabled, t.start, t.record, t.now = saved


@pytest.fixture
def store():
    return hoard_hybrid.DistributedObjectStore()
