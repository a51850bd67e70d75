// Shared by the fuzz targets: the MIB tree they print and parse against, an
// owner for decoded PDUs, and a check that stops the run with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "kestrum/kestrum.h"
#include "message/message_processor.h"
#include "mib/loader.h"

namespace kestrum_fuzz {

struct PduFree {
    void operator()(kestrum_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<kestrum_pdu, PduFree>;

// A received message judged as the exchange judges it.
inline kestrum::Verdict judge(kestrum::MessageProcessor &processor, std::span<const uint8_t> wire,
                              const kestrum_pdu &request, kestrum_pdu **response, int *library_error) {
    return processor.process_incoming(wire, request, response, library_error);
}

// A property of the code under test that does not hold: report and abort,
// so that libFuzzer keeps the input that shows it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The tree of the IETF modules that scripts/setup.sh extracts and of our
// test modules, so that names, enumerations, hints and units take part.
// KESTRUM_IETF_MIBS names another folder for the IETF modules. Messages of
// the loader (our broken test modules) are kept off the fuzzer's output.
inline void load_test_mibs() {
    kestrum_set_log_handler([](int, const char *) {});
    const char *ietf = std::getenv("KESTRUM_IETF_MIBS");
    kestrum::mib::MibSources sources;
    sources.folders = {ietf ? ietf : "/var/cache/kestrum/ietf-mibs", KESTRUM_SOURCE_DIR "/tests/mibs"};
    for (const char *name : {"SNMPv2-MIB", "RFC1213-MIB", "SNMP-FRAMEWORK-MIB", "SNMP-USER-BASED-SM-MIB",
                             "KESTRUM-TEST-MIB", "KESTRUM-OTHER-MIB", "KESTRUM-V1-MIB"}) {
        sources.modules.push_back({name, false});
    }
    kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(sources));
}

}  // namespace kestrum_fuzz
