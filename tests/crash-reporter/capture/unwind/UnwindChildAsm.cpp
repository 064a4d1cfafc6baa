// Functions with hand-written call-frame information for the crashing child.
#include "UnwindChildFrames.h"

// fixtureBefore ends exactly where fixtureFaultAtEntry begins, and its rules there say the CFA is
// rsp+16, so looking up pc-1 for the faulting frame would apply the wrong rules. fixtureBottom and
// fixtureExpression leave rdi and rsi untouched, so takeLongPath reaches fixtureStateful. A
// nonzero rsi takes the call path, where restore_state brings back the CFA-16 rule for rbx after
// the early-return rules. In fixtureExpression, after sub $8 the expression gives rsp+8+8, which
// is the CFA at entry. fixtureBottom's undefined rip marks the end of the stack.
asm(R"(
    .text
    .globl fixtureBefore
    .type fixtureBefore, @function
fixtureBefore:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    nop
    .cfi_endproc
    .size fixtureBefore, .-fixtureBefore

    .globl fixtureFaultAtEntry
    .type fixtureFaultAtEntry, @function
fixtureFaultAtEntry:
    .cfi_startproc
    movl $5, (%rdi)
    ret
    .cfi_endproc
    .size fixtureFaultAtEntry, .-fixtureFaultAtEntry

    .globl fixtureStateful
    .type fixtureStateful, @function
fixtureStateful:
    .cfi_startproc
    push %rbx
    .cfi_def_cfa_offset 16
    .cfi_offset %rbx, -16
    test %rsi, %rsi
    jnz 1f
    .cfi_remember_state
    pop %rbx
    .cfi_def_cfa_offset 8
    .cfi_restore %rbx
    ret
    .cfi_restore_state
1:
    sub $32, %rsp
    .cfi_adjust_cfa_offset 32
    mov $0x5eed, %rbx
    call fixtureFaultAtEntry
    add $32, %rsp
    .cfi_adjust_cfa_offset -32
    pop %rbx
    .cfi_def_cfa_offset 8
    .cfi_restore %rbx
    ret
    .cfi_endproc
    .size fixtureStateful, .-fixtureStateful

    .globl fixtureExpression
    .type fixtureExpression, @function
fixtureExpression:
    .cfi_startproc
    sub $8, %rsp
    # DW_CFA_def_cfa_expression { DW_OP_breg7 (rsp) 8; DW_OP_lit8; DW_OP_plus }
    .cfi_escape 0x0f, 0x04, 0x77, 0x08, 0x38, 0x22
    call fixtureStateful
    add $8, %rsp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size fixtureExpression, .-fixtureExpression

    .globl fixtureBottom
    .type fixtureBottom, @function
fixtureBottom:
    .cfi_startproc
    .cfi_undefined %rip
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    call fixtureExpression
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size fixtureBottom, .-fixtureBottom
)");
