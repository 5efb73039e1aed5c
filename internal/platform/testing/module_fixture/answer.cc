// A tiny module for the loader's tests.
extern "C" __attribute__((visibility("default"))) int nimbo_test_module_answer() { return 42; }
