// Which callers the MetaStore takes for the client they name: only those with its secret.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "meta/meta_store.h"

namespace {

using hoard::meta::MetaStore;
using Identity = MetaStore::Identity;

// Checks that MetaStore::Identify accepts a client id only together with the exact secret handed
// out when that client registered. Register is a helper that registers a fresh client with a
// default request and expects HRD_OK. The test registers three clients, unregisters one, then runs
// a table of id and secret pairs through Identify. Altered, borrowed, empty, truncated or extended
// secrets give kWrongSecret, while unregistered or never-issued ids give kUnknownClient. Reset
// then drops every registration.
hoard::meta::RegisterClientReply Register(MetaStore& store)
{
    hoard::meta::RegisterClientRequest request;
    hoard::meta::RegisterClientReply reply;
    store.RegisterClient(request, reply);
    EXPECT_EQ(reply.status(), HRD_OK);
    return reply;
}

TEST(MetaClientSecret, OnlyTheNamedClientsSecretProvesIt)
{
    MetaStore store(hoard::meta::MetaOptions{});
    const auto a = Register(store);
    const auto b = Register(store);
    // This client is registered and then unregistered, so its id and secret were once valid; the
    // table expects kUnknownClient for it, not kWrongSecret.
    const auto gone = Register(store);
    hoard::meta::ClientRef bye;
    bye.set_client_id(gone.client_id());
    hoard::meta::StatusReply unregistered;
    store.Unregister(bye, unregistered);
    ASSERT_EQ(unregistered.status(), HRD_OK);

    ASSERT_EQ(a.client_secret().size(), hoard::kClientSecretBytes);
    EXPECT_NE(a.client_secret(), b.client_secret()) << "each registration draws its own";
    std::string flipped = a.client_secret();
    // XOR with 0x80 flips only the top bit of the last byte (0x41 becomes 0xC1), so this secret
    // differs from a's in exactly one bit.
    flipped.back() = static_cast<char>(flipped.back() ^ 0x80);

    struct Case {
        const char* what;
        uint32_t id;
        std::string secret;
        Identity identity;
    };
    const std::vector<Case> cases = {
        {"its own secret", a.client_id(), a.client_secret(), Identity::kProven},
        {"the other client's secret", a.client_id(), b.client_secret(), Identity::kWrongSecret},
        {"one bit off", a.client_id(), flipped, Identity::kWrongSecret},
        {"none", a.client_id(), "", Identity::kWrongSecret},
        {"a prefix", a.client_id(), a.client_secret().substr(0, 15), Identity::kWrongSecret},
        {"with a byte more", a.client_id(), a.client_secret() + "x", Identity::kWrongSecret},
        {"a client that is gone, with its secret", gone.client_id(), gone.client_secret(),
         Identity::kUnknownClient},
        {"an id never handed out", b.client_id() + 100, b.client_secret(), Identity::kUnknownClient},
    };
    for (const Case& c : cases) {
        // Identify takes the secret as pointer and length, so the empty case passes size 0, and
        // the prefix and extended cases differ from the real secret only in length.
        EXPECT_EQ(store.Identify(c.id, c.secret.data(), c.secret.size()), c.identity) << c.what;
    }

    // After a reset (a change of leader) no secret proves anything; clients register again.
    store.Reset();
    // After Reset, a's id no longer resolves, so even its correct secret gives kUnknownClient.
    EXPECT_EQ(store.Identify(a.client_id(), a.client_secret().data(), a.client_secret().size()),
              Identity::kUnknownClient);
    const auto again = Register(store);
    // A registration after Reset must not get back an id issued before it, so an old client's id
    // cannot name a new client.
    EXPECT_NE(again.client_id(), a.client_id()) << "ids are not handed out twice";
    EXPECT_EQ(store.Identify(again.client_id(), again.client_secret().data(), again.client_secret().size()),
              Identity::kProven);
}

}  // namespace
