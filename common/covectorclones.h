// QM_VECTOR_CLONES builds a function once per vector width on x86, and the
// loader picks the widest the processor has; every version rounds alike
// (and as the rest of the file does). The picking function
// runs while the program is relocated, before any sanitizer runtime is
// ready: under the thread or memory sanitizer it would be instrumented and
// crash every program at start-up, so those builds (and other processors)
// have the one portable version.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_VECTOR_CLONES_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QM_VECTOR_CLONES_INSTRUMENTED 1
#endif

// The widest versions may use fused multiply-add, which rounds otherwise:
// no product is fused with a sum. Clang fuses within an expression unless
// told not to in the file; GCC is told per function.
#if defined(__clang__)
#pragma clang fp contract(off)
#define QM_VECTOR_CLONES_UNFUSED
#else
#define QM_VECTOR_CLONES_UNFUSED , optimize("fp-contract=off")
#endif

#if (defined(__x86_64__) || defined(__i386__)) && !defined(QM_VECTOR_CLONES_INSTRUMENTED)
#define QM_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default") QM_VECTOR_CLONES_UNFUSED))
#else
#define QM_VECTOR_CLONES
#endif
