// The executable that carries the test binaries' precompiled header; it is never run.
