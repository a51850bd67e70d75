// The settings store: defaults, ranges, owned string copies, and reads that
// race with writes (run under the thread sanitizer to see races).
#include "kestrum/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/session.h"

namespace {

// Reads the slots without setting them first, so it depends on them still holding their initial
// values. The store is reached by group and id with no handle, so a value set in one test is seen
// by the next. That is why the tests that write these slots put them back at their end.
TEST(Settings, OidOutputFormatIsModuleQualifiedBeforeStartUp) {
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT),
              KESTRUM_OID_OUTPUT_MODULE);
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT), 0);
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DONT_BREAKDOWN_OIDS), 0);
}

TEST(Settings, IntegersAndBooleans) {
    ASSERT_EQ(kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT,
                                 KESTRUM_OID_OUTPUT_NUMERIC),
              0);
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT),
              KESTRUM_OID_OUTPUT_NUMERIC);
    // Uses the same id under another group to show that a slot is picked by the pair: -7 lands in
    // the application group and the library group keeps NUMERIC. It also shows that negative
    // integers are legal values, so a negative result from the getter is not by itself proof of an
    // error.
    ASSERT_EQ(kestrum_ds_set_int(KESTRUM_DS_APPLICATION_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, -7), 0);
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_APPLICATION_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT), -7);
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT),
              KESTRUM_OID_OUTPUT_NUMERIC);
    // Undoes both writes. If MODULE were not restored, the defaults test would fail when run after
    // this one, for example under shuffled order.
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_MODULE);
    kestrum_ds_set_int(KESTRUM_DS_APPLICATION_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, 0);

    ASSERT_EQ(kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 5), 0);
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT),
              1);  // any non-zero is 1
    ASSERT_EQ(kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 0), 0);
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT), 0);
}

TEST(Settings, OutOfRangeGivesALibraryError) {
    // Each pair breaks exactly one bound while the other index stays at 0: group below zero, group
    // one past the last, id below zero, id one past the last.
    const int bad[][2] = {{-1, 0}, {KESTRUM_DS_MAX_GROUPS, 0}, {0, -1}, {0, KESTRUM_DS_MAX_IDS}};
    for (const auto &where : bad) {
        EXPECT_LT(kestrum_ds_set_int(where[0], where[1], 1), 0);
        EXPECT_LT(kestrum_ds_get_int(where[0], where[1]), 0);
        EXPECT_LT(kestrum_ds_set_boolean(where[0], where[1], 1), 0);
        EXPECT_LT(kestrum_ds_get_boolean(where[0], where[1]), 0);
        EXPECT_LT(kestrum_ds_set_string(where[0], where[1], "x"), 0);
        // A string read has no negative code to return, so an index out of range gives null, the
        // same answer as a slot whose text was cleared.
        EXPECT_EQ(kestrum_ds_get_string(where[0], where[1]), nullptr);
    }
    // The highest valid slot works.
    EXPECT_EQ(kestrum_ds_set_int(KESTRUM_DS_MAX_GROUPS - 1, KESTRUM_DS_MAX_IDS - 1, 3), 0);
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_MAX_GROUPS - 1, KESTRUM_DS_MAX_IDS - 1), 3);
    kestrum_ds_set_int(KESTRUM_DS_MAX_GROUPS - 1, KESTRUM_DS_MAX_IDS - 1, 0);
}

TEST(Settings, StringsAreCopies) {
    char text[] = "/usr/share/snmp/mibs";
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, text), 0);
    // Changes the caller's buffer after the set. A store that kept the pointer would now read back
    // "Xusr/share/snmp/mibs".
    text[0] = 'X';
    EXPECT_STREQ(kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS),
                 "/usr/share/snmp/mibs");
    // Empty text and no text are different states: "" is stored and comes back as "", while null
    // clears the slot so that the getter returns null.
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, ""), 0);
    EXPECT_STREQ(kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS), "");
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, nullptr), 0);
    EXPECT_EQ(kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS), nullptr);
}

TEST(Settings, AStringHandedOutOutlivesLaterSets) {
    // Another thread may set a new text while this one still reads the old.
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, "SNMPv2-MIB"), 0);
    // The pointer is held across a replacement and a clearing. A set that released the previous
    // text would make the final comparison read freed memory, so replaced texts have to stay
    // readable.
    const char *old = kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS);
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, "IF-MIB"), 0);
    ASSERT_EQ(kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, nullptr), 0);
    EXPECT_STREQ(old, "SNMPv2-MIB");
}

TEST(Settings, ConcurrentReadsAndWrites) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                int format = kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT);
                // The slot still holds MODULE when the threads start, so a reader that gets in
                // before the first write sees an accepted value too.
                if (format != KESTRUM_OID_OUTPUT_MODULE && format != KESTRUM_OID_OUTPUT_FULL) ++bad_reads;
                // Read the text through: a copy freed by a concurrent set would
                // show here (under the address or thread sanitizer).
                const char *mibs = kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS);
                // Null is accepted because the string slot may be empty until the writer's first
                // pass.
                if (mibs != nullptr && std::strcmp(mibs, "ALL") != 0 && std::strcmp(mibs, "+X") != 0)
                    ++bad_reads;
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT,
                           i % 2 ? KESTRUM_OID_OUTPUT_FULL : KESTRUM_OID_OUTPUT_MODULE);
        // Strings are set on 200 of the 20000 passes, alternating: i = 0 gives "+X", i = 100 gives
        // "ALL", i = 200 gives "+X" again.
        if (i % 100 == 0)
            kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, i % 200 ? "ALL" : "+X");
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad_reads.load(), 0);
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_MODULE);
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, nullptr);
}

}  // namespace
