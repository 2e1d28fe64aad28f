// Encodes KV events as msgpack in vLLM's wire format for KV cache events. The batch is always
// vLLM's array-shaped EventBatch: [ts (float64 seconds since the epoch), [event, ...],
// data_parallel_rank]. The events take one of two forms:
//   map   (vLLM 0.24 and later, where events became tagged maps): {"type": "BlockStored",
//         "block_hashes": [...], ...}; every field vLLM requires is present.
//   array (vLLM 0.9 to 0.23, tagged arrays): ["BlockStored", block_hashes, ...]; later vLLM
//         releases appended fields, and a decoder ignores trailing positions it does not know,
//         so the longest list any array release requires is sent.
// Fields, in vLLM's order:
//   BlockStored:      block_hashes, parent_block_hash (nil), token_ids ([]: the store never sees
//                     tokens), block_size (always an int: vLLM requires one; 0 when not
//                     configured), lora_id (nil), medium ("CPU"), lora_name (nil)
//   BlockRemoved:     block_hashes, medium ("CPU")
//   AllBlocksCleared: no fields
// Block hashes are unsigned 64-bit ints (hash_as_int) or msgpack bin (bytes), the two types of
// vLLM's hashes; vLLM 0.9 to 0.10.1 know ints only.
// Maps also carry "model_name", "tenant_id" (from the configuration) and, on BlockStored, the
// writer's "backend_id", each only when not empty; vLLM's decoders skip keys they do not declare.
// Arrays carry none of them: their positions past lora_name belong to later vLLM fields.
#pragma once

#include <cstddef>
#include <string>

#include "events/kv_event.h"

namespace hoard::events {

// The msgpack bytes of one batch, or an empty string when memory ran out.
std::string EncodeKvEventBatch(double timestamp, const KvEvent* events, size_t count,
                               const KvEventFormat& format);

}  // namespace hoard::events
