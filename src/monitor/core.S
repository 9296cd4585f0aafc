// Glue between virtual code and the monitor's C++ routines.
// 
// Virtual code runs with rbp = gmpcb, rbx = MCB, rsp = the stack base (mpcb::stack_base) and calls
// a monitor routine through a table slot of gmpcb. Each slot holds a stub made by MSTUB: it pushes the
// registers the routine may read or change (see struct vregs), calls the C++ routine with their address,
// pops them back, points r8 at R8's block and returns. A skip return is the routine adding 2 or 5 to
// the saved return address; routines that end the flow of control never come back to the stub.

#include "monitor/asm_macros.h"

        .intel_syntax noprefix
        .text

// The registers a monitor routine sees (struct vregs, last pushed first), and their restore with r8
// pointed at R8's block again.
.macro PUSH_VREGS
        push rdi
        push rsi
        push rcx
        push rax
        push r11
        push r10
        push r9
        push r8
        push rdx
.endm
.macro POP_VREGS
        pop rdx
        pop r8
        pop r9
        pop r10
        pop r11
        pop rax
        pop rcx
        pop rsi
        pop rdi
        lea r8, [rbp + MP_R8]
.endm

.macro MSTUB name, fn
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        PUSH_VREGS
        mov rdi, rsp
        call \fn
        POP_VREGS
        ret
        .size \name, . - \name
.endm

// Hook stubs: call the routine stored in mon_hooks[i] (used to plug routines into free slots).
.macro HSTUB i
        .globl mon_hook\i
        .type mon_hook\i, @function
        .p2align 4
mon_hook\i:
        PUSH_VREGS
        mov rdi, rsp
        mov rax, OFFSET mon_hooks
        call [rax + 8 * \i]
        POP_VREGS
        ret
        .size mon_hook\i, . - mon_hook\i
.endm

// Branch table routines (see abort.cpp, regs.cpp).
        MSTUB v_err7, r_err7
        MSTUB v_vattach, r_vattach
        MSTUB v_b_m, r_b_m
        MSTUB v_b_d, r_b_d
        MSTUB v_bsl_l, r_bsl_l
        MSTUB v_bsl_m, r_bsl_m
        MSTUB v_bsl_d, r_bsl_d
        MSTUB v_rtn, r_rtn
        MSTUB v_be_rsl, r_be_rsl
        MSTUB v_bu_rsl, r_bu_rsl
        MSTUB v_set_table, r_set_table
        MSTUB v_bste_i, r_bste_i
        MSTUB v_bste, r_bste
        MSTUB v_bstu_i, r_bstu_i
        MSTUB v_bstu, r_bstu
        MSTUB v_fake_wt, r_fake_wt
        MSTUB v_rdlink, r_rdlink
        MSTUB v_wtlink, r_wtlink
        MSTUB v_decrypt, r_decrypt
        MSTUB v_mcal_c, r_mcal_c
        MSTUB v_mcal_uex, r_mcal_uex
        MSTUB v_rd_oids, r_rd_oids
        MSTUB v_wrt_oid1, r_wrt_oid1
        MSTUB v_wrt_oid2, r_wrt_oid2
        MSTUB v_get_line, r_get_line
        MSTUB v_get_pcb, r_get_pcb
        MSTUB v_get_pid, r_get_pid
        MSTUB v_set_pcb, r_set_pcb
        MSTUB v_illegal_dev, r_illegal_dev
        MSTUB v_get_time, r_get_time
        MSTUB v_set_time, r_set_time
        MSTUB v_sleep50, r_sleep50
        MSTUB v_vsleep, r_vsleep
        MSTUB v_pib_stat, r_pib_stat
        MSTUB v_pib_and, r_pib_and
        MSTUB v_pib_or, r_pib_or
        MSTUB v_ta_cancel, r_ta_cancel
        MSTUB v_ic_count, r_ic_count
        MSTUB v_send_rr, r_send_rr
        MSTUB v_read_r, r_read_r
        MSTUB v_write_r, r_write_r
        MSTUB v_buff_write_r, r_buff_write_r
        MSTUB v_power_down, r_power_down

// Instructions that own one branch slot each (instr_*.cpp): ISLOT adds the row (slot, stub) to
// mon_instr_rows, which init_tables copies into the branch table; IROW also makes the stub.
.macro ISLOT slot, n
        .pushsection .rodata
        .quad \slot, v_\n
        .popsection
.endm
.macro IROW slot, n
        MSTUB v_\n, r_\n
        ISLOT \slot, \n
.endm
        .pushsection .rodata
        .p2align 3
        .globl mon_instr_rows
mon_instr_rows:
        .popsection
// Register, move and arithmetic instructions (instr_reg.cpp).
        IROW 205, mov_nr
        IROW 8, mov_rr
        IROW 9, xrr_rr
        IROW 10, sra
        IROW 11, mov_rs
        IROW 12, mov_sr
        IROW 19, lad_rs
        IROW 13, lad_rr
        IROW 203, ladx_rr
        IROW 20, inc_r
        IROW 21, dec_r
        IROW 159, inc_rt
        IROW 22, dec_rt
        IROW 176, inc_rd
        ISLOT 177, inc_rd
        IROW 179, align_d_r
        IROW 142, mul_n
        IROW 143, mul_h
        IROW 144, mul_t
        IROW 145, mul_d
        IROW 146, mulx_n
        IROW 147, mulx_h
        IROW 148, mulx_t
        IROW 149, mulx_d
        IROW 150, mulx_f
        IROW 158, divx_f
// Number conversions (instr_num.cpp).
        IROW 23, mdb_rh
        IROW 24, mdb_rt
        IROW 25, mdb_rd
        IROW 26, mdb_rf
        IROW 27, mxb_rh
        IROW 28, mxb_rt
        IROW 29, mxb_rd
        IROW 30, mxb_rf
        IROW 32, mfd
        IROW 212, mfdp
        IROW 31, mfx
        IROW 33, mbx
// The BASIC value stack and descriptor positioning (instr_stack.cpp).
        IROW 114, push0
        IROW 115, push1
        IROW 116, pushn
        IROW 117, pushd
        IROW 118, pushs
        IROW 119, popn
        IROW 211, popln
        IROW 120, pops
        IROW 121, setdo
        IROW 122, setdd
// Counted moves, fills, native-buffer moves and delimiter counts (instr_count.cpp).
        IROW 107, miit
        IROW 108, miir
        IROW 106, sit
        IROW 14, mci
        IROW 166, smci
        IROW 181, rv_miidt
        IROW 180, rv_miidt_1
        IROW 206, rv_miit
        IROW 183, vr_miidt
        IROW 182, vr_miidt_1
        IROW 178, vr_miit
        IROW 112, csicd
        IROW 111, sicd
        IROW 134, csicdx
        IROW 133, sicdx
// Frame set-up (instr_setup.cpp).
        IROW 18, setup0
        IROW 123, setup0f
        IROW 196, setup0m
// The BASIC decode loop (instr_dcd.cpp).
        IROW 113, dcd
// Requests for files outside the database (instr_rp.cpp).
        IROW 204, rpcmd
// The doors of the locks between processes (lock_doors.cpp).
        IROW 125, frm_lock
        IROW 132, frm_plock
        IROW 126, frm_unlock
        IROW 192, hold_r
        IROW 193, release_r
        IROW 129, lock_r
        IROW 130, lock_d_r
        IROW 156, unlock_r
        IROW 174, unlock_t
        IROW 187, gl_lock_r
        IROW 197, gl_lock_ri
        IROW 184, gl_lock_u
        IROW 188, gl_unlock_r
        IROW 189, gl_unlock_rx
        IROW 185, gl_unlock_u
        IROW 186, gl_unlock_ux
        IROW 190, gl_local_info
        IROW 198, ilock
        IROW 199, iunlock
        IROW 200, il_info
        IROW 201, iunlock_a
        IROW 202, ilock_mv
// The monitor's own writer (flush_doors.cpp).
        IROW 154, flush_group
        .pushsection .rodata
        .globl mon_instr_rows_end
mon_instr_rows_end:
        .popsection

// The delimiter moves and scans (instr_scan.cpp): one stub each, and the table of the stubs in the
// order of their branch slots (sid, sidc, sidt, miid, miidc, miidt; twelve stop tests each).
        .irp n, sid_1, sid_1_i, sid_1_n, sid_1_i_n, sid_fb, sid_fb_n, sid_fc, sid_fc_n, sid_fd, sid_fd_n, sid, sid_n, sidc_1, sidc_1_i, sidc_1_n, sidc_1_i_n, sidc_fb, sidc_fb_n, sidc_fc, sidc_fc_n, sidc_fd, sidc_fd_n, sidc, sidc_n, sidt_1, sidt_1_i, sidt_1_n, sidt_1_i_n, sidt_fb, sidt_fb_n, sidt_fc, sidt_fc_n, sidt_fd, sidt_fd_n, sidt, sidt_n, miid_1, miid_1_i, miid_1_n, miid_1_i_n, miid_fb, miid_fb_n, miid_fc, miid_fc_n, miid_fd, miid_fd_n, miid, miid_n, miidc_1, miidc_1_i, miidc_1_n, miidc_1_i_n, miidc_fb, miidc_fb_n, miidc_fc, miidc_fc_n, miidc_fd, miidc_fd_n, miidc, miidc_n, miidt_1, miidt_1_i, miidt_1_n, miidt_1_i_n, miidt_fb, miidt_fb_n, miidt_fc, miidt_fc_n, miidt_fd, miidt_fd_n, miidt, miidt_n
        MSTUB v_\n, r_\n
        .endr
        .pushsection .rodata
        .globl mon_scan_stubs
        .p2align 3
mon_scan_stubs:
        .irp n, sid_1, sid_1_i, sid_1_n, sid_1_i_n, sid_fb, sid_fb_n, sid_fc, sid_fc_n, sid_fd, sid_fd_n, sid, sid_n, sidc_1, sidc_1_i, sidc_1_n, sidc_1_i_n, sidc_fb, sidc_fb_n, sidc_fc, sidc_fc_n, sidc_fd, sidc_fd_n, sidc, sidc_n, sidt_1, sidt_1_i, sidt_1_n, sidt_1_i_n, sidt_fb, sidt_fb_n, sidt_fc, sidt_fc_n, sidt_fd, sidt_fd_n, sidt, sidt_n, miid_1, miid_1_i, miid_1_n, miid_1_i_n, miid_fb, miid_fb_n, miid_fc, miid_fc_n, miid_fd, miid_fd_n, miid, miid_n, miidc_1, miidc_1_i, miidc_1_n, miidc_1_i_n, miidc_fb, miidc_fb_n, miidc_fc, miidc_fc_n, miidc_fd, miidc_fd_n, miidc, miidc_n, miidt_1, miidt_1_i, miidt_1_n, miidt_1_i_n, miidt_fb, miidt_fb_n, miidt_fc, miidt_fc_n, miidt_fd, miidt_fd_n, miidt, miidt_n
        .quad v_\n
        .endr
        .size mon_scan_stubs, . - mon_scan_stubs
        .popsection

        HSTUB 0
        HSTUB 1
        HSTUB 2
        HSTUB 3
        HSTUB 4
        HSTUB 5
        HSTUB 6
        HSTUB 7
        HSTUB 8
        HSTUB 9
        HSTUB 10
        HSTUB 11
        HSTUB 12
        HSTUB 13
        HSTUB 14
        HSTUB 15

// void mon_jump(uint64_t target, uint64_t stack): enter virtual code at target with rsp = stack.
        .globl mon_jump
        .type mon_jump, @function
mon_jump:
        mov rsp, rsi
        mov rbp, OFFSET gmpcb
        mov rbx, [rbp + MP_MCB]
        lea r8, [rbp + MP_R8]
        jmp rdi
        .size mon_jump, . - mon_jump

// snu: the dispatcher. Resets the native stack to the stack base and runs snu_c, which never returns.
        .globl snu
        .type snu, @function
snu:
        mov rbp, OFFSET gmpcb
        mov rbx, [rbp + MP_MCB]
        mov rsp, [rbp + MP_STACK_BASE]
        call snu_c
        ud2
        .size snu, . - snu

// void mon_exit(int result): back to the caller of mon_run with result.
        .globl mon_exit
        .type mon_exit, @function
mon_exit:
        mov rax, OFFSET gmpcb
        mov rsp, [rax + MP_TESKMON_SP]
        movsxd rax, edi
        add rsp, 8
        POP_CALLEE
        ret
        .size mon_exit, . - mon_exit


// void mon_resume_ctx(const uint8_t* ctx, uint64_t target, uint64_t stack): resume virtual code after a
// breakpoint stop with r9..r15, rbx, rdx and rax from the context saved in the PIB (PIB::bp_context).
        .globl mon_resume_ctx
        .type mon_resume_ctx, @function
mon_resume_ctx:
        mov rcx, rsi
        mov rsp, rdx
        mov rbp, OFFSET gmpcb
        mov rax, rdi
        mov r9, [rax + BP_R9]
        mov r10, [rax + BP_R10]
        mov r11, [rax + BP_R11]
        mov r12, [rax + BP_R12]
        mov r13, [rax + BP_R13]
        mov r14, [rax + BP_R14]
        mov r15, [rax + BP_R15]
        mov rbx, [rax + BP_RBX]
        mov rdx, [rax + BP_RDX]
        mov rax, [rax + BP_RAX]
        lea r8, [rbp + MP_R8]
        jmp rcx
        .size mon_resume_ctx, . - mon_resume_ctx
        .section .note.GNU-stack, "", @progbits
