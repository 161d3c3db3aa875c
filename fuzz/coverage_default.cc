// The core library of the asan build is instrumented for fuzzing; the unit
// tests, helper tools and server built from it link these no-ops instead of
// the fuzzer's counters. Weak, so fuzz/coverage.cc overrides trace-pc in the
// fuzz targets. gcc also traces floating-point comparisons, which neither
// libFuzzer nor the sanitizer runtimes define; they carry no useful feedback.
extern "C" {
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
