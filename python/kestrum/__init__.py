"""kestrum: a fast, synchronous SNMP manager."""

verbose = 0
