// Where the meta services keep their shared state in etcd.
#pragma once

namespace hoard::ha {

// Everything under one prefix, so that one etcd can serve other users too.
inline constexpr const char* kKeyPrefix = "/hoard/meta/";
// The election key; its value is the leader's meta service address (host:port).
inline constexpr const char* kLeaderKey = "/hoard/meta/leader";

}  // namespace hoard::ha
