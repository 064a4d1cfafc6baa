// A library the image table test loads and unloads while it runs.
extern "C" int crash_unwind_late_function(int value) { return value * 3 + 1; }
