// Encoding and decoding of one PDU (RFC 3416 layout), shared by the
// community messages and the SNMPv3 scopedPDU.
//
// The layout is PDU-tag { request-id, error-status, error-index,
// variable-bindings }; GETBULK carries non-repeaters and max-repetitions in
// the two middle fields, which the record keeps in error_status and
// error_index.
//
// How values are kept in a decoded variable (see kestrum/pdu.h):
//   INTEGER                                int32, value_length 4
//   Counter32, Gauge32, TimeTicks,
//   UInteger32                             uint32, value_length 4
//   OCTET STRING, IpAddress, Opaque        the content bytes
//   BIT STRING                             the content bytes as received; the
//                                          first is the count of unused bits
//   OBJECT IDENTIFIER                      sub-ids, value_length 4 x count
//   Counter64                              kestrum_counter64, value_length 8
//   Opaque-wrapped counter64, u64, i64     tag 0x76/0x7B/0x7A, kestrum_counter64
//                                          (i64 as two's complement), length 8
//   Opaque-wrapped float / double          tag 0x78 / 0x79, float / double,
//                                          value_length 4 / 8
//   NULL, noSuchObject, noSuchInstance,
//   endOfMibView                           no value (null, length 0)
//   0x76, 0x78-0x7B outside an Opaque      refused (they would read as the
//                                          Opaque-wrapped values above)
//   any other tag                          the content bytes, tag kept
// Names of up to KESTRUM_VAR_INLINE_OID sub-ids and values of up to
// KESTRUM_VAR_INLINE_VALUE bytes stay inside the record, so a typical
// variable costs one allocation.
#pragma once

#include "ber/ber.h"
#include "kestrum/pdu.h"

namespace kestrum::message {

// Appends the PDU to writer. Returns 0, or KESTRUM_ERR_ENCODE when the PDU
// cannot be encoded (an unknown command, a v1 Trap, an OID that BER cannot
// carry, a value that does not match its type, a middle field outside the
// signed 32-bit range); the writer then holds a partial encoding that the
// caller discards.
int encode_pdu(const kestrum_pdu &pdu, ber::Writer &writer);

// Decodes the PDU that is the next value of reader into a new record in
// *out (freed with snmp_free_pdu). Nothing may follow the variable bindings
// inside the PDU; what follows the PDU in reader is the caller's business.
// An SNMPv1 Trap (0xA4) decodes into a record with that command and no
// variables. Returns 0, or KESTRUM_ERR_DECODE / KESTRUM_ERR_NO_MEMORY with
// *out null; the version field is left 0 for the caller to set.
int decode_pdu(ber::Reader &reader, kestrum_pdu **out);

}  // namespace kestrum::message
