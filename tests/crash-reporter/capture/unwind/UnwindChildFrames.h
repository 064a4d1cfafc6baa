#pragma once
// Functions of the crashing child that live in test-only sources built with their own flags.

extern "C" {
int omitLeaf(volatile int* target);
int omitMiddle(volatile int* target);
int noTableLeaf(volatile int* target);
int noTableMiddle(volatile int* target);

// Hand-written call-frame information (UnwindChildAsm.cpp). fixtureBottom marks the return address
// undefined (the end of the stack) and calls fixtureExpression (CFA given by an expression), which calls
// fixtureStateful (remember/restore_state around an early return), which calls fixtureFaultAtEntry: it
// faults on its first instruction, right after fixtureBefore, whose rules differ at its last byte.
void fixtureBottom(volatile int* target, long takeLongPath);
void fixtureFaultAtEntry(volatile int* target);
}
