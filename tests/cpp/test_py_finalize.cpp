// Interpreter exit while a thread waits to take the interpreter lock back
// after a lock-releasing call. The interpreter ends such a thread from
// inside PyEval_RestoreThread; whatever that thread still holds (borrows,
// counted references) must be left alone, since it no longer has the lock
// and the finalizing thread may be using the same objects.
//
// The scenario runs in a forked child so that this binary's interpreter is
// not finalized: a thread borrows an instance, releases the lock, and once
// the main thread holds the lock for good it tries to take it back; then
// the main thread finalizes. The child reports the instance's borrow count
// afterwards through its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "python/classes.hpp"

namespace py = quorvel::py;

namespace {
struct FinalizeProbe {
    int value = 0;
};
}  // namespace

QUORVEL_PY_CLASS(FinalizeProbe);

namespace {

std::atomic<bool> g_inside{false};
std::atomic<bool> g_leave{false};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs in the child; returns the exit status.
int borrow_left_after_finalize() {
    PyOS_AfterFork_Child();
    // No Python code between here and finalization may let the waiting
    // thread in before the interpreter starts finalizing: no threading
    // shutdown hook, no exit functions.
    PyDict_DelItemString(PyImport_GetModuleDict(), "threading");
    PyErr_Clear();
    if (PyObject* atexit = PyImport_ImportModule("atexit")) {
        Py_XDECREF(PyObject_CallMethod(atexit, "_clear", nullptr));
        Py_DECREF(atexit);
    }
    PyErr_Clear();

    PyObject* mod = PyModule_New("finalize_test");
    py::Module m(mod);
    PyObject* obj = py::guard<PyObject*>(nullptr, [&] {
        py::Class<FinalizeProbe>("FinalizeProbe", "A record for the finalization test.").add_to(m);
        return py::into_py_object(FinalizeProbe{});
    });
    if (!obj) return 10;
    auto* inst = py::as_instance<FinalizeProbe>(obj);

    std::thread([obj] {
        PyGILState_STATE g = PyGILState_Ensure();
        py::guard<int>(0, [&] {
            py::SharedRef<FinalizeProbe> borrowed(obj);
            py::without_gil([] {
                g_inside = true;
                while (!g_leave) sleep_ms(1);
            });
            return 0;
        });
        PyGILState_Release(g);
    }).detach();

    Py_BEGIN_ALLOW_THREADS
    while (!g_inside) sleep_ms(1);
    Py_END_ALLOW_THREADS
    if (inst->borrow != 1) return 11;
    // The lock is held from here on: the thread's attempt to take it back
    // waits until the interpreter ends the thread.
    g_leave = true;
    sleep_ms(50);
    Py_FinalizeEx();
    sleep_ms(100);
    // The instance is never freed (this child holds a reference); its
    // borrow must still be the thread's.
    return inst->borrow == 1 ? 0 : 12;
}

TEST(Finalize, ThreadEndedWhileRetakingTheLockLeavesItsBorrows) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(borrow_left_after_finalize());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "12: the thread's borrow was given back without the lock";
}

}  // namespace
