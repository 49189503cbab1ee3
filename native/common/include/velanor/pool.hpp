// Independent runs spread over worker processes, shared by every pooled
// module (design space, batch, sensitivity).  Binding side only.
//
// The worker is a module-level function that pickles by name: nanobind's
// functions do not pickle, so workers are made with def_worker as plain
// C-API functions of the module.  Only picklable data crosses to a worker,
// every random draw is made before the work is handed out, and the results
// come back in submission order, so a pooled run returns exactly what the
// serial run returns.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velanor/py.hpp"

namespace velanor::py {

namespace nb = nanobind;

using WorkerFn = nb::object (*)(nb::tuple args);

namespace detail {
PyObject* call_worker(WorkerFn fn, PyObject* args) noexcept;
template <WorkerFn F>
PyObject* worker_trampoline(PyObject*, PyObject* args) {
    return call_worker(F, args);
}
}  // namespace detail

// Adds the worker F to the module as <module>.<name>(*args): a builtin
// function that pickles as a reference to the module attribute.  F takes
// the positional arguments as a tuple; its errors reach the caller (in the
// pool: re-raised in the parent as the worker's own exception).  An error
// that would not survive the trip back (its exception does not pickle and
// unpickle) is replaced by a RuntimeError naming its kind and message, so
// the pool never breaks on it.  The call is guarded like every bound
// callable (py::Call).  `doc` may start with the text signature
// "name(a, b)\n--\n\n", which inspect.signature and help() show.
template <WorkerFn F>
void def_worker(nb::module_& m, const char* name, const char* doc) {
    static PyMethodDef def{name, &detail::worker_trampoline<F>, METH_VARARGS, doc};
    nb::object fn = checked(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
    m.attr(name) = fn;
}

// The largest worker count a pooled operation takes: far beyond the cores of
// any machine it runs on, and low enough that a mistyped count does not fork
// thousands of processes (with fork, the pool starts all its workers at
// once).
inline constexpr long long kMaxWorkers = 1024;
// A ValueError "<name> = <n> exceeds the largest worker count, 1024." when
// workers > kMaxWorkers.
void check_workers(long long workers, const char* name);

// fn(*args[i]) for every argument tuple, in submission order: in this
// process when workers == 0, otherwise in a concurrent.futures
// ProcessPoolExecutor of at most `workers` processes, never more than there
// are tasks (workers < 0: the pool's own default size, also capped by the
// task count; no tasks: no pool).  All tasks are submitted at once and the
// results collected in submission order, whatever order they finish in; on
// the first error (or an interrupt while waiting) the pool is shut down,
// tasks not yet started cancelled, the running ones waited for, and the
// error re-raised: the worker's own exception, as the worker raised it.
// on_result(i, result), when given, is called for each result in submission
// order as it is collected.  Serially, check_interrupt() runs before each
// call.
nb::list run_pool(nb::handle fn, const std::vector<nb::object>& args, long workers,
                  const std::function<void(std::size_t, nb::handle)>& on_result = {});

}  // namespace velanor::py
