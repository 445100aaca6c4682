; The texture in s[4:11] (sampler s[12:15]) read at its centre, flat.
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
image_sample v[0:3], v[0:1], s[4:11], s[12:15] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
