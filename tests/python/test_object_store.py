"""DistributedObjectStore as a binding: argument conversions, defaults, the module's own -1
results, buffer handling and trace points. The store here has no connection, so every store call
answers "not connected" (-3), which the module returns unchanged; set-up and real stores are
tested with the store library."""

import array
import ctypes
import inspect

import pytest

from hoard_hybrid import DistributedObjectStore, KeyInfo, LocalConfig, ReplicateConfig, _pyhrd

NOT_CONNECTED = -3


def test_statuses_pass_through_unchanged(store):
    assert store.init(0) == NOT_CONNECTED
    assert store.put("k", b"v") == NOT_CONNECTED
    assert store.put_batch(["a", "b"], [b"1", bytearray(b"2")]) == NOT_CONNECTED
    assert store.remove("k") == NOT_CONNECTED
    assert store.remove_batch(["a", "b"]) == [NOT_CONNECTED] * 2
    assert store.remove_all() == NOT_CONNECTED
    assert store.is_exist("k") == NOT_CONNECTED
    assert store.batch_is_exist(("a", "b", "c")) == [NOT_CONNECTED] * 3
    assert store.batch_add_lease(["a"]) == [NOT_CONNECTED]
    assert store.batch_remove_lease(["a"]) == NOT_CONNECTED
    assert store.get_into("k", 4096, 8) == NOT_CONNECTED
    assert store.batch_put_from(["a"], [1], [1]) == [NOT_CONNECTED]
    assert store.batch_write_finish(["a"], [0]) == [NOT_CONNECTED]
    assert store.batch_alloc(["a"], [8]) in ([], [0])  # no address for the key
    assert store.close() == 0


def test_empty_results_when_the_store_returns_nothing(store):
    assert store.get("k") == b""
    assert store.get_batch([]) == []
    got = store.get_batch(["a", "b", b"c"])
    assert got == [b"", b"", b""]
    assert got[0] is got[1] is got[2]  # one empty object for every missing entry
    assert isinstance(store.get_key_info("k"), KeyInfo)
    infos = store.batch_get_key_info(["a", "b"])
    assert len(infos) in (0, 2) and all(isinstance(i, KeyInfo) and i.size() == 0 for i in infos)


def test_local_service_id_defaults_to_all_ones(store):
    assert store.get_local_service_id() == 4294967295


@pytest.mark.parametrize("call", [
    lambda s: s.remove(key="k"), lambda s: s.get(key="k"), lambda s: s.is_exist(key="k"),
    lambda s: s.get_batch(keys=["k"]), lambda s: s.remove_batch(keys=["k"]),
])
def test_single_argument_keys_are_positional_only(store, call):
    with pytest.raises(TypeError):
        call(store)


@pytest.mark.parametrize("call", [
    lambda s: s.init(-1), lambda s: s.init(2**32), lambda s: s.init(1.0),
    lambda s: s.get_key_info("k", flag=-1), lambda s: s.batch_add_lease(["k"], 2**64),
    lambda s: s.register_buffer(-1, 8), lambda s: s.get_into("k", 0, 2**64),
    lambda s: s.get_into("k", 0, 8, direct=2**31), lambda s: s.batch_get_into("k", [0], [8]),
    lambda s: s.batch_alloc(["k"], [8], media=65536), lambda s: s.batch_alloc(["k"], [-1]),
    lambda s: s.batch_copy([1.5], [2], [3]), lambda s: s.put("k", "text is not a buffer"),
    lambda s: s.put("k", 5), lambda s: s.put_batch(["k"], [b"x", 3]),
    lambda s: s.batch_write_finish(["k"], [2**31]), lambda s: s.setup(ReplicateConfig()),
    lambda s: s.put("k", b"x", replicateConfig=LocalConfig()),
])
def test_unconvertible_arguments_raise_type_error(store, call):
    with pytest.raises(TypeError):
        call(store)


@pytest.mark.parametrize("call", [
    lambda s: s.setup(None), lambda s: s.put("k", b"x", None),
    lambda s: s.put_batch(["k"], [b"x"], None), lambda s: s.put_from("k", 0, 0, 3, None),
    lambda s: s.batch_put_from(["k"], [0], [0], 3, None),
    lambda s: s.put_from_layers("k", [], [], 3, None),
    lambda s: s.batch_put_from_layers(["k"], [[]], [[]], 3, None),
])
def test_none_for_a_record_raises_runtime_error_before_the_store(store, call, capfd):
    with pytest.raises(RuntimeError) as err:
        call(store)
    assert str(err.value) == ""
    assert "not connected" not in capfd.readouterr().err  # the store was never called


def _signature(method):
    # Registered classes appear by their qualified Python names.
    return method.__doc__.splitlines()[0].replace(_pyhrd.__name__ + ".", "_pyhrd.")


@pytest.mark.parametrize("name,expected", [
    ("init", "init(self: _pyhrd.DistributedObjectStore, device_id: typing.SupportsInt, "
             "init_bm: bool = True) -> int"),
    ("get", "get(self: _pyhrd.DistributedObjectStore, arg0: str) -> bytes"),
    ("get_key_info", "get_key_info(self: _pyhrd.DistributedObjectStore, key: str, "
                     "flag: typing.SupportsInt = 1) -> _pyhrd.KeyInfo"),
    ("batch_add_lease", "batch_add_lease(self: _pyhrd.DistributedObjectStore, "
                        "keys: collections.abc.Sequence[str], leaseTtlMs: typing.SupportsInt = 0)"
                        " -> list[int]"),
    ("get_into", "get_into(self: _pyhrd.DistributedObjectStore, key: str, "
                 "buffer_ptr: typing.SupportsInt, size: typing.SupportsInt, "
                 "direct: typing.SupportsInt = 2) -> int"),
    ("batch_alloc", "batch_alloc(self: _pyhrd.DistributedObjectStore, "
                    "keys: collections.abc.Sequence[str], "
                    "sizes: collections.abc.Sequence[typing.SupportsInt], "
                    "media: typing.SupportsInt = 1, leaseTtlMs: typing.SupportsInt = 0) "
                    "-> list[int]"),
    ("batch_copy", "batch_copy(self: _pyhrd.DistributedObjectStore, "
                   "gva_ptrs: collections.abc.Sequence[typing.SupportsInt], "
                   "buffer_ptrs: collections.abc.Sequence[typing.SupportsInt], "
                   "sizes: collections.abc.Sequence[typing.SupportsInt], "
                   "direct: typing.SupportsInt = 1) -> int"),
])
def test_signatures_and_defaults(name, expected):
    assert _signature(getattr(DistributedObjectStore, name)) == expected


# Every method of the lifecycle and key operations, as its table gives it: parameter names (arg0
# for a positional-only one), conversions, defaults and the typed result.
_S = "self: _pyhrd.DistributedObjectStore"
_KEYS = "collections.abc.Sequence[str]"
_POLICY = "replicateConfig: _pyhrd.ReplicateConfig = "
LIFECYCLE_AND_KEY_SIGNATURES = {
    "setup": f"setup({_S}, config: _pyhrd.LocalConfig) -> int",
    "init": f"init({_S}, device_id: typing.SupportsInt, init_bm: bool = True) -> int",
    "close": f"close({_S}) -> int",
    "put": f"put({_S}, key: str, buf: typing_extensions.Buffer, {_POLICY}",
    "put_batch": f"put_batch({_S}, keys: {_KEYS}, "
                 f"values: collections.abc.Sequence[typing_extensions.Buffer], {_POLICY}",
    "get": f"get({_S}, arg0: str) -> bytes",
    "get_batch": f"get_batch({_S}, arg0: {_KEYS}) -> list[bytes]",
    "remove": f"remove({_S}, arg0: str) -> int",
    "remove_batch": f"remove_batch({_S}, arg0: {_KEYS}) -> list[int]",
    "remove_all": f"remove_all({_S}) -> int",
    "is_exist": f"is_exist({_S}, arg0: str) -> int",
    "batch_is_exist": f"batch_is_exist({_S}, keys: {_KEYS}) -> list[int]",
    "get_key_info": f"get_key_info({_S}, key: str, flag: typing.SupportsInt = 1) -> _pyhrd.KeyInfo",
    "batch_get_key_info": f"batch_get_key_info({_S}, keys: {_KEYS}, "
                          "flag: typing.SupportsInt = 1) -> list[_pyhrd.KeyInfo]",
    "batch_add_lease": f"batch_add_lease({_S}, keys: {_KEYS}, "
                       "leaseTtlMs: typing.SupportsInt = 0) -> list[int]",
    "batch_remove_lease": f"batch_remove_lease({_S}, keys: {_KEYS}) -> int",
    "get_local_service_id": f"get_local_service_id({_S}) -> int",
}


@pytest.mark.parametrize("name", sorted(LIFECYCLE_AND_KEY_SIGNATURES))
def test_lifecycle_and_key_method_signatures(name):
    expected = LIFECYCLE_AND_KEY_SIGNATURES[name]
    got = _signature(getattr(DistributedObjectStore, name))
    if name in ("put", "put_batch"):
        # The default policy shows as an object of its class; the result follows it.
        assert got.startswith(expected) and got.endswith(") -> int"), got
        assert got[len(expected):].startswith("<_pyhrd.ReplicateConfig object"), got
    else:
        assert got == expected


@pytest.mark.parametrize("name,default", [
    ("get_into", 2), ("batch_get_into", 2), ("get_into_layers", 2),
    ("batch_get_into_layers", 2), ("put_from", 3), ("batch_put_from", 3),
    ("put_from_layers", 3), ("batch_put_from_layers", 3), ("batch_copy", 1),
    ("batch_copy_layers", 1)])
def test_direction_defaults(name, default):
    assert f"direct: typing.SupportsInt = {default}" in _signature(
        getattr(DistributedObjectStore, name))


@pytest.mark.parametrize("name,doc", [
    ("setup", "Setup local configuration"),
    ("batch_is_exist", "Check if multiple objects exist. Returns list of results: 1 if exists, "
                       "0 if not exists, -1 if error"),
    ("get_local_service_id", "Get local serviceId"),
    ("register_buffer", "Register a memory buffer for direct access operations"),
    ("unregister_buffer", "UnRegister a memory buffer for direct access operations"),
    ("get_into", "Get object data directly into a pre-allocated buffer"),
    ("batch_get_into", "Get object data directly into pre-allocated buffers for multiple keys"),
    ("put_from", "Put object data directly from a pre-allocated buffer"),
    ("batch_put_from", "Put object data directly from pre-allocated buffers for multiple keys"),
    ("batch_write_finish", "Notify meta service that the writes for the given keys are finished."
                           " res is per-key write result (0=OK, non-zero=FAIL). Returns per-key "
                           "meta service update result."),
    ("get", None), ("put", None), ("get_into_layers", None), ("batch_copy", None),
])
def test_docstrings(name, doc):
    text = getattr(DistributedObjectStore, name).__doc__.split("\n", 1)[1]
    assert inspect.cleandoc(text) == (doc or "")


def test_non_contiguous_buffers_are_refused_and_nothing_is_stored(store, capfd):
    strided = memoryview(bytearray(range(16)))[::2]
    with pytest.raises(BufferError, match="not contiguous"):
        store.put("k", strided)
    with pytest.raises(BufferError, match="not contiguous"):
        store.put_batch(["a", "b"], [b"fine", strided])
    assert "not connected" not in capfd.readouterr().err  # the store was never called
    # Contiguous views of any item size are accepted.
    assert store.put("k", memoryview(array.array("i", [1, 2, 3]))) == NOT_CONNECTED


def test_batch_copy_length_rules(store, capfd):
    assert store.batch_copy([1], [2], []) == -1
    assert store.batch_copy([1, 2], [2], [3]) == -1
    assert store.batch_copy_layers([1], [[2], [3]], [[4]]) == -1
    assert store.batch_copy_layers([1, 2], [[2], [3]], [[4]]) == -1
    # A key whose size list is shorter than its address list has pieces without a size.
    assert store.batch_copy_layers([1], [[2, 3]], [[4]]) == -1
    assert store.batch_write_finish(["k1", "k2"], [0]) == [-1, -1]
    assert store.batch_write_finish(["k1"], []) == [-1]
    assert "not connected" not in capfd.readouterr().err
    # Matching lengths reach the store; extra sizes in a layer are ignored.
    assert store.batch_copy([1], [2], [3]) == NOT_CONNECTED
    assert store.batch_copy_layers([1, 9], [[2, 3], []], [[4, 8, 99], []]) == NOT_CONNECTED
    assert store.batch_write_finish([], []) == []


TRACE_POINTS = [
    ("get_into_layers", lambda s: s.get_into_layers("k", [1, 2], [3, 4]), 65547),
    ("put_from_layers", lambda s: s.put_from_layers("k", [], []), 65539),
    ("batch_get_into_layers", lambda s: s.batch_get_into_layers(["k"], [[]], [[]]), 65550),
    ("batch_put_from_layers",
     lambda s: s.batch_put_from_layers(["a", "b"], [[1], [2, 3]], [[1], [2, 3]]), 65542),
]
TRACE_NAMES = {65547: b"TP_HRD_PYBIND_GET_LAYERS", 65539: b"TP_HRD_PYBIND_PUT_LAYERS",
               65550: b"TP_HRD_PYBIND_BATCH_GET_LAYERS", 65542: b"TP_HRD_PYBIND_BATCH_PUT_LAYERS"}

START_FN = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_char_p)
RECORD_FN = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint32)
NOW_FN = ctypes.CFUNCTYPE(ctypes.c_uint64)


class FakeClock:
    """Tracer functions that log their calls; now() advances by 10 per call."""

    def __init__(self, tracer, on_start=None):
        self.calls = []
        self.time = 1000
        self._on_start = on_start
        self.start = START_FN(self._start)
        self.record = RECORD_FN(lambda i, e, z: self.calls.append(("record", i, e, z)))
        self.now = NOW_FN(self._now)
        tracer.start = ctypes.cast(self.start, ctypes.c_void_p).value
        tracer.record = ctypes.cast(self.record, ctypes.c_void_p).value
        tracer.now = ctypes.cast(self.now, ctypes.c_void_p).value

    def _start(self, trace_id, name):
        self.calls.append(("start", trace_id, name))
        if self._on_start:
            self._on_start()

    def _now(self):
        self.time += 10
        return self.time


@pytest.mark.parametrize("name,call,trace_id", TRACE_POINTS, ids=[t[0] for t in TRACE_POINTS])
def test_layered_calls_open_and_record_one_trace_point(store, tracer, name, call, trace_id):
    clock = FakeClock(tracer)
    tracer.enabled = 1
    result = call(store)
    assert result == NOT_CONNECTED or result == [NOT_CONNECTED] * len(result)
    # start, now (start time), now (end): elapsed is the difference of the two readings.
    assert clock.calls == [("start", trace_id, TRACE_NAMES[trace_id]),
                           ("record", trace_id, 10, 0)]


@pytest.mark.parametrize("name,call,trace_id", TRACE_POINTS, ids=[t[0] for t in TRACE_POINTS])
def test_no_tracer_call_when_tracing_is_off(store, tracer, name, call, trace_id):
    clock = FakeClock(tracer)
    tracer.enabled = 0
    call(store)
    assert clock.calls == []


def test_tracing_switched_off_during_a_call_records_nothing(store, tracer):
    clock = FakeClock(tracer, on_start=lambda: setattr(tracer, "enabled", 0))
    tracer.enabled = 1
    store.get_into_layers("k", [1], [1])
    assert clock.calls == [("start", 65547, b"TP_HRD_PYBIND_GET_LAYERS")]


def test_library_tracer_counts_trace_points(store, tracer, store_lib):
    tracer.enabled = 1
    for _ in range(3):
        store.put_from_layers("k", [1], [1])
    tracer.enabled = 0
    starts, records, elapsed = (ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint64())
    assert store_lib.hrd_tracer_stats(65539, ctypes.byref(starts), ctypes.byref(records),
                                      ctypes.byref(elapsed)) == 0
    assert (starts.value, records.value) == (3, 3)
    assert elapsed.value > 0
