// Encodes KV events as msgpack in vLLM's wire format for KV cache events:
//   batch  = [ts (float64 seconds since the epoch), [event, ...], data_parallel_rank]
//   events = tagged maps {"type": "BlockStored", "block_hashes": [...], ...} (vLLM's current
//            form) or, with array_like, tagged arrays ["BlockStored", block_hashes, ...] (the
//            form before vLLM switched to maps), fields in vLLM's order:
//   BlockStored:      block_hashes, parent_block_hash (nil), token_ids ([]: the store never sees
//                     tokens), block_size (left out / nil when 0), lora_id (nil), medium ("CPU"),
//                     lora_name (nil)
//   BlockRemoved:     block_hashes, medium ("CPU")
//   AllBlocksCleared: no fields
// Maps also carry "model_name", "tenant_id" (from the configuration) and, on BlockStored, the
// writer's "backend_id", each only when not empty; consumers of maps skip keys they do not know.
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
