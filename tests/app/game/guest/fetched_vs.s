; The triangle's program with its corners read from a vertex buffer: the fetch shader whose
; address is in s[0:1] loads them into v4..v6 through the vertex table at s[2:3]; the constants'
; V# is in s[4:7]. The turn and the squeeze are the triangle's.
s_swappc_b64 s[0:1], s[0:1]
s_buffer_load_dwordx4 s[8:11], s[4:7], 0x0
s_waitcnt lgkmcnt(0)
v_sin_f32 v1, s8
v_cos_f32 v2, s8
v_mul_f32 v7, v4, v2
v_mul_f32 v8, v5, v1
v_sub_f32 v7, v7, v8
v_mul_f32 v8, v4, v1
v_mul_f32 v9, v5, v2
v_add_f32 v8, v8, v9
v_mul_f32 v7, 0x3f100000, v7
v_mov_b32 v9, 0
v_mov_b32 v10, 1.0
; The game may overwrite this literal to make the program a new one; v11 is never exported.
v_mov_b32 v11, 0x5eed0000
exp param0 v9, v9, v9, v10
exp pos0 v7, v8, v6, v10 done
s_endpgm
