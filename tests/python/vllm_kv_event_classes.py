"""vLLM's KV event classes, release family by release family, as a router decodes the meta
service's stream with them (``msgspec.msgpack.Decoder(KVEventBatch)``). Written for these tests
from the field lists and types vLLM publishes in ``vllm/distributed/kv_events.py``: a field of the
wrong type, or a required field left out, fails the decode, as it does for a router.

How vLLM changed the encoding over its releases:
- 0.9: batches and events are msgspec Structs with ``array_like=True`` (positional arrays); events
  are a tagged union (the class name first); block hashes are ``int``; ``data_parallel_rank``
  joined the batch as an optional trailing field.
- 0.10 / 0.11: ``medium: str | None`` (required) on BlockStored and BlockRemoved; block hashes became
  ``ExternalBlockHash = bytes | int`` (sha256 bytes by default).
- up to 0.23: ``lora_name: str | None`` (required) on BlockStored, then optional fields with
  defaults (``extra_keys``, ``group_idx``, ``kv_cache_spec_*``).
- 0.24 and later: events are tagged maps (``array_like`` dropped from the event classes; the type
  name under ``"type"``); the batch stays an array.

Structs that are not ``array_like`` ignore keys they do not declare, array-like ones ignore
trailing positions they do not declare: msgspec's behaviour, and vLLM's classes rely on it."""

from __future__ import annotations

from typing import Any

import msgspec

ExternalBlockHash = bytes | int


# --- vLLM 0.9.x: arrays, int hashes ------------------------------------------------------------
class _Batch09(msgspec.Struct, array_like=True, omit_defaults=True, gc=False):
    ts: float
    events: list[Any]
    data_parallel_rank: int | None = None


class _Event09(msgspec.Struct, array_like=True, omit_defaults=True, gc=False, tag=True):
    pass


class _Stored09(_Event09, tag="BlockStored"):
    block_hashes: list[int]
    parent_block_hash: int | None
    token_ids: list[int]
    block_size: int
    lora_id: int | None


class _Removed09(_Event09, tag="BlockRemoved"):
    block_hashes: list[int]


class _Cleared09(_Event09, tag="AllBlocksCleared"):
    pass


class KVEventBatch09(_Batch09):
    events: list[_Stored09 | _Removed09 | _Cleared09]


# --- vLLM 0.11.x: arrays, medium, bytes or int hashes --------------------------------------------
class _Event011(msgspec.Struct, array_like=True, omit_defaults=True, gc=False, tag=True):
    pass


class _Stored011(_Event011, tag="BlockStored"):
    block_hashes: list[ExternalBlockHash]
    parent_block_hash: ExternalBlockHash | None
    token_ids: list[int]
    block_size: int
    lora_id: int | None
    medium: str | None


class _Removed011(_Event011, tag="BlockRemoved"):
    block_hashes: list[ExternalBlockHash]
    medium: str | None


class _Cleared011(_Event011, tag="AllBlocksCleared"):
    pass


class KVEventBatch011(_Batch09):
    events: list[_Stored011 | _Removed011 | _Cleared011]


# --- vLLM 0.13 to 0.23: arrays, lora_name, later optional fields ---------------------------------
class _Event013(msgspec.Struct, array_like=True, omit_defaults=True, gc=False, tag=True):
    pass


class _Stored013(_Event013, tag="BlockStored"):
    block_hashes: list[ExternalBlockHash]
    parent_block_hash: ExternalBlockHash | None
    token_ids: list[int]
    block_size: int
    lora_id: int | None
    medium: str | None
    lora_name: str | None
    extra_keys: list[tuple[Any, ...] | None] | None = None
    group_idx: int | None = None


class _Removed013(_Event013, tag="BlockRemoved"):
    block_hashes: list[ExternalBlockHash]
    medium: str | None
    group_idx: int | None = None


class _Cleared013(_Event013, tag="AllBlocksCleared"):
    pass


class KVEventBatch013(_Batch09):
    events: list[_Stored013 | _Removed013 | _Cleared013]


# --- vLLM 0.24 and later (the newest): tagged maps in an array-shaped batch ----------------------
class _EventMap(msgspec.Struct, omit_defaults=True, gc=False, tag=True):
    pass


class _StoredMap(_EventMap, tag="BlockStored"):
    block_hashes: list[ExternalBlockHash]
    parent_block_hash: ExternalBlockHash | None
    token_ids: list[int]
    block_size: int
    lora_id: int | None
    medium: str | None
    lora_name: str | None
    extra_keys: list[tuple[Any, ...] | None] | None = None
    group_idx: int | None = None
    kv_cache_spec_kind: str | None = None
    kv_cache_spec_sliding_window: int | None = None


class _RemovedMap(_EventMap, tag="BlockRemoved"):
    block_hashes: list[ExternalBlockHash]
    medium: str | None
    group_idx: int | None = None
    remaining_copy_counts: list[int] | None = None


class _ClearedMap(_EventMap, tag="AllBlocksCleared"):
    pass


class KVEventBatchNewest(_Batch09):
    events: list[_StoredMap | _RemovedMap | _ClearedMap]


# The release families, and the form of the meta service's events each one reads.
FAMILIES = {
    "0.9": ("array", KVEventBatch09),
    "0.11": ("array", KVEventBatch011),
    "0.13": ("array", KVEventBatch013),
    "newest": ("map", KVEventBatchNewest),
}


def decoder(family: str) -> msgspec.msgpack.Decoder:
    return msgspec.msgpack.Decoder(FAMILIES[family][1])
