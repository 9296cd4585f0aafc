// Process primitives: the jump record keeps the callee-saved registers, the atomic exchange and add.
#include <gtest/gtest.h>
#include <cstdint>
#include "vmhost/vmhost.h"

extern "C" {
// Drives _P_setjmp and _P_longjmp, then _P_tas_ and _P_fetch_add, and checks the values they
// return and leave behind. run_jump does its register work in assembly and hands the results out
// through these globals, which the first test reads after each call. They have C linkage so that
// the assembly can name them by their plain symbols.
P_jmpbuf q4t_jb;
int64_t q4t_after[7];   // rbx, r12, r13, r14, r15, rbp, rsp after the second return
int64_t before_rsp;
int q4t_second;
int q4t_value;
}

namespace {

// Loads known values into the callee-saved registers, takes the jump record, clobbers the registers
// and jumps back; stores what the registers hold after the second return.
__attribute__((noinline)) void run_jump(int value) {
    // Kept in memory because the assembly loads it by symbol just before the jump, after the
    // registers have been overwritten.
    q4t_value = value;
    // rbp is pushed and popped by hand because the clobber list leaves it out; the other
    // callee-saved registers are listed, so the compiler preserves them. rsp goes down another 64
    // bytes before the jump, so a jump that failed to restore it would show in q4t_after[6]. At
    // label 1 eax is stored first, since rax then becomes the base address of the stores.
    asm volatile(
        "push %%rbp\n\t"
        "sub $128, %%rsp\n\t"
        "mov %%rsp, %[brsp]\n\t"
        "mov $0x1111, %%rbx\n\t"
        "mov $0x2222, %%r12\n\t"
        "mov $0x3333, %%r13\n\t"
        "mov $0x4444, %%r14\n\t"
        "mov $0x5555, %%r15\n\t"
        "mov $0x6666, %%rbp\n\t"
        "lea q4t_jb(%%rip), %%rdi\n\t"
        "call _P_setjmp\n\t"
        "test %%eax, %%eax\n\t"
        "jnz 1f\n\t"
        "xor %%ebx, %%ebx\n\t"
        "xor %%r12d, %%r12d\n\t"
        "xor %%r13d, %%r13d\n\t"
        "xor %%r14d, %%r14d\n\t"
        "xor %%r15d, %%r15d\n\t"
        "xor %%ebp, %%ebp\n\t"
        "sub $64, %%rsp\n\t"
        "lea q4t_jb(%%rip), %%rdi\n\t"
        "mov q4t_value(%%rip), %%esi\n\t"
        "call _P_longjmp\n\t"
        "1:\n\t"
        "mov %%eax, q4t_second(%%rip)\n\t"
        "lea q4t_after(%%rip), %%rax\n\t"
        "mov %%rbx, 0(%%rax)\n\t"
        "mov %%r12, 8(%%rax)\n\t"
        "mov %%r13, 16(%%rax)\n\t"
        "mov %%r14, 24(%%rax)\n\t"
        "mov %%r15, 32(%%rax)\n\t"
        "mov %%rbp, 40(%%rax)\n\t"
        "mov %%rsp, 48(%%rax)\n\t"
        "add $128, %%rsp\n\t"
        "pop %%rbp\n\t"
        : [brsp] "=m"(before_rsp)
        :
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
          "r15", "memory", "cc");
}

}  // namespace

TEST(Primitives, LongjmpKeepsCalleeSavedRegistersAndStack) {
    // Zero is left out: a second return of 0 would take the first-return path again. The negative
    // value checks that the sign survives.
    for (int v : {1, 7, -3}) {
        run_jump(v);
        EXPECT_EQ(v, q4t_second);
        EXPECT_EQ(0x1111, q4t_after[0]);
        EXPECT_EQ(0x2222, q4t_after[1]);
        EXPECT_EQ(0x3333, q4t_after[2]);
        EXPECT_EQ(0x4444, q4t_after[3]);
        EXPECT_EQ(0x5555, q4t_after[4]);
        EXPECT_EQ(0x6666, q4t_after[5]);
        EXPECT_EQ(before_rsp, q4t_after[6]);
    }
}

TEST(Primitives, SetjmpFirstReturnsZero) {
    P_jmpbuf b;
    // Changed between the two returns, so it has to be volatile to hold a reliable value after the
    // jump.
    volatile int passes = 0;
    int r = _P_setjmp(b);
    passes = passes + 1;
    if (passes == 1) {
        EXPECT_EQ(0, r);
        _P_longjmp(b, 5);
    }
    // The jump resumes inside the call above, which assigns r again and raises passes to 2, so the
    // branch is skipped this time.
    EXPECT_EQ(2, passes);
    EXPECT_EQ(5, r);
}

TEST(Primitives, TestAndSetAndFetchAdd) {
    volatile int32_t w = 0;
    // Both primitives return the value from before the change, so the second call sees the 1
    // stored by the first.
    EXPECT_EQ(0, _P_tas_(&w));
    EXPECT_EQ(1, w);
    EXPECT_EQ(1, _P_tas_(&w));
    EXPECT_EQ(1, w);
    w = 10;
    EXPECT_EQ(10, _P_fetch_add(&w, 5));
    EXPECT_EQ(15, w);
    EXPECT_EQ(15, _P_fetch_add(&w, -20));
    EXPECT_EQ(-5, w);
}
