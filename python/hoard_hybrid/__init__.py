"""hoard_hybrid: the hoard store client and meta service for Python (module ``_pyhrd``).

The package also carries libtrove_kvc, the KV cache library for C callers; ``python -m
hoard_hybrid.paths`` tells where its library and headers are.
"""

from ._pyhrd import (
    DistributedObjectStore,
    KeyInfo,
    LocalConfig,
    MetaConfig,
    MetaService,
    ReplicateConfig,
)

__all__ = [
    "DistributedObjectStore",
    "KeyInfo",
    "LocalConfig",
    "MetaConfig",
    "MetaService",
    "ReplicateConfig",
]
