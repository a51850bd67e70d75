// How the printers render OIDs and values. This is the one description of
// the rules; engine/tests/print_test.cpp has a test for each.
//
// OIDs (kestrum_sprint_realloc_objid_tree, and OID values), by the output
// format in setting (0, 4), read at every call:
//   1  the deepest named node, then the rest in numbers: sysDescr.0,
//      ipAdEntIfIndex.10.0.0.1
//   2  the same with the defining module: SNMPv2-MIB::sysDescr.0 (the
//      built-in roots have no module and print as in format 1)
//   3  every arc from the root by its label while the tree knows it, the
//      rest in numbers: .iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0,
//      .iso.3.6.1.99 (an arc known only by its number prints as a number)
//   4  numbers: .1.3.6.1.2.1.1.1.0
//   Any other value prints as format 2. An OID whose first arc the tree
//   does not know prints in numbers in every format (.3.6.1), and an empty
//   OID prints as nothing. Table indexes always print as plain numbers
//   (boolean (0, 10) changes nothing: indexes are never broken down).
//
// Values (sprint_realloc_value). Boolean (0, 13), "quick print", is read
// at every call: set, only the value is written; clear, a type word comes
// before it and the object's UNITS (when it has any) after it, after a
// space. The object is the deepest named MIB node on the variable's name.
// Its enumerations, DISPLAY-HINT and units are used only when its syntax
// fits the value's type; when it does not, the value is rendered by its
// type alone, after "Wrong Type (should be <syntax>): " unless quick.
//   INTEGER          an enumeration label: "up", not quick "INTEGER: up(1)";
//                    a value without a label, or no enumeration: the
//                    number ("INTEGER: 7"); with an integer DISPLAY-HINT
//                    (RFC 2579: d, d-N, x, o, b) the number so rendered
//                    ("d-2": 1234 -> 12.34; "x": 255 -> ff)
//   OCTET STRING     with a DISPLAY-HINT that fits the data: rendered by
//                    it ("STRING: " when not quick): "255a" as text,
//                    "1x:" as 00:1a:2b:3c:4d:5e (two lower-case hex digits
//                    per octet), DateAndTime "2d-1d-1d,1d:1d:1d.1d,1a1d:1d"
//                    as 2024-1-15,13:30:15.0,+2:0; the last specification
//                    is reused while data remains, a separator is never
//                    written after the last octet. A hint that is malformed,
//                    or whose "a"/"t" parts meet bytes that are not
//                    printable ASCII / valid UTF-8 (NUL included), or whose
//                    numbers take more than 8 octets, is not used.
//                    Without a usable hint: the bytes as text when every
//                    byte is printable ASCII or tab, CR, LF ("STRING: "),
//                    else hex "00 1A FF", upper case, one space between
//                    octets ("Hex-STRING: ").
//                    An object of syntax BITS: as BITS below.
//   BITS / BIT STRING  bit 0 is the high bit of the first octet. Quick: the
//                    labels of the set bits, a set bit without a label by
//                    its number, space-separated ("first tenth"). Not quick:
//                    "BITS: " and the octets in hex, then each set bit as
//                    " label(n)" or " n" ("BITS: 80 40 first(0) tenth(9)").
//   NULL             nothing; not quick "NULL"
//   OBJECT IDENTIFIER  the OID by name in the current output format
//                    ("OID: " when not quick)
//   IpAddress        dotted decimal ("IpAddress: "); any length but 4 in hex
//   Counter32 / Gauge32 / Unsigned32 / UInteger32 / Counter64
//                    the number ("Counter32: ", "Gauge32: " or
//                    "Unsigned32: " by the object's syntax, "UInteger32: ",
//                    "Counter64: "); Gauge32 takes integer hints as INTEGER
//   TimeTicks        days and h:mm:ss.cc: "0:00:03.60", "1 day, 2:03:04.05",
//                    "3 days, 0:00:00.00"; not quick "Timeticks: (360) 0:00:03.60"
//   Opaque           the raw octets in hex ("OPAQUE: ")
//   Opaque-wrapped   Counter64 and unsigned 64 as unsigned decimal, signed
//                    64 as signed decimal, float and double in the shortest
//                    decimal form that reads back exactly ("1.5"); not quick
//                    "Opaque: Counter64: ", "Opaque: UInt64: ",
//                    "Opaque: Int64: ", "Opaque: Float: ", "Opaque: Double: "
//   noSuchObject     "No Such Object available on this agent at this OID"
//   noSuchInstance   "No Such Instance currently exists at this OID"
//   endOfMibView     "No more variables left in this MIB View (It is past
//                    the end of the MIB tree)"
//                    (the three exceptions read the same in both modes)
//   any other tag    "Unknown type 0xNN" and, when it has octets, ": " and
//                    them in hex
//   A value whose length does not suit its type (an INTEGER of 2 bytes, a
//   missing value) is written as "(invalid value)" and the call fails.
#pragma once

#include <cstddef>

#include "kestrum/mib.h"
#include "print/text_sink.h"

namespace kestrum::print {

// Writes the OID in the given output format; returns the deepest named
// node on its path, or null. With labels_end, also says how much of the
// text written is labels: the rest is ".n" numbers only, which lets a
// caller cut the name without scanning it. SIZE_MAX when that is not known
// (a text too long to compose in one piece). With last_apart, also says
// whether the last sub-identifier was printed as the last number without
// being read to find the node (see kestrum_sprint_objid_parts).
kestrum_mib_node *print_oid(TextSink &sink, const kestrum_oid *oid, size_t length, int format,
                            size_t *labels_end = nullptr, bool *last_apart = nullptr);

// The current OID output format (setting (0, 4)).
int output_format();

}  // namespace kestrum::print
