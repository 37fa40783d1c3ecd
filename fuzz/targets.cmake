tosk_fuzz(fuzz_varint tosk-protocol)
