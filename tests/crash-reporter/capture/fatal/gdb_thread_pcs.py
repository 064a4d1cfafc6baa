# Run inside gdb on a core: prints one line per thread, "<lwp> <pc> <pc> ...", innermost frame first.
# Inlined frames and the tail-call frames gdb rebuilds from debug information are left out: neither has a
# return address of its own on the machine stack.
import gdb

for thread in gdb.selected_inferior().threads():
    thread.switch()
    pcs = []
    frame = gdb.newest_frame()
    while frame is not None and len(pcs) < 2000:
        if frame.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME):
            pcs.append(str(frame.pc()))
        try:
            frame = frame.older()
        except gdb.error:
            break
    print(thread.ptid[1], " ".join(pcs))
