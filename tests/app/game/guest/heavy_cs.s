; Stores its thread's index, as a float, at that index of the buffer in s[0:3].
v_cvt_f32_u32 v1, v0
buffer_store_dword v1, v0, s[0:3], 0 idxen
s_endpgm
