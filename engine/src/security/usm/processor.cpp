// Placeholder until SNMPv3 message processing is built: refuses every v3
// session with a clear error.
#include "security/usm/processor.h"

namespace kestrum::usm {

std::unique_ptr<MessageProcessor> make_usm_processor(const kestrum_session_record &, int *library_error) {
    if (library_error) *library_error = KESTRUM_ERR_UNKNOWN_SEC_MODEL;
    return nullptr;
}

}  // namespace kestrum::usm
