// Which of the native code's basic blocks a test reached, for choosing the
// tests the sanitizer pass runs (scripts/sanitizer/select-tests). Linked
// only into the coverage build (-DQUORVEL_TRACE_PC=ON), whose other files
// are compiled with -fsanitize-coverage=trace-pc: the compiler calls
// __sanitizer_cov_trace_pc() at the start of every basic block, and it
// marks the block's offset in a byte map as large as the loaded module, so
// the cost of a call is one store, safe from any thread (every writer
// writes the same 1).
//
// The test run reads the map of its own process through ctypes
// (quorvel_trace_pc_count/_take/_reset). A child process started while
// QUORVEL_TRACE_PC_DIR is set (a child interpreter, or a fork) writes
// "<dir>/<module>.<pid>.start" when it starts and the offsets it reached to
// "<dir>/<module>.<pid>.pcs" when it exits through exit(); a child killed
// or ended with _exit leaves a start without offsets, and the test is then
// taken as not measured. This file itself is compiled without the
// instrumentation.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uintptr_t g_base = 0;
size_t g_size = 0;
unsigned char* g_map = nullptr;
const char* g_module = "module";

int find_extent(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_addr != g_base) return 0;
    size_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) end = std::max<size_t>(end, ph.p_vaddr + ph.p_memsz);
    }
    *static_cast<size_t*>(data) = end;
    return end ? 1 : 0;
}

std::string child_file(const char* dir, const char* ext) {
    return std::string(dir) + "/" + g_module + "." + std::to_string(getpid()) + ext;
}

void write_offsets() {
    const char* dir = std::getenv("QUORVEL_TRACE_PC_DIR");
    if (!dir || !g_map) return;
    const std::string path = child_file(dir, ".pcs");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    for (size_t i = 0; i < g_size; ++i)
        if (g_map[i]) {
            const uint32_t off = static_cast<uint32_t>(i);
            std::fwrite(&off, sizeof off, 1, f);
        }
    std::fclose(f);
}

// A process that is a test's child: say it started, and write its offsets
// when it exits. The test run's own processes leave QUORVEL_TRACE_PC_PARENT
// set to their pid.
void watch_if_child() {
    const char* dir = std::getenv("QUORVEL_TRACE_PC_DIR");
    if (!dir) return;
    const char* parent = std::getenv("QUORVEL_TRACE_PC_PARENT");
    if (parent && std::strtol(parent, nullptr, 10) == getpid()) return;
    if (std::FILE* f = std::fopen(child_file(dir, ".start").c_str(), "wb")) std::fclose(f);
    std::atexit(write_offsets);
}

__attribute__((constructor(101))) void start() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&start), &info) || !info.dli_fbase) return;
    g_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    g_module = std::strncmp(name, "_quorvel_testkit", 16) == 0 ? "testkit" : "module";
    size_t size = 0;
    dl_iterate_phdr(find_extent, &size);
    if (!size) return;
    g_map = static_cast<unsigned char*>(std::calloc(size, 1));
    if (!g_map) return;
    g_size = size;
    watch_if_child();
    pthread_atfork(nullptr, nullptr, watch_if_child);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void __sanitizer_cov_trace_pc() {
    const uintptr_t off = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - g_base;
    if (off < g_size) g_map[off] = 1;
}

__attribute__((visibility("default"))) size_t quorvel_trace_pc_count() {
    size_t n = 0;
    for (size_t i = 0; i < g_size; ++i) n += g_map[i];  // vectorised by the compiler
    return n;
}

// Writes up to `cap` reached offsets, in order, into `out`; returns how many.
__attribute__((visibility("default"))) size_t quorvel_trace_pc_take(uint32_t* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < g_size && n < cap; ++i)
        if (g_map[i]) out[n++] = static_cast<uint32_t>(i);
    return n;
}

__attribute__((visibility("default"))) void quorvel_trace_pc_reset() {
    if (g_map) std::memset(g_map, 0, g_size);
}

}  // extern "C"
