// SNMPv3 message processing (RFC 3412) under the Transport Security Model
// (RFC 5591), with context engine ID discovery (RFC 5343).
//
// The tunnel vouches for who sent a message, so what is left to check is
// that an answer belongs to the request waiting: a msgID we sent, the
// security level and context we asked for, the request's id. Reports are
// the agent's refusals and end the request with a code that names them.
#include "security/tsm/processor.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <random>
#include <span>
#include <vector>

#include "message/v3.h"

namespace kestrum::tsm {
namespace {

using message::is_confirmed;
using message::kFlagAuth;
using message::kFlagPriv;
using message::kFlagReportable;
using message::level_flags;
using message::PduOwner;

constexpr size_t kMaxEngineId = 32;
constexpr size_t kRememberedTries = 32;

// The context engine ID that asks the agent to answer for itself (RFC 5343).
constexpr uint8_t kLocalEngineId[] = {0x80, 0x00, 0x00, 0x00, 0x04};
// snmpEngineID.0, whose value the discovery asks for.
constexpr kestrum_oid kSnmpEngineId[] = {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0};

struct Refusal {
    kestrum_oid oid[12];
    size_t length;
    int code;
};
// The counters whose Reports end a request, with what they mean here.
const Refusal kRefusals[] = {
    // snmpTsmStats (SNMP-TSM-MIB)
    {{1, 3, 6, 1, 2, 1, 190, 1, 1, 1, 0}, 11, KESTRUM_ERR_TSM_INVALID_CACHES},
    {{1, 3, 6, 1, 2, 1, 190, 1, 1, 2, 0}, 11, KESTRUM_ERR_TSM_INADEQUATE_LEVEL},
    {{1, 3, 6, 1, 2, 1, 190, 1, 1, 3, 0}, 11, KESTRUM_ERR_TSM_UNKNOWN_PREFIX},
    {{1, 3, 6, 1, 2, 1, 190, 1, 1, 4, 0}, 11, KESTRUM_ERR_TSM_INVALID_PREFIX},
    // snmpUnavailableContexts, snmpUnknownContexts (SNMP-TARGET-MIB)
    {{1, 3, 6, 1, 6, 3, 12, 1, 4, 0}, 10, KESTRUM_ERR_UNAVAILABLE_CONTEXT},
    {{1, 3, 6, 1, 6, 3, 12, 1, 5, 0}, 10, KESTRUM_ERR_UNKNOWN_CONTEXT},
    // snmpUnknownSecurityModels (SNMP-MPD-MIB)
    {{1, 3, 6, 1, 6, 3, 11, 2, 1, 1, 0}, 11, KESTRUM_ERR_UNKNOWN_SEC_MODEL},
};

int report_code(const kestrum_pdu &report) {
    const kestrum_variable *variable = report.variables;
    if (variable != nullptr) {
        for (const Refusal &refusal : kRefusals) {
            if (variable->name_length == refusal.length &&
                std::equal(refusal.oid, refusal.oid + refusal.length, variable->name)) {
                return refusal.code;
            }
        }
    }
    return KESTRUM_ERR_REPORT;
}

class TsmProcessor final : public MessageProcessor {
public:
    int init(const kestrum_session_record &record, std::string *error);

    bool needs_discovery() const override { return context_engine_id_.empty(); }
    int encode_discovery(std::vector<uint8_t> &wire) override;
    Verdict process_discovery(std::span<const uint8_t> wire, int *library_error) override;
    int encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) override;
    Verdict process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                             kestrum_pdu **response, int *library_error) override;

private:
    int32_t next_msg_id(std::vector<int32_t> &ids);
    // A message of this model that answers one of ids; its ScopedPDU in
    // scoped. Null PDU when the message is not for us.
    PduOwner open(std::span<const uint8_t> wire, const std::vector<int32_t> &ids, message::ScopedPdu &scoped);

    int level_ = KESTRUM_SEC_LEVEL_AUTHPRIV;
    std::vector<uint8_t> context_engine_id_;  // empty until discovered
    std::vector<uint8_t> context_name_;
    std::vector<int32_t> msg_ids_;
    std::vector<int32_t> discovery_ids_;
    int32_t discovery_request_id_ = 0;
    std::minstd_rand random_{std::random_device{}()};
};

int TsmProcessor::init(const kestrum_session_record &record, std::string *error) {
    level_ = record.security_level;
    if (level_ < KESTRUM_SEC_LEVEL_NOAUTH || level_ > KESTRUM_SEC_LEVEL_AUTHPRIV) {
        if (error) {
            *error = "security level " + std::to_string(level_) +
                     " cannot be had through a tunnel (1 noAuthNoPriv, 2 authNoPriv or 3 authPriv)";
        }
        return KESTRUM_ERR_BAD_SEC_LEVEL;
    }
    // The engine identifier given for the agent names the context engine.
    const uint8_t *engine = record.context_engine_id;
    size_t engine_length = record.context_engine_id_length;
    if (engine_length == 0) {
        engine = record.security_engine_id;
        engine_length = record.security_engine_id_length;
    }
    if (engine_length > kMaxEngineId || (engine_length > 0 && engine == nullptr)) {
        if (error) *error = "the context engine ID must be 1 to 32 bytes";
        return KESTRUM_ERR_BAD_ENGINE_ID;
    }
    if (engine_length) context_engine_id_.assign(engine, engine + engine_length);
    if (record.context_name && record.context_name_length) {
        const auto *context = reinterpret_cast<const uint8_t *>(record.context_name);
        context_name_.assign(context, context + record.context_name_length);
    }
    msg_ids_.reserve(kRememberedTries);
    return KESTRUM_ERR_SUCCESS;
}

int32_t TsmProcessor::next_msg_id(std::vector<int32_t> &ids) {
    auto id = static_cast<int32_t>(random_() & 0x7FFFFFFF);
    if (ids.size() == kRememberedTries) ids.erase(ids.begin());
    ids.push_back(id);
    return id;
}

// A GET of snmpEngineID.0 in the local engine's placeholder context: the
// agent answers with its own engine ID.
int TsmProcessor::encode_discovery(std::vector<uint8_t> &wire) {
    message::V3Header header;
    header.msg_id = next_msg_id(discovery_ids_);
    header.flags = level_flags(level_) | kFlagReportable;
    header.security_model = KESTRUM_SEC_MODEL_TSM;
    PduOwner probe(snmp_pdu_create(KESTRUM_PDU_GET));
    if (!probe || !snmp_add_null_var(probe.get(), kSnmpEngineId, std::size(kSnmpEngineId))) {
        return KESTRUM_ERR_NO_MEMORY;
    }
    probe->version = KESTRUM_VERSION_3;
    discovery_request_id_ = static_cast<int32_t>((random_() & 0x7FFFFFFF) | 1);
    probe->request_id = discovery_request_id_;
    const message::ScopedPduFields scope{kLocalEngineId, {}};
    return message::encode_v3_tunneled(header, scope, *probe, wire);
}

PduOwner TsmProcessor::open(std::span<const uint8_t> wire, const std::vector<int32_t> &ids,
                            message::ScopedPdu &scoped) {
    message::V3Message msg;
    // Under this model the ScopedPDU is never encrypted and the security
    // parameters are empty, whatever the flags say.
    if (message::decode_v3_message(wire, msg) != 0 || msg.header.security_model != KESTRUM_SEC_MODEL_TSM ||
        msg.encrypted || !msg.security_parameters.empty() ||
        std::find(ids.begin(), ids.end(), msg.header.msg_id) == ids.end() ||
        message::decode_scoped_pdu(msg.data, scoped) != 0) {
        return nullptr;
    }
    PduOwner pdu(scoped.pdu);
    // A Report may come at a lower level than asked (the agent could not
    // give ours); an answer comes at exactly ours (RFC 3412 7.2.12).
    if (pdu->command != KESTRUM_PDU_REPORT &&
        (msg.header.flags & (kFlagAuth | kFlagPriv)) != level_flags(level_)) {
        return nullptr;
    }
    return pdu;
}

Verdict TsmProcessor::process_discovery(std::span<const uint8_t> wire, int *library_error) {
    message::ScopedPdu scoped;
    PduOwner pdu = open(wire, discovery_ids_, scoped);
    if (!pdu) return Verdict::drop;
    if (pdu->command == KESTRUM_PDU_REPORT) {
        if (library_error) *library_error = report_code(*pdu);
        return Verdict::fail;
    }
    if (pdu->command != KESTRUM_PDU_RESPONSE || pdu->request_id != discovery_request_id_)
        return Verdict::drop;
    const kestrum_variable *variable = pdu->variables;
    if (pdu->error_status != 0 || variable == nullptr || variable->type != KESTRUM_ASN_OCTET_STRING ||
        variable->value_length < 5 || variable->value_length > kMaxEngineId ||
        snmp_oid_compare(variable->name, variable->name_length, kSnmpEngineId, std::size(kSnmpEngineId)) !=
            0) {
        if (library_error) *library_error = KESTRUM_ERR_DISCOVERY;
        return Verdict::fail;
    }
    context_engine_id_.assign(variable->value.string, variable->value.string + variable->value_length);
    discovery_ids_.clear();
    return Verdict::accept;
}

int TsmProcessor::encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) {
    wire.clear();
    if (context_engine_id_.empty()) return KESTRUM_ERR_DISCOVERY;
    message::V3Header header;
    header.flags = level_flags(level_) | (is_confirmed(request.command) ? kFlagReportable : 0);
    header.security_model = KESTRUM_SEC_MODEL_TSM;
    header.msg_id = next_msg_id(msg_ids_);
    const message::ScopedPduFields scope{context_engine_id_, context_name_};
    return message::encode_v3_tunneled(header, scope, request, wire);
}

Verdict TsmProcessor::process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                                       kestrum_pdu **response, int *library_error) {
    if (response) *response = nullptr;
    message::ScopedPdu scoped;
    PduOwner pdu = open(wire, msg_ids_, scoped);
    if (!pdu) return Verdict::drop;
    if (pdu->command == KESTRUM_PDU_REPORT) {
        if (library_error) *library_error = report_code(*pdu);
        return Verdict::fail;
    }
    if (pdu->command != KESTRUM_PDU_RESPONSE || pdu->request_id != request.request_id ||
        !std::ranges::equal(scoped.context_engine_id, context_engine_id_) ||
        !std::ranges::equal(scoped.context_name, context_name_)) {
        return Verdict::drop;
    }
    if (response) *response = pdu.release();
    return Verdict::accept;
}

}  // namespace

int tunnel_security_name(const kestrum_session_record &record, std::string_view transport, bool use_prefix,
                         std::string &name, std::string *error) {
    name.assign(record.security_name ? record.security_name : "",
                record.security_name ? record.security_name_length : 0);
    if (!use_prefix) return KESTRUM_ERR_SUCCESS;
    const size_t colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
    if (prefix != "tls" && prefix != "dtls" && prefix != "ssh") {
        if (error) {
            *error = "the security name '" + name +
                     "' has no transport prefix (tls:, dtls: or ssh:), which tsmUsePrefix asks for";
        }
        return KESTRUM_ERR_TSM_UNKNOWN_PREFIX;
    }
    if (prefix != transport) {
        if (error) {
            *error = "the security name '" + name + "' is for the " + prefix + " transport, not " +
                     std::string(transport);
        }
        return KESTRUM_ERR_TSM_INVALID_PREFIX;
    }
    name.erase(0, colon + 1);
    return KESTRUM_ERR_SUCCESS;
}

std::unique_ptr<MessageProcessor> make_tsm_processor(const kestrum_session_record &record, int *library_error,
                                                     std::string *error) {
    auto processor = std::make_unique<TsmProcessor>();
    const int rc = processor->init(record, error);
    if (rc != KESTRUM_ERR_SUCCESS) {
        if (library_error) *library_error = rc;
        return nullptr;
    }
    return processor;
}

}  // namespace kestrum::tsm
