// init_snmp: the engine's one-time start-up.
#include <exception>
#include <mutex>

#include "config/config.h"
#include "kestrum/settings.h"
#include "mib/loader.h"

extern "C" void init_snmp(const char *app) {
    static std::once_flag once;
    std::call_once(once, [app] {
        try {
            kestrum::config::read_config_files(app != nullptr ? app : "");
            kestrum::mib::load_configured_mibs();
        } catch (const std::exception &error) {
            // Start-up goes on with what it has: the built-in MIB roots at least.
            snmp_log(KESTRUM_LOG_ERR, "start-up could not finish: %s", error.what());
        }
    });
}
