// Registration by the cluster secret: nonces cost the service no state, so a flood of challenges
// evicts no one's nonce; a nonce is good from the host it was drawn for, once; and the service
// proves it knows the secret over the client's own nonce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/admission.h"
#include "support/registration_proof.h"

namespace {

namespace meta = hoard::meta;
using Verdict = meta::Admission::Verdict;

const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kPeer = "ipv4:127.0.0.1:40000";

meta::RegisterChallengeReply Challenge(meta::Admission& admission, const std::string& peer,
                                       const std::string& client_nonce = "")
{
    meta::RegisterChallengeRequest request;
    request.set_client_nonce(client_nonce);
    meta::RegisterChallengeReply reply;
    admission.Challenge(request, peer, reply);
    return reply;
}

meta::RegisterClientRequest Proven(const std::string& nonce, const std::string& secret = kSecret)
{
    meta::RegisterClientRequest request;
    request.set_host_id("member");
    request.set_nonce(nonce);
    request.set_proof(hoard::RegistrationProof(secret, request));
    return request;
}

TEST(Admission, AFloodOfChallengesEvictsNoNonce)
{
    meta::Admission admission(meta::AdmissionMode::kSecret);
    admission.SetSecret(kSecret);
    const std::string early = Challenge(admission, kPeer).nonce();
    for (int i = 0; i < 20000; ++i) {  // more than any table of nonces would hold
        ASSERT_EQ(Challenge(admission, "ipv4:10.9.9.9:" + std::to_string(i % 60000)).status(), HRD_OK);
    }
    EXPECT_EQ(admission.AdmitRegistration(Proven(early), kPeer), Verdict::kAdmitted);
}

TEST(Admission, NoncesAreGoodOnceFromTheirOwnHost)
{
    meta::Admission admission(meta::AdmissionMode::kSecret);
    admission.SetSecret(kSecret);
    struct Case {
        const char* what;
        std::string challenged_from;
        std::string registered_from;
        std::string secret;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"same host, another connection", kPeer, "ipv4:127.0.0.1:40001", kSecret, Verdict::kAdmitted},
        {"ipv6, another connection", "ipv6:[::1]:5000", "ipv6:[::1]:5001", kSecret, Verdict::kAdmitted},
        {"another host", kPeer, "ipv4:127.0.0.2:40000", kSecret, Verdict::kNonceExpired},
        {"another cluster's secret", kPeer, kPeer, std::string(32, 'x'), Verdict::kRefused},
    };
    for (const Case& c : cases) {
        const std::string nonce = Challenge(admission, c.challenged_from).nonce();
        EXPECT_EQ(admission.AdmitRegistration(Proven(nonce, c.secret), c.registered_from), c.verdict) << c.what;
    }
    // A proven registration spends its nonce: the same request again is refused.
    const meta::RegisterClientRequest once = Proven(Challenge(admission, kPeer).nonce());
    EXPECT_EQ(admission.AdmitRegistration(once, kPeer), Verdict::kAdmitted);
    EXPECT_EQ(admission.AdmitRegistration(once, kPeer), Verdict::kRefused);
    // A nonce another service drew (another key) is not this one's.
    meta::Admission other(meta::AdmissionMode::kSecret);
    other.SetSecret(kSecret);
    EXPECT_NE(admission.AdmitRegistration(Proven(Challenge(other, kPeer).nonce()), kPeer), Verdict::kAdmitted);
}

TEST(Admission, TheServiceProvesTheSecretOverTheClientsNonce)
{
    meta::Admission admission(meta::AdmissionMode::kSecret);
    admission.SetSecret(kSecret);
    const std::string client_nonce(hoard::kClientNonceBytes, '\x42');
    const meta::RegisterChallengeReply reply = Challenge(admission, kPeer, client_nonce);
    ASSERT_TRUE(reply.proof_needed());
    EXPECT_TRUE(hoard::ServiceProven(kSecret, client_nonce, reply.nonce(), reply.service_proof()));
    EXPECT_FALSE(hoard::ServiceProven(std::string(32, 'x'), client_nonce, reply.nonce(), reply.service_proof()));
    EXPECT_FALSE(hoard::ServiceProven(kSecret, std::string(hoard::kClientNonceBytes, '\x43'), reply.nonce(),
                                      reply.service_proof()));
}

}  // namespace
