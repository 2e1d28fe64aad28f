"""Where the package keeps its native libraries and C headers.

``python -m hoard_hybrid.paths`` prints one ``name: path`` line each, for C builds, for example::

    cc app.c -I"$(python -m hoard_hybrid.paths include)" -L"$(python -m hoard_hybrid.paths lib)" \\
       -ltrove_kvc -Wl,-rpath,"$(python -m hoard_hybrid.paths lib)"

or with pkg-config (``trove_kvc``, ``vx_hoard``) and CMake (``find_package(trove_kvc CONFIG)``,
``find_package(vx_hoard CONFIG)``)::

    PKG_CONFIG_PATH="$(python -m hoard_hybrid.paths pkgconfig)" pkg-config --cflags --libs trove_kvc
    cmake -DCMAKE_PREFIX_PATH="$(python -m hoard_hybrid.paths cmake)" ...

With one argument (a name below) it prints only that path.
"""

from __future__ import annotations

import glob
import os
import sys

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def paths() -> dict[str, str]:
    """Name to absolute path of every native part of the installed package."""
    libs_dir = os.path.join(os.path.dirname(_PACKAGE_DIR), "hoard_hybrid.libs")
    store_libs = sorted(glob.glob(os.path.join(libs_dir, "libvx_hoard-*.so")))
    return {
        "lib": os.path.join(_PACKAGE_DIR, "lib"),
        "include": os.path.join(_PACKAGE_DIR, "include"),
        "pkgconfig": os.path.join(_PACKAGE_DIR, "lib", "pkgconfig"),
        "cmake": os.path.join(_PACKAGE_DIR, "lib", "cmake"),
        "trove_kvc": os.path.join(_PACKAGE_DIR, "lib", "libtrove_kvc.so.1"),
        "ascend_home": os.path.join(_PACKAGE_DIR, "ascend"),
        "hoard_libs": libs_dir,
        "vx_hoard": store_libs[0] if store_libs else "",
    }


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    table = paths()
    if not args:
        for name, path in table.items():
            print(f"{name}: {path}")
        return 0
    if len(args) == 1 and args[0] in table:
        print(table[args[0]])
        return 0
    print(f"usage: python -m hoard_hybrid.paths [{'|'.join(table)}]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
