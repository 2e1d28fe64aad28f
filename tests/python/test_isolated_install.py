"""`pip install .` as most users install a source tree: with build isolation, into a fresh virtual
environment, so pip fetches the build requirements from the package index into a throw-away build
environment. Skipped, with the reason, when the index cannot be reached.

The build directory (build/wheel-isolated) is kept between runs, so a later run rebuilds only what
changed."""

import os
import pathlib
import subprocess
import sys
import time
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def _index_url():
    url = os.environ.get("PIP_INDEX_URL", "")
    if not url:
        got = subprocess.run([sys.executable, "-m", "pip", "config", "get", "global.index-url"],
                             capture_output=True, text=True)
        url = got.stdout.strip() if got.returncode == 0 else ""
    return (url or "https://pypi.org/simple").rstrip("/")


def _reachable(url):
    try:
        with urllib.request.urlopen(f"{url}/scikit-build-core/", timeout=15) as answer:
            return answer.status == 200
    except OSError:
        return False


def test_pip_install_with_build_isolation_into_a_fresh_environment(tmp_path):
    index = _index_url()
    if not _reachable(index):
        pytest.skip(f"package index {index} unreachable: an isolated build fetches its build "
                    "requirements from it")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    env = dict(os.environ)
    for name in ("PIP_NO_BUILD_ISOLATION", "PYTHONPATH", "PYTHONHOME"):
        env.pop(name, None)
    started = time.monotonic()
    install = subprocess.run(
        [python, "-m", "pip", "install", "--disable-pip-version-check", str(REPO),
         "-C", f"build-dir={REPO / 'build' / 'wheel-isolated'}"],
        env=env, capture_output=True, text=True, timeout=3600)
    assert install.returncode == 0, install.stdout[-4000:] + install.stderr[-4000:]
    print(f"isolated pip install took {time.monotonic() - started:.0f} s")
    check = subprocess.run(
        [python, "-c", "import os, hoard_hybrid\n"
                       "from hoard_hybrid import _pyhrd\n"
                       "here = os.path.dirname(hoard_hybrid.__file__)\n"
                       "assert os.path.isfile(os.path.join(here, '_pyhrd.pyi'))\n"
                       "assert _pyhrd.DistributedObjectStore().get_batch([]) == []\n"
                       "print('ok')"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert check.stdout == "ok\n", check.stdout + check.stderr
