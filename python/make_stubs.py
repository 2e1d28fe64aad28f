"""Writes the type stubs of the freshly built _pyhrd: make_stubs.py <module dir> <output dir>.

The module's directory is put in front of the search path here rather than through PYTHONPATH, so
that the build's own environment (pip's isolated build environment adds pybind11_stubgen to the
path that way) stays as it is.
"""

import sys


def main() -> None:
    module_dir, out_dir = sys.argv[1:3]
    sys.path.insert(0, module_dir)
    from pybind11_stubgen import main as stubgen

    stubgen(["_pyhrd", "-o", out_dir])


if __name__ == "__main__":
    main()
