"""LocalConfig and MetaConfig: every property through its rule, the translated MetaConfig fields,
defaults and text forms."""

import inspect
import pytest

from hoard_hybrid import LocalConfig, MetaConfig

from record_fields import LOCAL_CONFIG_FIELDS, META_CONFIG_FIELDS

ALL_FIELDS = [(LocalConfig, *f) for f in LOCAL_CONFIG_FIELDS] + [
    (MetaConfig, *f) for f in META_CONFIG_FIELDS]
IDS = [f"{cls.__name__}.{name}" for cls, name, *_ in ALL_FIELDS]


def fields_of_kind(*kinds):
    picked = [(c, n, s) for c, n, k, s, _ in ALL_FIELDS if k in kinds]
    return pytest.mark.parametrize("cls,name,size", picked,
                                   ids=[f"{c.__name__}.{n}" for c, n, _ in picked])


def test_properties_are_the_records_fields_in_order():
    for cls, fields in ((LocalConfig, LOCAL_CONFIG_FIELDS), (MetaConfig, META_CONFIG_FIELDS)):
        props = [k for k, v in vars(cls).items() if isinstance(v, property)]
        assert props == [f[0] for f in fields]


@pytest.mark.parametrize("cls,name,kind,size,doc", ALL_FIELDS, ids=IDS)
def test_property_has_getter_setter_docstring_and_no_deleter(cls, name, kind, size, doc):
    prop = vars(cls)[name]
    assert prop.fget is not None and prop.fset is not None and prop.fdel is None
    assert inspect.cleandoc(prop.__doc__) == doc
    obj = cls()
    before = getattr(obj, name)
    with pytest.raises(AttributeError):
        delattr(obj, name)
    assert getattr(obj, name) == before


@fields_of_kind("text")
def test_text_field_keeps_capacity_minus_one_bytes(cls, name, size):
    obj = cls()
    whole = "".join(chr(ord("a") + i % 26) for i in range(size - 1))
    setattr(obj, name, whole)
    assert getattr(obj, name) == whole
    setattr(obj, name, whole + "XYZ")
    assert getattr(obj, name) == whole
    setattr(obj, name, "")
    assert getattr(obj, name) == ""
    setattr(obj, name, b"raw")
    assert getattr(obj, name) == "raw"
    setattr(obj, name, "ab\0cd")  # copied whole, read up to the NUL
    assert getattr(obj, name) == "ab"
    setattr(obj, name, bytearray(b"array"))
    assert getattr(obj, name) == "array"
    with pytest.raises(TypeError):
        setattr(obj, name, 5)
    assert getattr(obj, name) == "array"


@fields_of_kind("text")
def test_text_cut_inside_a_character_fails_to_decode(cls, name, size):
    obj = cls()
    # 'é' is two bytes: the cut at capacity - 1 keeps only the first of the last one.
    setattr(obj, name, "a" * (size - 2) + "é")
    with pytest.raises(UnicodeDecodeError):
        getattr(obj, name)
    setattr(obj, name, "ok")  # a later write makes the field readable again
    assert getattr(obj, name) == "ok"


@fields_of_kind("uint", "int")
def test_integer_field_bounds(cls, name, size):
    kind = dict(((c, n), k) for c, n, k, *_ in ALL_FIELDS)[(cls, name)]
    lo, hi = (0, 2**size - 1) if kind == "uint" else (-(2 ** (size - 1)), 2 ** (size - 1) - 1)
    obj = cls()
    for value in (lo, hi):
        setattr(obj, name, value)
        assert getattr(obj, name) == value
    for bad in (lo - 1, hi + 1, 1.5, "7"):
        with pytest.raises(TypeError):
            setattr(obj, name, bad)
        assert getattr(obj, name) == hi


@fields_of_kind("flag")
def test_flag_field(cls, name, size):
    obj = cls()
    for value in (True, False, True):
        setattr(obj, name, value)
        assert getattr(obj, name) is value


def test_objects_are_independent_and_start_from_defaults():
    a, b = LocalConfig(), LocalConfig()
    a.protocol = "host_tcp"
    a.world_size = 3
    assert b.protocol == "host_shm" and b.world_size == LocalConfig().world_size
    m1, m2 = MetaConfig(), MetaConfig()
    m1.lease_ttl_ms = 1
    assert m2.lease_ttl_ms == MetaConfig().lease_ttl_ms != 1


def test_defaults_make_a_single_host_deployment():
    local, meta = LocalConfig(), MetaConfig()
    assert local.meta_service_url == meta.meta_service_url
    assert local.meta_service_url.startswith("127.0.0.1:")
    assert local.protocol == "host_shm"
    assert local.client_timeout_seconds <= 60 and local.client_retry_milliseconds <= 60000
    assert meta.kv_events_enable is False
    assert meta.kv_events_hash_as_int is True
    assert 0 < meta.evict_threshold_low < meta.evict_threshold_high <= 100
    assert meta.lease_ttl_ms > 0
    assert meta.log_output_target == "screen"


@pytest.mark.parametrize("cls,fields", [(LocalConfig, LOCAL_CONFIG_FIELDS),
                                        (MetaConfig, META_CONFIG_FIELDS)])
def test_text_form_lists_every_field_once(cls, fields):
    obj = cls()
    long_path = "/srv/" + "d" * 200 + "/end"
    obj.tls_cert_path = long_path
    text = str(obj)
    assert text == repr(obj) == obj.str()
    lines = text.splitlines()
    notes = [line for line in lines if line.startswith("# ")]
    names = [line.split(": ", 1)[0] for line in lines if not line.startswith("# ")]
    # The client's fields each come after a line saying what they do.
    assert len(notes) == (len(fields) if cls is LocalConfig else 0)
    if cls is LocalConfig:
        assert all(lines[i].startswith("# ") for i in range(0, len(lines), 2))
    assert sorted(names) == sorted(f[0] for f in fields)
    assert f"tls_cert_path: {long_path}" in text.splitlines()
    for attr in (f[0] for f in fields if f[1] == "text"):
        assert f"{attr}: {getattr(obj, attr)}" in text.splitlines()


@pytest.mark.parametrize("given,shown", [
    ("Warn", "warn"), ("trace", "trace"), ("DEBUG", "debug"), ("error", "error"),
    ("fatal", "fatal"), ("info", "info"), ("verbose", "info"), ("", "info"), (" warn", "info"),
])
def test_meta_log_level_names(given, shown):
    c = MetaConfig()
    c.log_level = "error"
    c.log_level = given
    assert c.log_level == shown
    assert f"log_level: {shown}" in str(c).splitlines()


@pytest.mark.parametrize("given,shown", [
    ("Both", "both"), ("screen", "screen"), ("SCREEN", "screen"), ("FILE", "file"),
    ("console", "file"), ("", "file"),
])
def test_meta_log_output_target_names(given, shown):
    c = MetaConfig()
    c.log_output_target = given
    assert c.log_output_target == shown


@pytest.mark.parametrize("megabytes", [20, 0, -1, 2047, -2048])
def test_meta_log_rotation_size_is_stored_in_bytes(megabytes):
    c = MetaConfig()
    c.log_rotation_file_size = megabytes
    assert c.log_rotation_file_size == megabytes
    assert f"log_rotation_file_size: {megabytes * 1048576}" in str(c).splitlines()


@pytest.mark.parametrize("megabytes", [2048, -2049, 2**31 - 1, -(2**31), 2**31, 1.0])
def test_meta_log_rotation_size_out_of_range_is_refused_and_field_kept(megabytes):
    c = MetaConfig()
    c.log_rotation_file_size = 7
    with pytest.raises(TypeError):
        c.log_rotation_file_size = megabytes
    assert c.log_rotation_file_size == 7
    assert f"log_rotation_file_size: {7 * 1048576}" in str(c).splitlines()


def test_meta_translated_fields_refuse_non_text():
    c = MetaConfig()
    for name in ("log_level", "log_output_target"):
        before = getattr(c, name)
        with pytest.raises(TypeError):
            setattr(c, name, 1)
        assert getattr(c, name) == before
