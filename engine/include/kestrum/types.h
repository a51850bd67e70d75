/* Basic types and constants shared by every part of the kestrum engine. */
#ifndef KESTRUM_TYPES_H
#define KESTRUM_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One OBJECT IDENTIFIER sub-identifier (0 .. 2^32-1). */
typedef uint32_t kestrum_oid;

/* The most sub-identifiers an OID may have, on the wire and in buffers. */
#define KESTRUM_MAX_OID_LEN 128

/* A 64-bit value: Counter64, and the 64-bit integers carried inside Opaque. */
typedef struct kestrum_counter64 {
    uint64_t value;
} kestrum_counter64;

/* SNMP message versions, as they appear in the message's version field. */
#define KESTRUM_VERSION_1 0
#define KESTRUM_VERSION_2C 1
#define KESTRUM_VERSION_3 3

/* ASN.1 / BER tags of the values SNMP carries. */
#define KESTRUM_ASN_INTEGER 0x02
#define KESTRUM_ASN_BIT_STRING 0x03
#define KESTRUM_ASN_OCTET_STRING 0x04
#define KESTRUM_ASN_NULL 0x05
#define KESTRUM_ASN_OBJECT_ID 0x06
#define KESTRUM_ASN_SEQUENCE 0x30
#define KESTRUM_ASN_IPADDRESS 0x40
#define KESTRUM_ASN_COUNTER32 0x41
#define KESTRUM_ASN_GAUGE32 0x42 /* also Unsigned32 */
#define KESTRUM_ASN_TIMETICKS 0x43
#define KESTRUM_ASN_OPAQUE 0x44
#define KESTRUM_ASN_COUNTER64 0x46
#define KESTRUM_ASN_UINTEGER32 0x47
/* Values wrapped inside an Opaque (the tag of the inner value). */
#define KESTRUM_ASN_OPAQUE_COUNTER64 0x76
#define KESTRUM_ASN_OPAQUE_FLOAT 0x78
#define KESTRUM_ASN_OPAQUE_DOUBLE 0x79
#define KESTRUM_ASN_OPAQUE_I64 0x7A
#define KESTRUM_ASN_OPAQUE_U64 0x7B
/* SNMPv2 exception values. */
#define KESTRUM_ASN_NO_SUCH_OBJECT 0x80
#define KESTRUM_ASN_NO_SUCH_INSTANCE 0x81
#define KESTRUM_ASN_END_OF_MIB_VIEW 0x82

/* PDU types. */
#define KESTRUM_PDU_GET 0xA0
#define KESTRUM_PDU_GETNEXT 0xA1
#define KESTRUM_PDU_RESPONSE 0xA2
#define KESTRUM_PDU_SET 0xA3
#define KESTRUM_PDU_TRAP_V1 0xA4
#define KESTRUM_PDU_GETBULK 0xA5
#define KESTRUM_PDU_INFORM 0xA6
#define KESTRUM_PDU_TRAP_V2 0xA7
#define KESTRUM_PDU_REPORT 0xA8

/* MIB type codes carried by MIB tree nodes (what an object's SYNTAX is). */
#define KESTRUM_MIB_TYPE_NONE 0
#define KESTRUM_MIB_TYPE_OBJID 1
#define KESTRUM_MIB_TYPE_OCTETSTR 2
#define KESTRUM_MIB_TYPE_INTEGER 3
#define KESTRUM_MIB_TYPE_NETADDR 4
#define KESTRUM_MIB_TYPE_IPADDR 5
#define KESTRUM_MIB_TYPE_COUNTER 6
#define KESTRUM_MIB_TYPE_GAUGE 7
#define KESTRUM_MIB_TYPE_TIMETICKS 8
#define KESTRUM_MIB_TYPE_OPAQUE 9
#define KESTRUM_MIB_TYPE_NULL 10
#define KESTRUM_MIB_TYPE_COUNTER64 11
#define KESTRUM_MIB_TYPE_BITSTRING 12
#define KESTRUM_MIB_TYPE_UINTEGER 14
#define KESTRUM_MIB_TYPE_UNSIGNED32 15
#define KESTRUM_MIB_TYPE_INTEGER32 16
#define KESTRUM_MIB_TYPE_TRAPTYPE 20
#define KESTRUM_MIB_TYPE_NOTIFTYPE 21
#define KESTRUM_MIB_TYPE_NOSUCHOBJECT 128
#define KESTRUM_MIB_TYPE_NOSUCHINSTANCE 129
#define KESTRUM_MIB_TYPE_ENDOFMIBVIEW 130

/* Security models and levels (SNMPv3). */
#define KESTRUM_SEC_MODEL_ANY 0
#define KESTRUM_SEC_MODEL_SNMPV1 1
#define KESTRUM_SEC_MODEL_SNMPV2C 2
#define KESTRUM_SEC_MODEL_USM 3
#define KESTRUM_SEC_MODEL_TSM 4
#define KESTRUM_SEC_LEVEL_NOAUTH 1
#define KESTRUM_SEC_LEVEL_AUTHNOPRIV 2
#define KESTRUM_SEC_LEVEL_AUTHPRIV 3

#ifdef __cplusplus
}
#endif

#endif
