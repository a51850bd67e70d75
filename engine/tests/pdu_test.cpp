// PDU records, the follow-up request of snmp_fix_pdu, OID utilities and the
// allocator. Leaks and double frees show up under the address sanitizer.
#include "kestrum/pdu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Oid = std::vector<kestrum_oid>;

// Copies the sub-identifiers out, so one == compares both length and contents with an expected
// OID.
Oid name_of(const kestrum_variable *v) { return Oid(v->name, v->name + v->name_length); }

// Walks the next chain in list order, so comparing the result also checks the order of the
// variables. The request itself must not be null; one without variables gives an empty vector.
std::vector<Oid> names_of(const kestrum_pdu *pdu) {
    std::vector<Oid> names;
    for (const kestrum_variable *v = pdu->variables; v != nullptr; v = v->next) names.push_back(name_of(v));
    return names;
}

TEST(Pdu, CreateGivesAnEmptyRequest) {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_GETNEXT);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->command, KESTRUM_PDU_GETNEXT);
    EXPECT_EQ(pdu->request_id, 0);
    EXPECT_EQ(pdu->error_status, 0);
    EXPECT_EQ(pdu->error_index, 0);
    EXPECT_EQ(pdu->variables, nullptr);
    snmp_free_pdu(pdu);
    // Freeing null has to be harmless.
    snmp_free_pdu(nullptr);
}

TEST(Pdu, AddNullVarCopiesTheNameAndAppends) {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_GET);
    Oid short_name = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    Oid long_name(40, 7);  // beyond the inline room
    long_name[0] = 1;
    kestrum_variable *first = snmp_add_null_var(pdu, short_name.data(), short_name.size());
    kestrum_variable *second = snmp_add_null_var(pdu, long_name.data(), long_name.size());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    short_name[0] = 99;  // the record keeps its own copy
    long_name[0] = 99;

    // The list keeps the order of the calls: the first add becomes the head and the second hangs
    // off its next pointer.
    EXPECT_EQ(pdu->variables, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(name_of(first), (Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}));
    EXPECT_EQ(second->name_length, 40u);
    EXPECT_EQ(second->name[0], 1u);
    for (const kestrum_variable *v : {first, second}) {
        EXPECT_EQ(v->type, KESTRUM_ASN_NULL);
        EXPECT_EQ(v->value.raw, nullptr);
        EXPECT_EQ(v->value_length, 0u);
    }

    // Three adds are refused with null: one sub-identifier more than the limit, a null name with a
    // non-zero length, and a null request.
    Oid too_long(KESTRUM_MAX_OID_LEN + 1, 1);
    EXPECT_EQ(snmp_add_null_var(pdu, too_long.data(), too_long.size()), nullptr);
    EXPECT_EQ(snmp_add_null_var(pdu, nullptr, 3), nullptr);
    EXPECT_EQ(snmp_add_null_var(nullptr, short_name.data(), short_name.size()), nullptr);
    // A refused add must leave the list as it was, so the two good variables are still the only
    // ones.
    EXPECT_EQ(names_of(pdu).size(), 2u);
    snmp_free_pdu(pdu);
}

// The SET operation builds its own zero-filled records with malloc'ed
// names and values; snmp_free_pdu must release them with the request.
TEST(Pdu, FreesCallerBuiltVariables) {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_SET);
    Oid name = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    // The head comes from the library, so the list freed below mixes both kinds of record. It also
    // makes pdu->variables non-null for the link made further down.
    snmp_add_null_var(pdu, name.data(), name.size());

    // The allocation is not cleared, hence the memset: a stray next, name or value pointer would
    // be followed or freed by snmp_free_pdu.
    auto *own = static_cast<kestrum_variable *>(kestrum_malloc(sizeof(kestrum_variable)));
    std::memset(own, 0, sizeof *own);
    own->name = snmp_duplicate_objid(name.data(), name.size());
    own->name_length = name.size();
    own->type = KESTRUM_ASN_OCTET_STRING;
    // Six octets without a terminating NUL; value_length alone says where the string ends.
    own->value.string = static_cast<uint8_t *>(kestrum_memdup("router", 6));
    own->value_length = 6;
    // Linking the record hands it over: the test never frees it, its name or its value.
    pdu->variables->next = own;

    // The last record leaves every pointer null, so freeing the request must cope with a variable
    // that has neither name nor value.
    auto *empty = static_cast<kestrum_variable *>(calloc(1, sizeof(kestrum_variable)));  // no name, no value
    own->next = empty;
    snmp_free_pdu(pdu);
}

TEST(Pdu, FixPduLeavesOutTheNamedVariable) {
    kestrum_pdu *response = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
    response->error_status = 2;
    response->request_id = 77;
    std::vector<Oid> names = {{1, 3, 1}, {1, 3, 2}, {1, 3, 3}};
    // All three variables start as NULL type; the third is then turned into an integer by hand.
    for (const Oid &n : names) snmp_add_null_var(response, n.data(), n.size());
    // A value travels with its variable into the follow-up.
    kestrum_variable *third = response->variables->next->next;
    third->type = KESTRUM_ASN_INTEGER;
    // The integer has to come from the heap, because freeing the response at the end releases it.
    third->value.integer = static_cast<int32_t *>(kestrum_malloc(4));
    *third->value.integer = -9;
    third->value_length = 4;

    struct Case {
        long index;
        std::vector<Oid> expected;  // empty: no follow-up
    };
    // The index counts from 1: with 1, {1,3,1} is dropped and {1,3,2}, {1,3,3} remain. The values
    // 0, 4 and -1 name none of the three variables and give null.
    const Case cases[] = {
        {1, {names[1], names[2]}},
        {2, {names[0], names[2]}},
        {3, {names[0], names[1]}},
        {0, {}},
        {4, {}},
        {-1, {}},
    };
    for (const Case &c : cases) {
        // One response serves every case, so snmp_fix_pdu must neither change nor consume it.
        response->error_index = c.index;
        kestrum_pdu *fixed = snmp_fix_pdu(response, KESTRUM_PDU_GET);
        if (c.expected.empty()) {
            EXPECT_EQ(fixed, nullptr) << c.index;
            continue;
        }
        ASSERT_NE(fixed, nullptr) << c.index;
        EXPECT_EQ(fixed->command, KESTRUM_PDU_GET);
        EXPECT_EQ(fixed->request_id, 0);  // a fresh id is given on send
        EXPECT_EQ(fixed->error_status, 0);
        EXPECT_EQ(fixed->error_index, 0);
        EXPECT_EQ(names_of(fixed), c.expected);
        // With index 1 or 2 the integer variable ends up second in the follow-up, which is why
        // next is read; with index 3 it is the one left out.
        if (c.index != 3) {
            const kestrum_variable *copy = fixed->variables->next;
            ASSERT_EQ(copy->type, KESTRUM_ASN_INTEGER);
            // The copy needs its own storage, since both requests are freed separately and a
            // shared pointer would be freed twice.
            EXPECT_NE(copy->value.integer, third->value.integer);
            EXPECT_EQ(*copy->value.integer, -9);
        }
        snmp_free_pdu(fixed);
    }
    snmp_free_pdu(response);
}

// Dropping the only variable would leave an empty request, so null is returned. An index of 1 on a
// response without variables, and a null response, end the same way.
TEST(Pdu, FixPduGivesNullOnceNothingWouldBeLeft) {
    kestrum_pdu *response = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
    Oid name = {1, 3, 6};
    snmp_add_null_var(response, name.data(), name.size());
    response->error_status = 2;
    response->error_index = 1;
    EXPECT_EQ(snmp_fix_pdu(response, KESTRUM_PDU_GET), nullptr);
    snmp_free_pdu(response);

    kestrum_pdu *empty = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
    empty->error_index = 1;
    EXPECT_EQ(snmp_fix_pdu(empty, KESTRUM_PDU_GET), nullptr);
    snmp_free_pdu(empty);
    EXPECT_EQ(snmp_fix_pdu(nullptr, KESTRUM_PDU_GET), nullptr);
}

TEST(Oid, DuplicateObjid) {
    // The last sub-identifier is the largest 32-bit value, which shows that the copy keeps the
    // full unsigned range.
    Oid name = {1, 3, 6, 1, 4294967295u};
    kestrum_oid *copy = snmp_duplicate_objid(name.data(), name.size());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Oid(copy, copy + name.size()), name);
    free(copy);  // the engine's allocator is the C library's
    EXPECT_EQ(snmp_duplicate_objid(nullptr, 3), nullptr);
    // A copy of length zero is still a real allocation, unlike the null given for a null name, and
    // so has to be freed.
    kestrum_oid *empty = snmp_duplicate_objid(name.data(), 0);
    EXPECT_NE(empty, nullptr);
    kestrum_free(empty);
}

TEST(Oid, Compare) {
    struct Case {
        Oid a, b;
        int sign;
    };
    const Case cases[] = {
        {{1, 3, 6}, {1, 3, 6}, 0},
        {{1, 3, 6}, {1, 3, 7}, -1},
        {{1, 3, 6}, {1, 3, 6, 0}, -1},  // a prefix sorts first
        {{1, 4}, {1, 3, 6, 1}, 1},
        {{1, 3, 4294967295u}, {1, 3, 1}, 1},  // unsigned comparison
        {{}, {}, 0},
        {{}, {0}, -1},
    };
    for (const Case &c : cases) {
        int result = snmp_oid_compare(c.a.data(), c.a.size(), c.b.data(), c.b.size());
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before
        // comparing.
        EXPECT_EQ((result > 0) - (result < 0), c.sign)
            << testing::PrintToString(c.a) << testing::PrintToString(c.b);
        // Swapping the arguments must flip the sign; equal OIDs stay at 0.
        int reverse = snmp_oid_compare(c.b.data(), c.b.size(), c.a.data(), c.a.size());
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
}

TEST(Memory, AllocatorFamily) {
    // A null source and a length of zero both give null, not an empty block.
    EXPECT_EQ(kestrum_memdup(nullptr, 4), nullptr);
    EXPECT_EQ(kestrum_memdup("abc", 0), nullptr);
    auto *copy = static_cast<char *>(kestrum_memdup("abcd", 4));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, "abcd", 4), 0);
    // The block may move, so the old pointer is replaced; the first four bytes must survive the
    // growth to 4096.
    copy = static_cast<char *>(kestrum_realloc(copy, 4096));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, "abcd", 4), 0);
    kestrum_free(copy);
    kestrum_free(nullptr);
}

}  // namespace
