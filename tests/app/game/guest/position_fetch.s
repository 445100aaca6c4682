; The fetch shader of fetched_vs: slot 0 of the vertex table, three components into v4..v6.
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
