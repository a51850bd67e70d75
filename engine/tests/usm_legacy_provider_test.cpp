// DES lives in OpenSSL's legacy provider. Where that provider cannot be
// loaded, a DES session is refused with a clear error and the other
// ciphers go on working. The provider's folder is pointed at an empty one
// before OpenSSL first looks, so this runs as a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrum/settings.h"
#include "security/usm/processor.h"
#include "usm_test_support.h"

namespace {

using namespace usm_test;

const bool kNoModules = [] {
    static const std::string empty =
        (std::filesystem::temp_directory_path() / "kestrum-no-ossl-modules").string();
    std::filesystem::create_directories(empty);
    return setenv("OPENSSL_MODULES", empty.c_str(), 1) == 0;
}();

std::vector<std::string> g_log;
void capture_log(int, const char *message) { g_log.emplace_back(message); }

TEST(UsmLegacyProvider, DesIsRefusedClearlyWhenTheProviderIsMissing) {
    ASSERT_TRUE(kNoModules);
    kestrum_set_log_handler(capture_log);
    const std::vector<uint8_t> engine_id = {0x80, 0, 0, 0, 9};
    User des;
    des.priv = KESTRUM_PRIV_DES;
    int error = 0;
    EXPECT_EQ(kestrum::usm::make_usm_processor(record_for(des, engine_id), &error), nullptr);
    EXPECT_EQ(error, KESTRUM_ERR_CRYPTO_UNAVAILABLE);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("legacy provider"), std::string::npos) << g_log[0];

    // Asked again: refused again, and not logged again.
    EXPECT_EQ(kestrum::usm::make_usm_processor(record_for(des, engine_id), &error), nullptr);
    EXPECT_EQ(g_log.size(), 1u);

    User aes;  // the default provider still serves AES and 3DES
    EXPECT_NE(kestrum::usm::make_usm_processor(record_for(aes, engine_id), &error), nullptr);
    aes.priv = KESTRUM_PRIV_3DES;
    EXPECT_NE(kestrum::usm::make_usm_processor(record_for(aes, engine_id), &error), nullptr);
    kestrum_set_log_handler(nullptr);
}

}  // namespace
