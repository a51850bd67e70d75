// The SNMPv3 / USM message processor against a scripted agent: what it
// sends, which answers it accepts, and which it drops or turns into errors.
#include <gtest/gtest.h>

#include "security/usm/engine_cache.h"
#include "security/usm/processor.h"
#include "usm_test_support.h"

namespace {

using namespace usm_test;
using kestrum::MessageProcessor;
using kestrum::Verdict;

// This is sysName.0, the one variable get_request asks for; the round-trip test compares it with
// the name the agent decoded.
const std::vector<kestrum_oid> kSysName = {1, 3, 6, 1, 2, 1, 1, 5, 0};

// The engine cache is shared by processors in the same process and outlives each of them, so it is
// emptied before and after a test. Otherwise an engine learned for a peer in one test would let a
// later one skip discovery. The tests work in a fixed cycle: encode a request, let the FakeAgent
// read it into a Received, build an answer from that, and feed it back.
class UsmProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { engine_cache().clear(); }
    void TearDown() override { engine_cache().clear(); }

    // The expectation is not fatal, so a refused record still hands back null. A test that goes on
    // to use the processor has to assert on the result itself.
    std::unique_ptr<MessageProcessor> open(const kestrum_session_record &record) {
        int error = 0;
        auto processor = kestrum::usm::make_usm_processor(record, &error);
        EXPECT_NE(processor, nullptr) << "error " << error;
        return processor;
    }

    // The variable is sent with a Null value, as a GET names what it wants and carries no value.
    // The caller picks the request-id because matching answers to it is part of what is tested.
    static Pdu get_request(int32_t request_id) {
        Pdu pdu(snmp_pdu_create(KESTRUM_PDU_GET));
        pdu->request_id = request_id;
        snmp_add_null_var(pdu.get(), kSysName.data(), kSysName.size());
        return pdu;
    }

    static std::string value_of(const kestrum_pdu &pdu) {
        const kestrum_variable *v = pdu.variables;
        if (!v || v->type != KESTRUM_ASN_OCTET_STRING) return "<none>";
        return {reinterpret_cast<const char *>(v->value.string), v->value_length};
    }

    // Feeds one message; returns the verdict and keeps an accepted answer.
    Verdict feed(MessageProcessor &processor, const std::vector<uint8_t> &wire, const kestrum_pdu &request,
                 int *error = nullptr) {
        // Starts as null so that a verdict that sets no response leaves accepted_ empty, rather
        // than still holding the answer from an earlier call.
        kestrum_pdu *response = nullptr;
        int library_error = 0;
        Verdict verdict = processor.process_incoming(wire, request, &response, &library_error);
        // Copied whatever the verdict, so the caller reads 0 when the processor reported no error
        // of its own.
        if (error) *error = library_error;
        // Takes ownership of the response and frees the one kept before.
        accepted_.reset(response);
        if (verdict == Verdict::accept) EXPECT_NE(response, nullptr);
        return verdict;
    }

    // Holds the result of the latest feed call, so a test must look at it before feeding the next
    // message.
    Pdu accepted_;
};

// One row of the round-trip test. The level runs from 1 (noAuthNoPriv) through 2 (authNoPriv) to 3
// (authPriv), and the two lengths size the engine ID and the user name.
struct Combination {
    const char *what;
    int level;
    int auth;
    int priv;
    size_t engine_id_length;
    size_t user_length;
};

// Every protocol, and fields long enough that the security parameters need
// long-form lengths (the digest's place moves when they are closed).
const Combination kCombinations[] = {
    {"noAuthNoPriv", KESTRUM_SEC_LEVEL_NOAUTH, KESTRUM_AUTH_NONE, KESTRUM_PRIV_NONE, 12, 5},
    {"MD5", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_MD5, KESTRUM_PRIV_NONE, 12, 5},
    {"SHA", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_NONE, 12, 5},
    {"SHA-224", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA224, KESTRUM_PRIV_NONE, 12, 5},
    {"SHA-256", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA256, KESTRUM_PRIV_NONE, 12, 5},
    {"SHA-384", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA384, KESTRUM_PRIV_NONE, 12, 5},
    {"SHA-512, long fields", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA512, KESTRUM_PRIV_AES256, 32, 32},
    {"MD5/DES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_MD5, KESTRUM_PRIV_DES, 12, 5},
    {"SHA/3DES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_3DES, 12, 5},
    {"SHA/AES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_AES128, 12, 5},
    {"MD5/AES-192", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_MD5, KESTRUM_PRIV_AES192, 12, 5},
    {"SHA/AES-256C", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_AES256C, 12, 5},
    {"SHA-256/AES-192C", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA256, KESTRUM_PRIV_AES192C, 5, 1},
};

// Each row gets its own agent and processor sharing one user and engine ID. The agent must be able
// to read what the processor encodes, and the processor must accept what the agent answers, so
// both directions of the digest and cipher are exercised.
TEST_F(UsmProcessorTest, RequestsAndAnswersRoundTripForEveryProtocol) {
    for (const auto &c : kCombinations) {
        SCOPED_TRACE(c.what);
        User user;
        user.name = std::string(c.user_length, 'u');
        user.level = c.level;
        user.auth = c.auth;
        user.priv = c.priv;
        std::vector<uint8_t> engine_id(c.engine_id_length, 0x80);
        // The last byte tells the rows apart, as the cache is cleared between tests but not
        // between rows. With auth 2 and priv 4, for example, it is 2 * 16 + 4 = 36. Two pairs
        // cannot collide while both numbers stay below 16.
        engine_id.back() = static_cast<uint8_t>(c.auth * 16 + c.priv);
        FakeAgent agent(engine_id, user);
        const kestrum_session_record record = record_for(user, engine_id);
        auto processor = open(record);
        ASSERT_TRUE(processor);
        // The record already names the engine, so there is nothing to discover.
        EXPECT_FALSE(processor->needs_discovery());

        // Two requests: the second shows the reused HMAC and cipher contexts
        // still produce what the agent accepts.
        for (int32_t request_id : {41, 42}) {
            Pdu request = get_request(request_id);
            std::vector<uint8_t> wire;
            ASSERT_EQ(processor->encode_request(*request, wire), 0);
            Received seen;
            ASSERT_TRUE(agent.read(wire, seen));
            EXPECT_EQ(seen.user, bytes(user.name));
            EXPECT_EQ(seen.engine_id, engine_id);
            EXPECT_EQ(seen.context_engine_id, engine_id);  // defaults to the agent's engine
            // Bit 0 stands for authentication, bit 1 for privacy and bit 2 for reportable. A level
            // 3 request therefore shows 3 | 4 = 7, level 2 shows 1 | 4 = 5 and level 1 shows 4.
            // Reportable must be set at each level, or the agent would not send the Reports that
            // error handling and resynchronisation depend on.
            EXPECT_EQ(seen.header.flags & 0x07, (c.level == 3   ? 3
                                                 : c.level == 2 ? 1
                                                                : 0) |
                                                    message::kFlagReportable);
            EXPECT_EQ(seen.pdu->command, KESTRUM_PDU_GET);
            EXPECT_EQ(seen.pdu->request_id, request_id);
            // Fatal, because the next check reads through this pointer.
            ASSERT_NE(seen.pdu->variables, nullptr);
            EXPECT_EQ(std::vector<kestrum_oid>(seen.pdu->variables->name,
                                               seen.pdu->variables->name + seen.pdu->variables->name_length),
                      kSysName);

            Answer how;
            // The request-id is part of the value, so the answer to 41 could not pass for the
            // answer to 42.
            how.value = "answer " + std::to_string(request_id);
            ASSERT_EQ(feed(*processor, agent.answer(seen, how), *request), Verdict::accept);
            EXPECT_EQ(accepted_->command, KESTRUM_PDU_RESPONSE);
            EXPECT_EQ(value_of(*accepted_), how.value);
        }
    }
}

// One request is left outstanding while altered answers to it are fed in. The verdict has to be
// drop and not fail: a fail would end the request, and a stray or altered packet could then cut
// off a genuine answer still on its way.
TEST_F(UsmProcessorTest, ForgedReplayedAndMismatchedAnswersAreDropped) {
    User user;  // SHA / AES
    const std::vector<uint8_t> engine_id = {0x80, 0, 0x1f, 0x88, 4, 1, 2, 3};
    FakeAgent agent(engine_id, user);
    auto processor = open(record_for(user, engine_id));
    ASSERT_TRUE(processor);

    // An answer to an earlier request, replayed later.
    Pdu earlier = get_request(100);
    std::vector<uint8_t> wire;
    ASSERT_EQ(processor->encode_request(*earlier, wire), 0);
    Received earlier_seen;
    ASSERT_TRUE(agent.read(wire, earlier_seen));
    const std::vector<uint8_t> old_answer = agent.answer(earlier_seen);
    // Accepting it once proves the bytes are good, so the later drop can only come from its being
    // out of date. It also shows the processor the agent's boots and time, which the two clock
    // cases below are measured against.
    ASSERT_EQ(feed(*processor, old_answer, *earlier), Verdict::accept);

    Pdu request = get_request(101);
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    Received seen;
    ASSERT_TRUE(agent.read(wire, seen));

    // Same length as the real ID and the same first five bytes, so the whole ID has to be compared
    // to tell them apart.
    const std::vector<uint8_t> other_engine = {0x80, 0, 0x1f, 0x88, 4, 9, 9, 9};
    const std::vector<uint8_t> other_context = {0x80, 1, 2, 3, 4};
    const std::string other_user = "mallory";
    // Each entry after the replay is built from the same received request with one thing changed,
    // so a failure points at one check. XOR with 0x10 flips a bit of the msgID, which guarantees a
    // different number. The time window of USM is 150 seconds, so a time 151 behind lies just
    // outside it.
    struct Case {
        const char *what;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"replayed answer to an earlier request", old_answer},
        {"bad digest", agent.answer(seen, {.corrupt_digest = true})},
        {"ciphertext that does not decrypt to a ScopedPDU", agent.answer(seen, {.garbage_ciphertext = true})},
        {"unknown msgID", agent.answer(seen, {.msg_id = seen.header.msg_id ^ 0x10})},
        {"request-id of another request", agent.answer(seen, {.request_id = 99})},
        {"another engine ID", agent.answer(seen, {.engine_id = &other_engine})},
        {"another user", agent.answer(seen, {.user = &other_user})},
        {"another context engine", agent.answer(seen, {.context_engine_id = &other_context})},
        {"lower security level than asked", agent.answer(seen, {.level = KESTRUM_SEC_LEVEL_AUTHNOPRIV})},
        {"no security at all", agent.answer(seen, {.level = KESTRUM_SEC_LEVEL_NOAUTH})},
        {"engine boots gone back", agent.answer(seen, {.boots = agent.boots() - 1})},
        {"engine time far behind", agent.answer(seen, {.time = agent.time() - 151})},
        {"not a Response", agent.answer(seen, {.command = KESTRUM_PDU_GET})},
    };
    // The cases share one processor on purpose, as a dropped message must leave nothing behind
    // that changes how the next is judged.
    for (const auto &c : cases) {
        EXPECT_EQ(feed(*processor, c.wire, *request), Verdict::drop) << c.what;
    }
    std::vector<uint8_t> truncated = agent.answer(seen);
    // Covers no bytes at all, a lone tag, a cut in the middle and a message that lacks just its
    // last byte. In the last of these nearly all fields are intact, but the outer length still
    // promises one byte more than arrived.
    for (size_t length : {size_t{0}, size_t{1}, truncated.size() / 2, truncated.size() - 1}) {
        std::vector<uint8_t> cut(truncated.begin(), truncated.begin() + length);
        EXPECT_EQ(feed(*processor, cut, *request), Verdict::drop) << "cut to " << length;
    }
    std::vector<uint8_t> trailing = truncated;
    // The outer length and the digest were both made before this byte was added, so neither covers
    // it.
    trailing.push_back(0);
    EXPECT_EQ(feed(*processor, trailing, *request), Verdict::drop) << "trailing byte";

    // None of that spoiled the request: the genuine answer is still taken.
    EXPECT_EQ(feed(*processor, agent.answer(seen, {.value = "genuine"}), *request), Verdict::accept);
    // Checks that the response was decoded from this message and is not left over from the answer
    // accepted earlier.
    EXPECT_EQ(value_of(*accepted_), "genuine");
}

// Each try gets a new msgID while the request-id stays at 7. The processor has to remember the
// msgIDs of earlier tries of the current request, or a slow agent's answer would be lost as soon
// as a retry was sent.
TEST_F(UsmProcessorTest, AnswerToAnEarlierTryOfTheSameRequestIsAccepted) {
    User user;
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 1};
    FakeAgent agent(engine_id, user);
    auto processor = open(record_for(user, engine_id));
    ASSERT_TRUE(processor);
    Pdu request = get_request(7);
    std::vector<uint8_t> first, second;
    ASSERT_EQ(processor->encode_request(*request, first), 0);
    ASSERT_EQ(processor->encode_request(*request, second), 0);  // a retry: new msgID, new salt
    Received seen_first, seen_second;
    ASSERT_TRUE(agent.read(first, seen_first));
    ASSERT_TRUE(agent.read(second, seen_second));
    EXPECT_NE(seen_first.header.msg_id, seen_second.header.msg_id);
    EXPECT_EQ(feed(*processor, agent.answer(seen_first), *request), Verdict::accept);
}

// These Reports are taken without authentication, since an agent that does not know the user or
// its keys has no way to sign one. What ties them to the request is the msgID. Each known USM
// counter maps to an error of its own.
TEST_F(UsmProcessorTest, ReportsEndTheRequestWithTheirError) {
    User user;
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 2};
    const std::vector<uint8_t> other_engine = {0x80, 0, 0, 0, 3};
    FakeAgent agent(engine_id, user);
    struct Case {
        kestrum_oid counter;
        int error;
    } cases[] = {
        {kUnknownUserNames, KESTRUM_ERR_UNKNOWN_USER},
        {kWrongDigests, KESTRUM_ERR_WRONG_DIGEST},
        {kUnsupportedSecLevels, KESTRUM_ERR_UNSUPPORTED_SEC_LEVEL},
        {kDecryptionErrors, KESTRUM_ERR_DECRYPTION},
        {kUnknownEngineIDs, KESTRUM_ERR_UNKNOWN_ENGINE_ID},  // the caller's engine ID is wrong
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counter);
        // A fresh processor for each counter, so that no state carries over from the row before.
        auto processor = open(record_for(user, engine_id));
        ASSERT_TRUE(processor);
        Pdu request = get_request(5);
        std::vector<uint8_t> wire;
        ASSERT_EQ(processor->encode_request(*request, wire), 0);
        Received seen;
        ASSERT_TRUE(agent.read(wire, seen));
        int error = 0;
        // The request is reported as failed, but its msgID is still recognised afterwards: the
        // next Report answers the same message and gets a verdict of fail, not drop.
        EXPECT_EQ(feed(*processor, agent.report(seen, usm_stat(c.counter)), *request, &error), Verdict::fail);
        EXPECT_EQ(error, c.error);
        // From an engine other than the one the caller named, any refusal
        // means the engine ID is wrong.
        EXPECT_EQ(feed(*processor, agent.report(seen, usm_stat(c.counter), &other_engine), *request, &error),
                  Verdict::fail);
        // The engine check outranks the counter. A kWrongDigests Report, for example, gave
        // KESTRUM_ERR_WRONG_DIGEST above and gives this error when it comes from the other engine.
        EXPECT_EQ(error, KESTRUM_ERR_UNKNOWN_ENGINE_ID);
        // Not in answer to one of our messages: ignored.
        Answer stray{.command = KESTRUM_PDU_REPORT,
                     .oid = usm_stat(c.counter),
                     .level = KESTRUM_SEC_LEVEL_NOAUTH,
                     .msg_id = seen.header.msg_id ^ 0x100};
        EXPECT_EQ(feed(*processor, agent.answer(seen, stray), *request), Verdict::drop);
    }

    auto processor = open(record_for(user, engine_id));
    Pdu request = get_request(6);
    std::vector<uint8_t> wire;
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    Received seen;
    ASSERT_TRUE(agent.read(wire, seen));
    int error = 0;
    // This OID is snmpUnknownContexts, which is not a USM counter. It has no error of its own and
    // comes back as the general KESTRUM_ERR_REPORT.
    EXPECT_EQ(feed(*processor, agent.report(seen, {1, 3, 6, 1, 6, 3, 12, 1, 5, 0}), *request, &error),
              Verdict::fail);
    EXPECT_EQ(error, KESTRUM_ERR_REPORT);
}

// The processor starts without the agent's clock, learns it from an authenticated Report and asks
// for the request to be sent again. It does so once per request: a second such Report ends the
// request with an error, so an agent that keeps refusing cannot cause endless resending.
TEST_F(UsmProcessorTest, AuthenticatedNotInTimeWindowResynchronisesOnce) {
    User user;
    user.level = KESTRUM_SEC_LEVEL_AUTHNOPRIV;
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 4};
    FakeAgent agent(engine_id, user, 3, 5000);
    auto processor = open(record_for(user, engine_id));  // no boots or time known
    Pdu request = get_request(9);
    std::vector<uint8_t> wire;
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    Received seen;
    ASSERT_TRUE(agent.read(wire, seen));
    // With no clock known for the engine, the request goes out with zeros, which is what makes a
    // real agent answer with notInTimeWindows.
    EXPECT_EQ(seen.boots, 0u);
    EXPECT_EQ(seen.time, 0u);

    // Unauthenticated, it could come from anyone: ignored.
    EXPECT_EQ(feed(*processor, agent.report(seen, usm_stat(kNotInTimeWindows)), *request), Verdict::drop);
    // No level is given here, unlike the stray Report in the test above, so it goes out at the
    // user's level and carries a digest. That is what lets the processor trust the boots and time
    // in it.
    Answer report{.command = KESTRUM_PDU_REPORT, .oid = usm_stat(kNotInTimeWindows)};
    EXPECT_EQ(feed(*processor, agent.answer(seen, report), *request), Verdict::resend);

    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    ASSERT_TRUE(agent.read(wire, seen));
    EXPECT_EQ(seen.boots, 3u);
    EXPECT_GE(seen.time, 5000u);
    // The processor adds the time passed since the Report to the 5000 it learned. The range leaves
    // room for one second to tick over before the request is encoded again.
    EXPECT_LE(seen.time, 5001u);
    int error = 0;
    // The same Report settings are applied to the newly read message, so it matches the msgID of
    // the second try and is not dropped as a stray.
    EXPECT_EQ(feed(*processor, agent.answer(seen, report), *request, &error), Verdict::fail);
    EXPECT_EQ(error, KESTRUM_ERR_NOT_IN_TIME_WINDOW);

    // The next request may resynchronise again.
    Pdu next = get_request(10);
    ASSERT_EQ(processor->encode_request(*next, wire), 0);
    ASSERT_TRUE(agent.read(wire, seen));
    EXPECT_EQ(feed(*processor, agent.answer(seen, report), *next), Verdict::resend);
}

// Follows discovery from start to end: an empty engine ID in the record asks for it, a probe is
// sent, the agent's Report supplies engine ID, boots and time, and the request can then be
// encoded. The result goes into the shared cache under the peer's address, where a later session
// finds it.
TEST_F(UsmProcessorTest, DiscoveryLearnsTheEngineOnceForEverySessionToThePeer) {
    User user;
    const std::vector<uint8_t> engine_id = {0x80, 0, 0x4e, 0x20, 3, 'k', 'e', 's'};
    FakeAgent agent(engine_id, user, 11, 777);
    const std::vector<uint8_t> none;
    auto processor = open(record_for(user, none, "udp:127.0.0.1:20001"));
    ASSERT_TRUE(processor->needs_discovery());
    Pdu request = get_request(1);
    std::vector<uint8_t> wire;
    EXPECT_NE(processor->encode_request(*request, wire), 0);  // nothing to address yet

    std::vector<uint8_t> probe;
    ASSERT_EQ(processor->encode_discovery(probe), 0);
    Received seen;
    ASSERT_TRUE(agent.read(probe, seen));
    // The probe has no user and no security, as keys are localised to an engine ID and that ID is
    // the very thing being asked for.
    EXPECT_TRUE(seen.engine_id.empty());
    EXPECT_TRUE(seen.user.empty());
    EXPECT_EQ(seen.header.flags, message::kFlagReportable);
    EXPECT_EQ(seen.pdu->variables, nullptr);

    int error = 0;
    // process_discovery takes no request and returns no PDU, so accept means here that the engine
    // was learned.
    EXPECT_EQ(processor->process_discovery(agent.report(seen, usm_stat(kUnknownEngineIDs)), &error),
              Verdict::accept);
    EXPECT_FALSE(processor->needs_discovery());

    // The request goes to the discovered engine with its clock, and works.
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    // Reading succeeds only if the processor localised its keys for the discovered engine ID.
    ASSERT_TRUE(agent.read(wire, seen));
    EXPECT_EQ(seen.engine_id, engine_id);
    EXPECT_EQ(seen.boots, 11u);
    EXPECT_EQ(feed(*processor, agent.answer(seen), *request), Verdict::accept);

    // Another session to the same peer starts with what was learned.
    auto second = open(record_for(user, none, "udp:127.0.0.1:20001"));
    EXPECT_FALSE(second->needs_discovery());
    // Same host but another port, so the whole peer string has to be the key: two agents on one
    // machine are two engines.
    auto elsewhere = open(record_for(user, none, "udp:127.0.0.1:20002"));
    EXPECT_TRUE(elsewhere->needs_discovery());
}

// An answer must carry the probe's msgID and name an engine, and after the refusals the processor
// must still be waiting for discovery rather than half set up.
TEST_F(UsmProcessorTest, DiscoveryIgnoresAnswersToOtherProbes) {
    User user;
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 5};
    FakeAgent agent(engine_id, user);
    auto processor = open(record_for(user, {}, "udp:127.0.0.1:20003"));
    std::vector<uint8_t> probe;
    ASSERT_EQ(processor->encode_discovery(probe), 0);
    Received seen;
    ASSERT_TRUE(agent.read(probe, seen));
    // Flipping the lowest bit gives a msgID that was not sent. Level 1 is used because no keys
    // exist before the engine is known.
    Answer wrong_id{.command = KESTRUM_PDU_REPORT,
                    .oid = usm_stat(kUnknownEngineIDs),
                    .level = 1,
                    .msg_id = seen.header.msg_id ^ 1};
    // The answer refers to this vector by pointer, so it has to outlive no_engine.
    const std::vector<uint8_t> empty;
    Answer no_engine{
        .command = KESTRUM_PDU_REPORT, .oid = usm_stat(kUnknownEngineIDs), .level = 1, .engine_id = &empty};
    int error = 0;
    EXPECT_EQ(processor->process_discovery(agent.answer(seen, wrong_id), &error), Verdict::drop);
    EXPECT_EQ(processor->process_discovery(agent.answer(seen, no_engine), &error), Verdict::drop);
    // An empty SEQUENCE: valid BER, yet without any of the fields of a message.
    EXPECT_EQ(processor->process_discovery(std::vector<uint8_t>{0x30, 0x00}, &error), Verdict::drop);
    EXPECT_TRUE(processor->needs_discovery());
}

// An engine ID from the cache may be out of date, for instance after an agent was replaced, so an
// unknownEngineIDs Report leads to a resend with the ID found in it. An ID named by the caller is
// not replaced in this way: the same Report ended the request in the test for Reports.
TEST_F(UsmProcessorTest, StaleDiscoveredEngineIsReplacedOnce) {
    User user;
    const std::vector<uint8_t> old_engine = {0x80, 0, 0, 0, 6};
    const std::vector<uint8_t> new_engine = {0x80, 0, 0, 0, 7};
    // Must come before the processor is opened and use the same peer string, so that the session
    // starts from the old engine instead of asking for discovery.
    engine_cache().remember_engine_id("udp:127.0.0.1:20004", old_engine);
    FakeAgent agent(new_engine, user);
    auto processor = open(record_for(user, {}, "udp:127.0.0.1:20004"));
    ASSERT_FALSE(processor->needs_discovery());
    Pdu request = get_request(3);
    std::vector<uint8_t> wire;
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    message::V3Message msg;
    ASSERT_EQ(message::decode_v3_message(wire, msg), 0);
    // The new agent cannot read it (keys localised for the old engine), so it
    // reports the unknown engine ID: answered by the agent's own.
    Received seen;
    // The header is taken from the message really sent, because a Report with any other msgID
    // would be ignored.
    seen.header = msg.header;
    seen.pdu = get_request(3);
    EXPECT_EQ(feed(*processor, agent.report(seen, usm_stat(kUnknownEngineIDs)), *request), Verdict::resend);
    ASSERT_EQ(processor->encode_request(*request, wire), 0);
    // The agent can read this one, which shows that the keys were localised again for the new
    // engine and not just the ID swapped.
    ASSERT_TRUE(agent.read(wire, seen));
    EXPECT_EQ(seen.engine_id, new_engine);
    EXPECT_EQ(feed(*processor, agent.answer(seen), *request), Verdict::accept);
}

// Starts from a record that would open and spoils one setting at a time, so the error code can be
// pinned to that setting.
TEST_F(UsmProcessorTest, UnusableSecuritySettingsAreRefusedAtOpen) {
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 8};
    User user;
    const kestrum_session_record good = record_for(user, engine_id);
    const kestrum_oid unknown_oid[] = {1, 3, 6, 1, 4, 1, 99999};
    // One byte over the 32 an engine ID may have. The round-trip test opens a session with exactly
    // 32, for both engine ID and user name.
    const std::vector<uint8_t> long_engine(33, 1);

    struct Case {
        const char *what;
        void (*change)(kestrum_session_record &, const void *);
        int error;
    };
    // Taking the change as auto lets lambdas with and without captures both fit. Each call works
    // on its own copy of the record, and the changes redirect its pointers rather than write
    // through them, so good stays usable for the next check.
    auto check = [&](const char *what, auto change, int expected) {
        kestrum_session_record record = good;
        change(record);
        int error = 0;
        EXPECT_EQ(kestrum::usm::make_usm_processor(record, &error), nullptr) << what;
        EXPECT_EQ(error, expected) << what;
    };
    check(
        "security level 0", [](auto &r) { r.security_level = 0; }, KESTRUM_ERR_BAD_SEC_LEVEL);
    check(
        "security level 4", [](auto &r) { r.security_level = 4; }, KESTRUM_ERR_BAD_SEC_LEVEL);
    // The name pointer is left in place; the length alone decides that there is no name.
    check(
        "no security name", [](auto &r) { r.security_name_length = 0; }, KESTRUM_ERR_BAD_SEC_NAME);
    check(
        "security name of 33 bytes",
        [](auto &r) {
            r.security_name = "123456789012345678901234567890123";
            r.security_name_length = 33;
        },
        KESTRUM_ERR_BAD_SEC_NAME);
    check(
        "unknown authentication protocol",
        [&](auto &r) {
            r.auth_protocol = const_cast<kestrum_oid *>(unknown_oid);
            r.auth_protocol_length = std::size(unknown_oid);
        },
        KESTRUM_ERR_UNSUPPORTED_AUTH);
    check(
        "no authentication key", [](auto &r) { r.auth_key_length = 0; }, KESTRUM_ERR_KEY_GENERATION);
    // The default user authenticates with SHA-1, whose localised key is 20 bytes. 16 is the length
    // for MD5, so a key made for another hash is caught by its length.
    check(
        "key of another hash", [](auto &r) { r.auth_key_length = 16; }, KESTRUM_ERR_KEY_GENERATION);
    // Unlike the unknown OID above, this one is in the protocol table. It is refused because the
    // security level asks for privacy and this protocol gives none.
    check(
        "no privacy protocol",
        [](auto &r) {
            size_t length = 0;
            r.priv_protocol = const_cast<kestrum_oid *>(find_priv(KESTRUM_PRIV_NONE)->oid.data());
            r.priv_protocol_length = find_priv(KESTRUM_PRIV_NONE)->oid.size() + length;
        },
        KESTRUM_ERR_UNSUPPORTED_PRIV);
    check(
        "no privacy key", [](auto &r) { r.priv_key_length = 0; }, KESTRUM_ERR_KEY_GENERATION);
    check(
        "engine ID of 33 bytes",
        [&](auto &r) {
            r.security_engine_id = long_engine.data();
            r.security_engine_id_length = long_engine.size();
        },
        KESTRUM_ERR_BAD_ENGINE_ID);
    // The rest of the record is still valid for USM, so the model alone causes the refusal.
    check(
        "another security model", [](auto &r) { r.security_model = KESTRUM_SEC_MODEL_TSM; },
        KESTRUM_ERR_UNKNOWN_SEC_MODEL);

    // Without authentication neither protocol nor key matters.
    kestrum_session_record plain = good;
    plain.security_level = KESTRUM_SEC_LEVEL_NOAUTH;
    plain.auth_key_length = 0;
    plain.auth_protocol = const_cast<kestrum_oid *>(unknown_oid);
    int error = 0;
    // The empty key and the unknown protocol were each refused above at the user's own level, so
    // it is the level that decides whether they are looked at.
    EXPECT_NE(kestrum::usm::make_usm_processor(plain, &error), nullptr);
}

// Works on the encoder and decoder directly, without a processor. Each variant replaces a single
// byte and leaves the length fields true, so the decoder has to refuse the value itself and not a
// broken structure.
TEST(UsmMessage, DecodingRefusesMalformedMessages) {
    // A well-formed noAuthNoPriv message, then variants of it.
    message::V3Header header;
    header.msg_id = 77;
    header.flags = message::kFlagReportable;
    message::UsmParameters usm;
    const std::vector<uint8_t> engine_id = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> user = bytes("bob");
    usm.engine_id = engine_id;
    usm.user_name = user;
    Pdu pdu(snmp_pdu_create(KESTRUM_PDU_GET));
    pdu->request_id = 5;
    std::vector<uint8_t> wire;
    message::V3Layout layout;
    ASSERT_EQ(message::encode_v3_plain(header, usm, 0, {}, *pdu, wire, layout), 0);
    message::V3Message msg;
    ASSERT_EQ(message::decode_v3_message(wire, msg), 0);
    EXPECT_EQ(msg.header.msg_id, 77);
    // The test never set a size, so this is the default that went onto the wire.
    EXPECT_EQ(msg.header.max_size, message::kMaxMessageSize);
    EXPECT_EQ(msg.header.flags, message::kFlagReportable);
    EXPECT_EQ(std::vector<uint8_t>(msg.usm.engine_id.begin(), msg.usm.engine_id.end()), engine_id);
    EXPECT_FALSE(msg.encrypted);

    // Offsets of single bytes in this encoding: the version's value, the
    // flags' value.
    ASSERT_EQ(wire[2], KESTRUM_ASN_INTEGER);
    const size_t version_at = 4;
    size_t flags_at = 0;
    // Looks for an OCTET STRING of length 1 holding the reportable flag. The flags come before the
    // security parameters and the PDU, so the first match is taken and the loop ends there. The
    // bound on i + 2 keeps all three reads inside the message.
    for (size_t i = 6; i + 2 < wire.size(); ++i) {
        if (wire[i] == KESTRUM_ASN_OCTET_STRING && wire[i + 1] == 1 &&
            wire[i + 2] == message::kFlagReportable) {
            flags_at = i + 2;
            break;
        }
    }
    // 0 means not found, as the search starts at 6 and a real position is never 0.
    ASSERT_NE(flags_at, 0u);
    auto variant = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> copy = wire;
        copy[at] = value;
        return copy;
    };
    // The version field of SNMPv3 holds 3, while 1 belongs to SNMPv2c. Writing kFlagPriv over the
    // flags leaves the authentication bit clear, a combination SNMPv3 forbids. 0x31 is the tag of
    // a SET, one bit away from the 0x30 of a SEQUENCE.
    struct Case {
        const char *what;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"version 1", variant(version_at, 1)},
        {"privacy without authentication", variant(flags_at, message::kFlagPriv)},
        {"not a SEQUENCE", variant(0, 0x31)},
    };
    for (const auto &c : cases) EXPECT_NE(message::decode_v3_message(c.wire, msg), 0) << c.what;
}

}  // namespace
