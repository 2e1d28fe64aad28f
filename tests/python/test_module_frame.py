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
