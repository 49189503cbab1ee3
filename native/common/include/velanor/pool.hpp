// Independent runs spread over worker processes, shared by every pooled
// module (design space, batch, sensitivity).  Binding side only.
//
// The worker is a module-level function that pickles by name: nanobind's
// functions do not pickle, so workers are made with def_worker as plain
// C-API functions of the module.  Only picklable data crosses to a worker,
// every random draw is made before the work is handed out, and the results
// come back in submission order, so a pooled run returns exactly what the
// serial run returns.
//
// How the work is shared out:
// - Chunks: the runs go out in blocks of consecutive runs (about eight blocks
//   per worker, each long enough to outweigh the cost of one hand-over), so a
//   worker is not kept waiting on the caller between short runs.  A block is
//   one task of the concurrent.futures pool, run by the module's _pool_chunk.
// - Warm workers: one Pool serves every map() of one call (the targets of a
//   sensitivity study, the passes of a closed-loop batch), so its workers are
//   started once per call.
// - No pool where it cannot help: a worker count of 1, a single run, or a
//   machine with one processor for this process run everything in the
//   calling process; so does work too short to pay for starting the pool:
//   the first run is made (and timed) in the calling process, and a pool is
//   started for the others only when their estimated serial time, less the
//   same split over the workers, exceeds the pool's start-up cost.  The
//   workers are never more than the runs or the processors.
// - Warnings: a worker records the warnings of each run and sends them back
//   with the block's results; the caller issues them again, at its own line,
//   in run order, each before the next result is taken, so a pooled call
//   warns as the serial call does.  The warnings of a run that fails come
//   back with its error and are issued before the error is raised.
// None of this changes a result: where a run is made, the run is the same.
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
// Adds the module's block runner _pool_chunk(fn, tasks) (once per module).
void def_chunk_runner(nb::module_& m);
}  // namespace detail

// Adds the worker F to the module as <module>.<name>(*args): a builtin
// function that pickles as a reference to the module attribute.  F takes
// the positional arguments as a tuple; its errors reach the caller (in the
// pool: re-raised in the parent as the worker's own exception).  An error
// that would not survive the trip back (its exception does not pickle and
// unpickle) is replaced by a RuntimeError naming its kind and message, so
// the pool never breaks on it.  The call is guarded like every bound
// callable (py::Call).  `doc` may start with the text signature
// "name(a, b)\n--\n\n", which inspect.signature and help() show.  Also adds
// the module's block runner and its start-up estimate _POOL_START_SECONDS
// (None: estimated from the start method; a number replaces the estimate).
template <WorkerFn F>
void def_worker(nb::module_& m, const char* name, const char* doc) {
    static PyMethodDef def{name, &detail::worker_trampoline<F>, METH_VARARGS, doc};
    nb::object fn = checked(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
    m.attr(name) = fn;
    detail::def_chunk_runner(m);
}

// The largest worker count a pooled operation takes: far beyond the cores of
// any machine it runs on, and low enough that a mistyped count does not fork
// thousands of processes (with fork, the pool starts all its workers at
// once).
inline constexpr long long kMaxWorkers = 1024;
// A ValueError "<name> = <n> exceeds the largest worker count, 1024." when
// workers > kMaxWorkers.
void check_workers(long long workers, const char* name);

using OnResult = std::function<void(std::size_t, nb::handle)>;

// The worker processes of one call.  `workers`: the caller's count (0: every
// run in this process; < 0: one per processor available to this process).
// The pool is started by the first map() that pays for it and shut down
// (waiting for its workers) when the Pool is destroyed, or at once on an
// error or an interrupt, the tasks not yet started cancelled.
class Pool {
public:
    explicit Pool(long long workers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // fn(*args[i]) for every argument tuple, the results in submission order.
    // fn is a worker made with def_worker (of the module whose code calls
    // map).  on_result(i, result), when given, is called for each result in
    // order as it is collected.  On the first error (in submission order) the
    // pool is shut down and the error re-raised: the worker's own exception,
    // as the worker raised it.  check_interrupt() runs before each run made
    // in this process.
    nb::list map(nb::handle fn, const std::vector<nb::object>& args, const OnResult& on_result = {});

    // Whether worker processes were started.
    bool started() const { return executor_.is_valid(); }

private:
    void shutdown(bool cancel) noexcept;
    long long requested_;
    nb::object executor_;
    long long size_ = 0;
};

// Pool(workers).map(fn, args, on_result): one call's runs.
nb::list run_pool(nb::handle fn, const std::vector<nb::object>& args, long workers, const OnResult& on_result = {});

}  // namespace velanor::py
