// The session calls: community sessions, USM sessions, tunneled sessions,
// and closing any of them. Each fills the engine's session record from its
// positional arguments and opens it; the handle goes back to Python as an
// integer, 0 on every failure after the arguments parsed.
#include <cstdlib>

#include "client_intf.h"

// Reads the verbosity switch and starts the library once. The verbosity is
// read first, before the arguments; an error it leaves pending (the package
// cannot be imported, or its verbose is not an integer) fails the call before
// anything is opened, so that no session is created behind a raised error.
static bool begin_session_call(long *verbose) {
    *verbose = module_verbose();
    return !PyErr_Occurred();
}

static void start_library_once(void) {
    if (!process_state.library_initialised) init_library("python");
}

PyObject *kestrum_create_session(PyObject *, PyObject *args) {
    long verbose;
    if (!begin_session_call(&verbose)) return nullptr;
    int version, port, retries, timeout;
    const char *community, *peer;
    if (!PyArg_ParseTuple(args, "issiii", &version, &community, &peer, &port, &retries, &timeout))
        return nullptr;
    start_library_once();

    kestrum_session_record record;
    memset(&record, 0, sizeof record);
    snmp_sess_init(&record);

    switch (version) {
        case 1:
            record.version = KESTRUM_VERSION_1;
            break;
        case 2:
            record.version = KESTRUM_VERSION_2C;
            break;
        case 3:
            record.version = KESTRUM_VERSION_3;
            break;
        default:
            if (verbose) print_message("error:snmp_new_session:Unsupported SNMP version (%d)\n", version);
            return PyLong_FromVoidPtr(nullptr);
    }
    record.community = reinterpret_cast<const uint8_t *>(community);
    record.community_length = strlen(community);
    record.peer_name = peer;
    record.local_port = static_cast<uint16_t>(port);
    record.retries = retries;
    record.timeout = timeout;
    record.authenticator = nullptr;

    void *handle = snmp_sess_open(&record);
    if (!handle && verbose) print_message("error:snmp_new_session: Couldn't open SNMP session");
    return PyLong_FromVoidPtr(handle);
}

// What a session_v3 call allocated for its record; released on every path
// after the arguments parsed, since the open keeps its own copies.
struct v3_buffers {
    char *security_engine_id = nullptr;
    char *context_engine_id = nullptr;
    kestrum_oid *auth_protocol = nullptr;
    kestrum_oid *priv_protocol = nullptr;

    ~v3_buffers() {
        free(security_engine_id);
        free(context_engine_id);
        kestrum_free(auth_protocol);
        kestrum_free(priv_protocol);
    }
};

// A copy of the named protocol's OID, or of the library's default for
// "DEFAULT". False when the name is unknown. A known protocol without an OID
// leaves the output untouched: the key derivation and the open then decide.
static bool choose_protocol(const char *name, int (*lookup)(const char *),
                            const kestrum_oid *(*oid_of)(int, size_t *),
                            const kestrum_oid *(*default_of)(size_t *), kestrum_oid **out,
                            size_t *out_length) {
    const kestrum_oid *oid;
    size_t length = 0;
    if (strcmp(name, "DEFAULT") == 0) {
        oid = default_of(&length);
    } else {
        int type = lookup(name);
        if (type < 0) return false;
        oid = oid_of(type, &length);
    }
    if (oid) {
        *out = snmp_duplicate_objid(oid, length);
        *out_length = *out ? length : 0;
    }
    return true;
}

// Wipes the derived keys of a session record when it goes out of scope.
struct key_wiper {
    kestrum_session_record *record;
    ~key_wiper() {
        kestrum_wipe(record->auth_key, sizeof record->auth_key);
        kestrum_wipe(record->priv_key, sizeof record->priv_key);
    }
};

PyObject *kestrum_create_session_v3(PyObject *, PyObject *args) {
    long verbose;
    if (!begin_session_call(&verbose)) return nullptr;
    int version, port, retries, timeout, security_level, engine_boots, engine_time;
    const char *peer, *security_name, *security_engine_id, *context_engine_id, *context, *auth_protocol,
        *auth_pass, *priv_protocol, *priv_pass;
    if (!PyArg_ParseTuple(args, "isiiisisssssssii", &version, &peer, &port, &retries, &timeout,
                          &security_name, &security_level, &security_engine_id, &context_engine_id, &context,
                          &auth_protocol, &auth_pass, &priv_protocol, &priv_pass, &engine_boots,
                          &engine_time))
        return nullptr;
    start_library_once();

    kestrum_session_record record;
    memset(&record, 0, sizeof record);
    snmp_sess_init(&record);
    v3_buffers buffers;
    // The keys derived into the record live on this stack frame: wipe them
    // on every way out, the open keeps its own copies.
    key_wiper wiper{&record};
    void *handle = nullptr;

    if (version != 3) {
        if (verbose) print_message("error:snmp_new_v3_session:Unsupported SNMP version (%d)\n", version);
        goto failed;
    }
    record.version = KESTRUM_VERSION_3;
    record.peer_name = peer;
    // The port goes to the local port, as it does for community sessions.
    record.local_port = static_cast<uint16_t>(port);
    record.retries = retries;
    record.timeout = timeout;
    record.authenticator = nullptr;
    record.context_name = context;
    record.context_name_length = strlen(context);
    record.security_name = security_name;
    record.security_name_length = strlen(security_name);
    record.security_level = security_level;
    record.security_model = KESTRUM_SEC_MODEL_USM;

    record.security_engine_id_length =
        hex_to_binary2(reinterpret_cast<const uint8_t *>(security_engine_id), strlen(security_engine_id),
                       &buffers.security_engine_id);
    record.security_engine_id = reinterpret_cast<const uint8_t *>(buffers.security_engine_id);
    record.context_engine_id_length = hex_to_binary2(reinterpret_cast<const uint8_t *>(context_engine_id),
                                                     strlen(context_engine_id), &buffers.context_engine_id);
    record.context_engine_id = reinterpret_cast<const uint8_t *>(buffers.context_engine_id);
    record.engine_boots = static_cast<uint32_t>(engine_boots);
    record.engine_time = static_cast<uint32_t>(engine_time);

    if (!choose_protocol(auth_protocol, usm_lookup_auth_type, sc_get_auth_oid, get_default_authtype,
                         &buffers.auth_protocol, &record.auth_protocol_length)) {
        if (verbose)
            print_message("error:snmp_new_v3_session:Unsupported authentication protocol(%s)\n",
                          auth_protocol);
        goto failed;
    }
    record.auth_protocol = buffers.auth_protocol;
    if (security_level > KESTRUM_SEC_LEVEL_NOAUTH && *auth_pass) {
        record.auth_key_length = KESTRUM_MAX_KEY_LEN;
        if (generate_Ku(record.auth_protocol, record.auth_protocol_length,
                        reinterpret_cast<const uint8_t *>(auth_pass), strlen(auth_pass), record.auth_key,
                        &record.auth_key_length) != 0) {
            if (verbose)
                print_message(
                    "error:snmp_new_v3_session:Error generating Ku from authentication password.\n");
            goto failed;
        }
    }

    if (!choose_protocol(priv_protocol, usm_lookup_priv_type, sc_get_priv_oid, get_default_privtype,
                         &buffers.priv_protocol, &record.priv_protocol_length)) {
        if (verbose)
            print_message("error:snmp_new_v3_session:Unsupported privacy protocol(%s)\n", priv_protocol);
        goto failed;
    }
    record.priv_protocol = buffers.priv_protocol;
    if (security_level > KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
        // The privacy key is derived with the authentication protocol's hash
        // (RFC 3414); an empty pass phrase is left to the derivation to refuse.
        record.priv_key_length = KESTRUM_MAX_KEY_LEN;
        if (generate_Ku(record.auth_protocol, record.auth_protocol_length,
                        reinterpret_cast<const uint8_t *>(priv_pass), strlen(priv_pass), record.priv_key,
                        &record.priv_key_length) != 0) {
            if (verbose) print_message("error:v3_session: couldn't gen Ku from priv pass phrase.\n");
            goto failed;
        }
    }

    handle = snmp_sess_open(&record);
    if (handle) return PyLong_FromVoidPtr(handle);

failed:
    if (verbose)
        print_message("error:v3_session: couldn't open SNMP session(%s).\n", snmp_api_errstring(snmp_errno));
    return PyLong_FromVoidPtr(nullptr);
}

// The tunnel settings, in the order they go into the container.
static const char *const TUNNEL_CONFIG_KEYS[] = {"localCert", "peerCert", "their_hostname", "trust_cert"};

PyObject *kestrum_create_session_tunneled(PyObject *, PyObject *args) {
    long verbose;
    if (!begin_session_call(&verbose)) return nullptr;
    int version, port, retries, timeout, security_level;
    const char *peer, *security_name, *security_engine_id, *context;
    const char *settings[4];
    // Optionally last: an object whose ErrorStr receives why the open
    // failed (the package passes the session object).
    PyObject *error_holder = nullptr;
    if (!PyArg_ParseTuple(args, "isiiisissssss|O", &version, &peer, &port, &retries, &timeout, &security_name,
                          &security_level, &security_engine_id, &context, &settings[0], &settings[1],
                          &settings[2], &settings[3], &error_holder))
        return nullptr;
    start_library_once();

    kestrum_session_record record;
    memset(&record, 0, sizeof record);
    snmp_sess_init(&record);

    record.version = KESTRUM_VERSION_3;
    if (version != 3 && verbose)
        print_message("Using version 3 as it's the only version that supports tunneling\n");
    record.peer_name = peer;
    record.local_port = static_cast<uint16_t>(port);
    record.retries = retries;
    record.timeout = timeout;
    record.context_name = context;
    record.context_name_length = strlen(context);
    record.security_name = security_name;
    record.security_name_length = strlen(security_name);
    record.security_level = security_level;
    record.security_model = KESTRUM_SEC_MODEL_TSM;

    // An engine identifier given here names the agent's context engine; it
    // is learnt by discovery otherwise.
    char *engine_id = nullptr;
    if (*security_engine_id) {
        record.security_engine_id_length = hex_to_binary2(
            reinterpret_cast<const uint8_t *>(security_engine_id), strlen(security_engine_id), &engine_id);
        record.security_engine_id = reinterpret_cast<const uint8_t *>(engine_id);
    }

    if (!record.transport_config) {
        kestrum_container_init_list();
        record.transport_config = kestrum_container_find("transport_configuration:fifo");
        if (!record.transport_config) {
            fprintf(stderr, "failed to initialize the transport configuration container\n");
            free(engine_id);
            return PyLong_FromVoidPtr(nullptr);
        }
        record.transport_config->compare = kestrum_transport_config_compare;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!*settings[i]) continue;
        kestrum_transport_config *entry = kestrum_transport_create_config(TUNNEL_CONFIG_KEYS[i], settings[i]);
        if (entry) CONTAINER_INSERT(record.transport_config, entry);
    }

    // Connecting and the handshake may take the whole time-out: other
    // threads run meanwhile. The record and its texts stay alive, since the
    // argument tuple holds them.
    void *handle;
    Py_BEGIN_ALLOW_THREADS handle = snmp_sess_open(&record);
    Py_END_ALLOW_THREADS
        // The open copies what it keeps, the container included.
        kestrum_container_free(record.transport_config);
    free(engine_id);
    if (!handle && error_holder && error_holder != Py_None) {
        PyObject *reason =
            PyUnicode_DecodeUTF8(kestrum_last_open_error(), strlen(kestrum_last_open_error()), "replace");
        if (!reason || PyObject_SetAttrString(error_holder, "ErrorStr", reason) != 0) PyErr_Clear();
        Py_XDECREF(reason);
    }
    return PyLong_FromVoidPtr(handle);
}

PyObject *kestrum_delete_session(PyObject *, PyObject *args) {
    PyObject *session;
    if (!PyArg_ParseTuple(args, "O", &session)) return nullptr;
    snmp_sess_close(get_session_handle(session));
    // A sess_ptr that is not an integer leaves its error pending; report it
    // rather than return a value with an error set.
    if (PyErr_Occurred()) return nullptr;
    return Py_BuildValue("");
}
