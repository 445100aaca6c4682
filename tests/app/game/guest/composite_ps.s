; The game's depth-of-field composite as far as its constants go: its colour from floats 0 to 2 of
; its constant buffer, opaque.
s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0
v_mov_b32 v3, 1.0
s_waitcnt lgkmcnt(0)
v_mov_b32 v0, s4
v_mov_b32 v1, s5
v_mov_b32 v2, s6
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
