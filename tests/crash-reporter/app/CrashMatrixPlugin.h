#pragma once
// The plugin's entry, looked up by name after dlopen.
extern "C" int crash_matrix_plugin_fault(int value);
