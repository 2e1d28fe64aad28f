"""The _pyhrd module itself: its classes, their order and shape, import behaviour."""

import importlib.util
import os
import subprocess
import sys
import types

import pytest

import hoard_hybrid
from hoard_hybrid import _pyhrd

CLASSES = ["KeyInfo", "ReplicateConfig", "LocalConfig", "MetaConfig", "MetaService",
           "DistributedObjectStore"]


def test_module_holds_exactly_the_six_classes_in_registration_order():
    public = [k for k in vars(_pyhrd) if not k.startswith("__")]
    assert public == CLASSES
    assert all(isinstance(getattr(_pyhrd, k), type) for k in public)
    assert _pyhrd.__doc__ is None
    assert not any(isinstance(v, types.BuiltinFunctionType) for v in vars(_pyhrd).values())


def test_package_reexports_the_classes():
    assert sorted(hoard_hybrid.__all__) == sorted(CLASSES)
    for name in CLASSES:
        assert getattr(hoard_hybrid, name) is getattr(_pyhrd, name)


@pytest.mark.parametrize("name,constructible", [
    ("KeyInfo", False), ("ReplicateConfig", True), ("LocalConfig", True), ("MetaConfig", True),
    ("MetaService", False), ("DistributedObjectStore", True)])
def test_constructibility(name, constructible):
    cls = getattr(_pyhrd, name)
    if constructible:
        assert isinstance(cls(), cls)
    else:
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("name", ["ReplicateConfig", "LocalConfig", "MetaConfig"])
def test_classes_have_no_instance_dict_and_can_be_subclassed(name):
    cls = getattr(_pyhrd, name)
    obj = cls()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    sub = type("Sub", (cls,), {})
    assert isinstance(sub(), cls)
    assert [b.__name__ for b in cls.__bases__] == ["pybind11_object"]


def test_get_batch_is_the_last_method_registered():
    methods = [k for k, v in vars(_pyhrd.DistributedObjectStore).items()
               if callable(v) and not k.startswith("_")]
    assert methods[-1] == "get_batch"


def test_second_exec_registers_nothing_twice():
    found = importlib.util.find_spec("hoard_hybrid._pyhrd")
    again = importlib.util.module_from_spec(found)
    found.loader.exec_module(again)
    # The classes in use stay the ones registered at the first import.
    assert hoard_hybrid.LocalConfig is _pyhrd.LocalConfig
    for name in CLASSES:
        if hasattr(again, name):
            assert getattr(again, name) is getattr(_pyhrd, name)
    assert isinstance(_pyhrd.LocalConfig(), hoard_hybrid.LocalConfig)


def test_wrong_interpreter_version_is_refused_with_its_message():
    module_dir = os.environ.get("PYHRD_OTHER_PYTHON_DIR")
    if not module_dir:
        pytest.fail("PYHRD_OTHER_PYTHON_DIR (the module copy built for Python 3.99) is not set")
    code = ("import sys\n"
            f"sys.path.insert(0, {module_dir!r})\n"
            "try:\n"
            "    import _pyhrd\n"
            "except ImportError as e:\n"
            "    print(e)\n"
            "else:\n"
            "    print('imported')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, check=True).stdout.strip()
    assert out == ("Python version mismatch: module was compiled for Python 3.99, but the "
                   f"interpreter version is incompatible: {sys.version}.")


# Run in a child interpreter, so that a crash fails the case instead of ending the test run. For
# each public method and property of the class, an instance made by __new__ alone is passed as
# self with arguments that would otherwise convert, and as the record argument of the methods that
# take one; each use must raise TypeError or RuntimeError, or succeed (a str() that needs no C++
# object, for example).
_UNINITIALISED_CHILD = r'''
import re, sys
from hoard_hybrid import _pyhrd

cls = getattr(_pyhrd, sys.argv[1])
blank = cls.__new__(cls)
SAMPLES = {
    "str": "k", "bool": True, "typing.SupportsInt": 0, "typing_extensions.Buffer": b"x",
    "collections.abc.Sequence[str]": ["k"],
    "collections.abc.Sequence[typing.SupportsInt]": [0],
    "collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt]]": [[0]],
    "collections.abc.Sequence[typing_extensions.Buffer]": [b"x"],
    "_pyhrd.LocalConfig": _pyhrd.LocalConfig(), "_pyhrd.MetaConfig": _pyhrd.MetaConfig(),
    "_pyhrd.ReplicateConfig": _pyhrd.ReplicateConfig(),
}


def params(func):
    first = func.__doc__.lstrip().splitlines()[0].replace(_pyhrd.__name__ + ".", "_pyhrd.")
    inner = first[first.index("(") + 1:first.rindex(") ->")]
    out = []
    for part in re.split(r", (?=\w+: )", inner):
        if part:
            name, annotation = part.split(": ", 1)
            out.append((name, annotation.split(" = ")[0]))
    return out


def outcome(use):
    try:
        use()
        return "ok"
    except (TypeError, RuntimeError) as exc:
        return type(exc).__name__ + ": " + str(exc)


results = []
for name, member in vars(cls).items():
    if name.startswith("_") and name not in ("__repr__", "__str__"):
        continue
    if isinstance(member, property):
        results.append((name + " get", outcome(lambda: getattr(blank, name))))
        sample = SAMPLES[params(member.fset)[1][1]] if member.fset else None
        results.append((name + " set", outcome(lambda: setattr(blank, name, sample))))
    elif isinstance(member, staticmethod) or not callable(member):
        continue
    else:
        args = [SAMPLES[a] for _, a in params(member)[1:]]
        results.append((name, outcome(lambda: member(blank, *args))))
# As an argument: the record parameters of the store's methods.
if sys.argv[1] in ("LocalConfig", "ReplicateConfig"):
    store = _pyhrd.DistributedObjectStore()
    for name, member in vars(_pyhrd.DistributedObjectStore).items():
        if name.startswith("_") or not callable(member):
            continue
        types = params(member)[1:]
        if any(a == "_pyhrd." + sys.argv[1] for _, a in types):
            args = [blank if a == "_pyhrd." + sys.argv[1] else SAMPLES[a] for _, a in types]
            results.append(("store." + name, outcome(lambda: member(store, *args))))
if sys.argv[1] == "MetaConfig":
    results.append(("MetaService.setup", outcome(lambda: _pyhrd.MetaService.setup(blank))))
for name, result in results:
    print(f"{name}: {result}")
'''


@pytest.mark.parametrize("name", CLASSES)
def test_instances_made_by_new_alone_are_refused_not_crashed_on(name):
    run = subprocess.run([sys.executable, "-c", _UNINITIALISED_CHILD, name], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, f"status {run.returncode}\n{run.stdout}{run.stderr}"
    lines = run.stdout.splitlines()
    assert lines or name == "MetaService"  # MetaService has only static methods
    for line in lines:
        use, result = line.split(": ", 1)
        if result == "ok":
            continue
        # A refusal names the problem: the object was never initialised.
        assert result.startswith("TypeError: ") and "not initialised" in result, line


# An object that only claims a class (a mock modelled on it, a __class__ property) is no C++ object:
# passed as self or as an argument it is refused like any other wrong type. Run in a child, so
# that a crash fails the case.
_IMPOSTOR_CHILD = r'''
from unittest import mock
from hoard_hybrid import _pyhrd


def outcome(use):
    try:
        use()
        return "ok"
    except TypeError:
        return "TypeError"


class Impostor:
    __class__ = property(lambda self: _pyhrd.KeyInfo)


posing = mock.Mock()
posing.__class__ = _pyhrd.ReplicateConfig  # a mock that answers isinstance() with the class


print(outcome(lambda: _pyhrd.DistributedObjectStore().put("k", b"x", posing)))
print(outcome(lambda: _pyhrd.KeyInfo.__repr__(Impostor())))
'''


def test_objects_that_only_claim_a_class_are_refused_not_crashed_on():
    run = subprocess.run([sys.executable, "-c", _IMPOSTOR_CHILD], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, f"status {run.returncode}\n{run.stdout}{run.stderr}"
    assert run.stdout.splitlines() == ["TypeError", "TypeError"], run.stdout + run.stderr
