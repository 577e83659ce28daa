// Forced into every file of the ThreadSanitizer build (make sanitize-tsan).
// A function compiled in several versions for CPU features
// (target_clones) is chosen by a resolver that the dynamic loader runs while
// relocating, before the sanitizer runtime is ready; instrumented, the
// resolver crashes the program at load. This build compiles the generic
// version only (the versions compute the same numbers).
#pragma once
#define target_clones(...) unused
