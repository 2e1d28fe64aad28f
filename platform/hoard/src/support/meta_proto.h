// The meta service's generated RPC types, also reachable as hoard::meta::*.
#pragma once

#include "hoard_meta.grpc.pb.h"
#include "hoard_meta.pb.h"

namespace hoard::meta {
using namespace ::vor::hrd::meta;
}  // namespace hoard::meta
