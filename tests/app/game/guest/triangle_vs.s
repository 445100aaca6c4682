; Turns the base triangle by the constant buffer's first float (in revolutions: v_sin/v_cos take
; them so) and squeezes x by 720/1280 so that it stays equilateral on a 16:9 target.
s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, 0
v_mov_b32 v2, 0.5
v_mov_b32 v3, 0xbedd3b9d
v_mov_b32 v4, -0.25
v_cmp_eq_u32 vcc, 1, v0
v_cndmask_b32 v1, v1, v3, vcc
v_cndmask_b32 v2, v2, v4, vcc
v_mov_b32 v3, 0x3edd3b9d
v_cmp_eq_u32 vcc, 2, v0
v_cndmask_b32 v1, v1, v3, vcc
v_cndmask_b32 v2, v2, v4, vcc
v_sin_f32 v5, s4
v_cos_f32 v6, s4
v_mul_f32 v7, v1, v6
v_mul_f32 v8, v2, v5
v_sub_f32 v7, v7, v8
v_mul_f32 v8, v1, v5
v_mul_f32 v9, v2, v6
v_add_f32 v8, v8, v9
v_mul_f32 v7, 0x3f100000, v7
v_mov_b32 v9, 0
v_mov_b32 v10, 1.0
; The game may overwrite this literal to make the program a new one; v11 is never exported.
v_mov_b32 v11, 0x5eed0000
exp param0 v9, v9, v9, v10
exp pos0 v7, v8, v9, v10 done
s_endpgm
