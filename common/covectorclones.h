// QM_VECTOR_CLONES builds a function once per vector width on x86, and the
// loader picks the widest the processor has. The widest versions could fuse
// products with sums, which rounds otherwise: a file that uses it is
// compiled with -ffp-contract=off (see its CMakeLists.txt), so every version
// rounds alike and as the rest of the file does. The picking function
// runs while the program is relocated, before any sanitizer runtime is
// ready: under the thread or memory sanitizer it would be instrumented and
// crash every program at start-up, so those builds (and other processors)
// have the one portable version. So do clang builds (the fuzz targets):
// clang names the dispatcher of a cloned function "<name>.ifunc", which a
// caller in another file, knowing only the plain declaration, never reaches.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_VECTOR_CLONES_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QM_VECTOR_CLONES_INSTRUMENTED 1
#endif

#if (defined(__x86_64__) || defined(__i386__)) && !defined(QM_VECTOR_CLONES_INSTRUMENTED) && !defined(__clang__)
#define QM_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QM_VECTOR_CLONES
#endif
