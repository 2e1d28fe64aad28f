"""The installed wheel: layout, native libraries, C paths helper, type stubs."""

import ctypes
import glob
import os
import pathlib
import subprocess
import sys
import textwrap

import hoard_hybrid
from hoard_hybrid import _pyhrd
from hoard_hybrid.paths import paths

PACKAGE_DIR = os.path.dirname(hoard_hybrid.__file__)
# The small C and C++ users of the install test, built here against the wheel's copy.
USERS = pathlib.Path(__file__).resolve().parents[1] / "cpp" / "install"


def test_store_library_sits_beside_the_package_and_is_found_through_the_run_time_path():
    libs_dir = os.path.join(os.path.dirname(PACKAGE_DIR), "hoard_hybrid.libs")
    libs = glob.glob(os.path.join(libs_dir, "libvx_hoard-*.so"))
    assert len(libs) == 1
    out = subprocess.run(["readelf", "-d", _pyhrd.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert "[$ORIGIN/../hoard_hybrid.libs]" in out
    assert f"[{os.path.basename(libs[0])}]" in out
    with open("/proc/self/maps") as maps:
        assert os.path.realpath(libs[0]) in maps.read()


def test_module_exports_only_its_init_function():
    out = subprocess.run(["nm", "-D", "--defined-only", _pyhrd.__file__], capture_output=True,
                         text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.split()[1] == "T"]
    assert symbols == ["PyInit__pyhrd"]


def test_paths_helper_names_existing_files():
    table = paths()
    for name in ("lib", "include", "pkgconfig", "cmake", "trove_kvc", "hoard_libs", "vx_hoard"):
        assert os.path.exists(table[name]), name
    assert os.path.isfile(os.path.join(table["include"], "trove_kvc.h"))
    assert os.path.isfile(os.path.join(table["include"], "hoard", "hrd_records.h"))
    assert os.path.isfile(os.path.join(table["ascend_home"], "lib64", "libascendcl.so"))
    out = subprocess.run([sys.executable, "-m", "hoard_hybrid.paths"], capture_output=True,
                         text=True, check=True).stdout
    assert f"trove_kvc: {table['trove_kvc']}" in out.splitlines()
    one = subprocess.run([sys.executable, "-m", "hoard_hybrid.paths", "lib"],
                         capture_output=True, text=True, check=True).stdout
    assert one.strip() == table["lib"]


def test_kv_cache_library_loads_with_the_platform_libraries_beside_it():
    table = paths()
    for name in ("libcask_sdk.so", "libnds_file.so"):
        assert os.path.isfile(os.path.join(table["lib"], name)), name
    lib = ctypes.CDLL(table["trove_kvc"])
    assert hasattr(lib, "TroveKvCacheInit") and hasattr(lib, "TroveKvCacheBatchGet")


def test_stubs_ship_and_mypy_accepts_an_example_using_every_class(tmp_path):
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "_pyhrd.pyi"))
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed"))
    example = tmp_path / "example.py"
    example.write_text(textwrap.dedent("""
        from hoard_hybrid import (DistributedObjectStore, KeyInfo, LocalConfig, MetaConfig,
                                  MetaService, ReplicateConfig)

        local = LocalConfig()
        local.protocol = "host_shm"
        local.world_size = 2
        meta = MetaConfig()
        meta.log_rotation_file_size = 20
        level: str = meta.log_level
        status: int = MetaService.setup(meta)
        policy = ReplicateConfig()
        policy.replicaNum = 2
        policy.preferredLocalServiceIDs = [0, 1]
        store = DistributedObjectStore()
        store.setup(local)
        store.put("key", b"value", policy)
        data: bytes = store.get("key")
        many: list[bytes] = store.get_batch(["a", "b"])
        info: KeyInfo = store.get_key_info("key")
        gvas: list[int] = info.gva_list()
        statuses: list[int] = store.batch_put_from_layers(["k"], [[1]], [[8]])
        addresses: list[int] = store.batch_alloc(["k"], [8])
        print(level, status, data, many, info.size(), gvas, statuses, addresses)
    """))
    bad = tmp_path / "bad.py"
    bad.write_text("from hoard_hybrid import LocalConfig\nLocalConfig().world_size = 'x'\n")
    run = lambda f: subprocess.run(  # noqa: E731
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(f)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    good = run(example)
    assert good.returncode == 0, good.stdout + good.stderr
    wrong = run(bad)  # the stubs are really used: a wrong type is caught
    assert wrong.returncode == 1 and "bad.py:2: error" in wrong.stdout, wrong.stdout


def test_c_and_cxx_users_build_against_the_wheels_copy_with_pkg_config_and_find_package(tmp_path):
    table = paths()
    env = dict(os.environ, PKG_CONFIG_PATH=table["pkgconfig"],
               TROVE_CASK_DISKS=str(tmp_path / "cask0.dat"), CASKBOX_FILE_CAPACITY="64M",
               CASKBOX_REGION_SIZE="4M", CASKBOX_LOG_DIR=str(tmp_path / "log"),
               TROVE_LOG_LEVEL="WARN")
    for name in ("CASKBOX_DISKS", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    run = lambda *cmd: subprocess.run(  # noqa: E731
        [str(c) for c in cmd], env=env, capture_output=True, text=True, timeout=300)

    def pkg_config(*args):
        done = run("pkg-config", *args)
        assert done.returncode == 0, done.stderr
        return done.stdout.split()

    libdirs = pkg_config("--variable=libdir", "trove_kvc") + pkg_config("--variable=libdir", "vx_hoard")
    assert [os.path.realpath(d) for d in libdirs] == [os.path.realpath(table["lib"]),
                                                      os.path.realpath(table["hoard_libs"])]
    built = run("cc", "-Wall", "-Werror", "-o", tmp_path / "c_user", USERS / "c_user" / "app.c",
                *pkg_config("--cflags", "--libs", "trove_kvc", "vx_hoard"),
                *[f"-Wl,-rpath,{d}" for d in libdirs])
    assert built.returncode == 0, built.stderr
    c_user = run(tmp_path / "c_user")
    assert c_user.stdout == "ok\n", c_user.stderr

    configured = run("cmake", "-S", USERS / "cxx_user", "-B", tmp_path / "cxx",
                     f"-DCMAKE_PREFIX_PATH={table['cmake']}")
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = run("cmake", "--build", tmp_path / "cxx")
    assert built.returncode == 0, built.stdout + built.stderr
    cxx_user = run(tmp_path / "cxx" / "cxx_user")
    assert cxx_user.stdout == "ok\n", cxx_user.stderr
