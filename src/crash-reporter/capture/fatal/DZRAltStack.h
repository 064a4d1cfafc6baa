#pragma once
// Alternate signal stacks for threads other than the one that set the crash capture up (that one uses
// the context's reserved stack): without one, a stack overflow leaves the handler no stack to run on
// and the process dies unrecorded.

// Gives the calling thread an alternate signal stack of its own unless it has one: mapped with a guard
// page below it, and unmapped when the thread ends. Normal time only. False when none could be set.
bool DZRAltStackInstallOnCurrentThread();
