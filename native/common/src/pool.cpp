#include "velanor/pool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "velanor/interrupt.hpp"

namespace velanor::py {

namespace {

// A block of runs is made at least this long (s), so that handing it over
// costs little beside it; and about this many blocks go to each worker, so
// that a worker that drew quick runs takes another block while the others
// finish theirs.
constexpr double kMinBlockSeconds = 0.01;
constexpr long long kBlocksPerWorker = 8;
// Estimated cost of starting a pool (s): a fixed part and a part per worker.
// Forked workers start in milliseconds (measured: about 8 ms and 2.5 ms per
// worker on an 8-core x86-64 server; the estimate is kept above that); workers
// that start a fresh interpreter (spawn, forkserver) import the package
// first, a good part of a second.
constexpr double kForkStart = 0.02, kForkStartPerWorker = 0.005;
constexpr double kFreshStart = 0.5, kFreshStartPerWorker = 0.1;

const char* const kChunkRunner = "_pool_chunk";
const char* const kStartSeconds = "_POOL_START_SECONDS";

// Whether the object survives pickle.dumps and pickle.loads, as the pool
// sends it back.  Any failure of the round trip means no.
bool round_trips(PyObject* obj) {
    static Lazy dumps_cache("pickle", "dumps");
    PyObject* dumps = dumps_cache.ptr();
    static Lazy loads_cache("pickle", "loads");
    PyObject* loads = loads_cache.ptr();
    PyObject* data = PyObject_CallOneArg(dumps, obj);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    PyObject* back = PyObject_CallOneArg(loads, data);
    Py_DECREF(data);
    if (!back) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(back);
    return true;
}

// "<module>.<kind>" of a class ("<kind>" for a built-in one), or its tp_name.
nb::object class_name(PyObject* cls) {
    PyObject* name = nullptr;
    PyObject* kind = PyObject_GetAttrString(cls, "__qualname__");
    PyObject* module = kind ? PyObject_GetAttrString(cls, "__module__") : nullptr;
    if (kind && module && PyUnicode_Check(kind) && PyUnicode_Check(module))
        name = PyUnicode_CompareWithASCIIString(module, "builtins") == 0 ? Py_NewRef(kind)
                                                                         : PyUnicode_FromFormat("%U.%U", module, kind);
    Py_XDECREF(kind);
    Py_XDECREF(module);
    PyErr_Clear();
    if (!name) name = PyUnicode_FromString(reinterpret_cast<PyTypeObject*>(cls)->tp_name);
    if (!name) PyErr_Clear();
    return nb::steal(name);
}

// The exception as the pool can send it back: itself when it pickles, else a
// RuntimeError "<module>.<kind>: <message> (the worker's exception could not
// be pickled)" (the kind alone when its message fails).
nb::object sendable(nb::handle exc) {
    if (round_trips(exc.ptr())) return nb::borrow(exc);
    nb::object name = class_name(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    PyObject* text = nullptr;
    if (name.is_valid()) {
        text = PyUnicode_FromFormat("%U: %S (the worker's exception could not be pickled)", name.ptr(), exc.ptr());
        if (!text) {
            PyErr_Clear();
            text = PyUnicode_FromFormat("%U (the worker's exception could not be pickled)", name.ptr());
        }
    }
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromString("the worker's exception could not be pickled");
    }
    return checked(PyObject_CallOneArg(PyExc_RuntimeError, text ? text : Py_None));
}

// The pending error, made one the pool can send back to the parent.
void make_sendable() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (!value || round_trips(value)) {
        PyErr_Restore(type, value, tb);
        return;
    }
    nb::object replaced;
    try {
        replaced = sendable(value);
    } catch (nb::python_error&) {
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (replaced.is_valid()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replaced.ptr())), replaced.ptr());
    } else {
        PyErr_SetString(PyExc_RuntimeError, "the worker's exception could not be pickled");
    }
}

// Raises the exception object as it is.
[[noreturn]] void raise_object(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- warnings of a block

// A warning's category as it can travel back: the class itself when it
// pickles (by reference), else UserWarning, with its name put in the text.
std::pair<nb::object, nb::object> sendable_warning(nb::handle category, nb::handle message) {
    static Lazy known_cache;  // class -> whether it pickles
    PyObject* known = known_cache.get([] { return checked(PyDict_New()); }).ptr();
    PyObject* ok = PyDict_GetItemWithError(known, category.ptr());
    if (!ok) {
        if (PyErr_Occurred()) throw nb::python_error();
        ok = round_trips(category.ptr()) ? Py_True : Py_False;
        checked_status(PyDict_SetItem(known, category.ptr(), ok));
    }
    nb::object text = nb::steal(PyObject_Str(message.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    if (ok == Py_True) return {nb::borrow(category), text};
    nb::object named = checked(PyUnicode_FromFormat("%U: %U", class_name(category.ptr()).ptr(), text.ptr()));
    return {nb::borrow(PyExc_UserWarning), named};
}

// The warnings recorded in `log` from position `seen` on, as (run, category,
// text) triples of run k.
void take_warnings(nb::handle log, Py_ssize_t& seen, Py_ssize_t k, nb::list& notes) {
    const Py_ssize_t n = length(log);
    for (; seen < n; ++seen) {
        nb::object w = item(log, seen);
        auto [category, text] = sendable_warning(attr(w, "category"), attr(w, "message"));
        notes.append(nb::make_tuple(k, category, text));
    }
}

// The formatted traceback of an exception, as concurrent.futures sends it.
nb::object traceback_text(nb::handle exc) {
    static Lazy format_cache("traceback", "format_exception");
    PyObject* format = format_cache.ptr();
    nb::object lines = nb::borrow(format)(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), exc,
                                          attr(exc, "__traceback__"));
    return nb::str("").attr("join")(lines);
}

// One block in a worker: fn(*task) for each task, with every warning
// recorded ("always", whatever the worker's filters) and returned with the
// results.  Returns (results, warnings, error, traceback): on an error the
// runs before it, the warnings up to and including the failing run, the
// error made sendable and its traceback text; else error and traceback None.
nb::object run_block(nb::handle fn, nb::handle tasks) {
    static Lazy catch_cls_cache("warnings", "catch_warnings");
    PyObject* catch_cls = catch_cls_cache.ptr();
    static Lazy simplefilter_cache("warnings", "simplefilter");
    PyObject* simplefilter = simplefilter_cache.ptr();
    nb::object guard = nb::borrow(catch_cls)(nb::arg("record") = true);
    nb::object log = guard.attr("__enter__")();
    nb::list results, notes;
    nb::object error = nb::none(), tb = nb::none();
    Py_ssize_t seen = 0, k = 0;
    try {
        nb::borrow(simplefilter)("always");
        const Py_ssize_t n = length(tasks);
        for (; k < n; ++k) {
            check_interrupt();
            nb::object task = item(tasks, k);
            if (!PyTuple_Check(task.ptr())) raise_type("a pool task must be a tuple of arguments, not " + kind_of(task));
            nb::object r = checked(PyObject_Call(fn.ptr(), task.ptr(), nullptr));
            take_warnings(log, seen, k, notes);
            results.append(r);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt or an exit request ends the worker's block as it is
        take_warnings(log, seen, k, notes);
        error = sendable(e.value());
        tb = traceback_text(e.value());
    }
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return nb::make_tuple(results, notes, error, tb);
}

PyObject* chunk_trampoline(PyObject*, PyObject* args) noexcept {
    try {
        Call guard;
        if (PyTuple_GET_SIZE(args) != 2)
            raise_type("_pool_chunk() takes 2 positional arguments (fn, tasks); got " +
                       std::to_string(PyTuple_GET_SIZE(args)));
        return run_block(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)).release().ptr();
    } catch (...) {
        set_error_of(std::current_exception());
    }
    make_sendable();
    return nullptr;
}

// ---------------------------------------------------------------- sizes

// Processors this process may run on.
long long usable_processors() {
    static Lazy affinity_cache;
    PyObject* affinity = affinity_cache.get([] {
        nb::object os = nb::module_::import_("os");
        return PyObject_HasAttrString(os.ptr(), "sched_getaffinity") ? attr(os, "sched_getaffinity") : nb::none();
    }).ptr();
    if (affinity != Py_None) {
        PyObject* set = PyObject_CallOneArg(affinity, nb::int_(0).ptr());
        if (set) {
            const Py_ssize_t n = PySet_Size(set);
            Py_DECREF(set);
            if (n > 0) return n;
        }
        PyErr_Clear();
    }
    nb::object cpus = import_attr("os", "cpu_count")();
    return cpus.is_none() ? 1 : std::max<long long>(1, to_int(cpus, "os.cpu_count()"));
}

// Estimated seconds to start a pool of w workers: the module's
// _POOL_START_SECONDS when it is a number, else from the start method.
double start_seconds(long long w) {
    nb::object fixed = nb::none();
    try {
        fixed = module_attr(kStartSeconds);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    if (!fixed.is_none()) return to_float(fixed, kStartSeconds);
    nb::object method = import_attr("multiprocessing", "get_context")().attr("get_start_method")();
    const bool fork = is_word(method, "fork");
    return (fork ? kForkStart : kFreshStart) + (fork ? kForkStartPerWorker : kFreshStartPerWorker) * static_cast<double>(w);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

namespace detail {

PyObject* call_worker(WorkerFn fn, PyObject* args) noexcept {
    try {
        Call guard;
        nb::object out = fn(nb::borrow<nb::tuple>(args));
        return out.release().ptr();
    } catch (...) {
        set_error_of(std::current_exception());
    }
    make_sendable();
    return nullptr;
}

void def_chunk_runner(nb::module_& m) {
    if (PyObject_HasAttrString(m.ptr(), kChunkRunner)) return;
    static PyMethodDef def{kChunkRunner, &chunk_trampoline, METH_VARARGS,
                           "_pool_chunk(fn, tasks)\n--\n\n"
                           "Pool task of a block of runs, in a worker: fn(*task) for each task, every warning\n"
                           "recorded.  Returns (results, warnings as (run, category, text), error or None,\n"
                           "traceback text or None); on an error, the results of the runs before it."};
    m.attr(kChunkRunner) = checked(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
    if (!PyObject_HasAttrString(m.ptr(), kStartSeconds)) m.attr(kStartSeconds) = nb::none();
}

}  // namespace detail

void check_workers(long long workers, const char* name) {
    if (workers > kMaxWorkers)
        raise_value(std::string(name) + " = " + std::to_string(workers) + " exceeds the largest worker count, " +
                    std::to_string(kMaxWorkers) + ".");
}

Pool::Pool(long long workers) : requested_(workers) {}

Pool::~Pool() { shutdown(false); }

void Pool::shutdown(bool cancel) noexcept {
    if (!executor_.is_valid()) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    try {
        if (cancel)
            executor_.attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
        else
            executor_.attr("shutdown")(nb::arg("wait") = true);
    } catch (...) {  // the error on its way to the caller (or the result) wins
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    executor_.reset();
}

nb::list Pool::map(nb::handle fn, const std::vector<nb::object>& args, const OnResult& on_result) {
    nb::list results;
    const std::size_t n = args.size();
    auto here = [&](std::size_t i) {  // run i in this process
        check_interrupt();
        nb::object r = checked(PyObject_Call(fn.ptr(), args[i].ptr(), nullptr));
        results.append(r);
        if (on_result) on_result(i, r);
    };
    std::size_t next = 0;
    double first_seconds = 0.0;
    if (!executor_.is_valid()) {
        if (requested_ == 0 || n == 0) {
            for (; next < n; ++next) here(next);
            return results;
        }
        const long long wanted = requested_ > 0 ? requested_ : usable_processors();
        long long w = std::min<long long>({wanted, usable_processors(), static_cast<long long>(n) - 1});
        if (w < 2) {  // one worker is never faster than this process
            for (; next < n; ++next) here(next);
            return results;
        }
        // The first run here, timed: does the pool pay for the others?
        const auto t0 = std::chrono::steady_clock::now();
        here(next++);
        first_seconds = seconds_since(t0);
        const double serial_rest = first_seconds * static_cast<double>(n - next);
        if (!(start_seconds(w) + serial_rest / static_cast<double>(w) < serial_rest)) {
            for (; next < n; ++next) here(next);
            return results;
        }
        nb::object executor_cls = import_attr("concurrent.futures", "ProcessPoolExecutor");
        executor_ = executor_cls(nb::arg("max_workers") = w);
        size_ = w;
    }
    if (next >= n) return results;

    // blocks of consecutive runs
    const long long rest = static_cast<long long>(n - next);
    const long long w = std::max<long long>(1, std::min(size_, rest));
    long long block = (rest + kBlocksPerWorker * w - 1) / (kBlocksPerWorker * w);
    if (first_seconds > 0.0)
        block = std::max<long long>(block, static_cast<long long>(std::ceil(kMinBlockSeconds / first_seconds)));
    block = std::max<long long>(1, std::min(block, (rest + w - 1) / w));

    try {
        nb::object runner = module_attr(kChunkRunner);
        nb::object submit = attr(executor_, "submit");
        std::vector<std::pair<std::size_t, nb::object>> futures;  // (first run, future)
        for (std::size_t start = next; start < n; start += static_cast<std::size_t>(block)) {
            const std::size_t stop = std::min(n, start + static_cast<std::size_t>(block));
            nb::list tasks;
            for (std::size_t i = start; i < stop; ++i) tasks.append(args[i]);
            futures.emplace_back(start, submit(runner, fn, tasks));
        }
        for (const auto& [start, future] : futures) {
            nb::object out = future.attr("result")();
            nb::object block_results = item(out, 0), notes = item(out, 1), error = item(out, 2);
            const Py_ssize_t n_done = length(block_results), n_notes = length(notes);
            Py_ssize_t note = 0;
            // the warnings of run k, issued at the caller's line, before its result is taken
            auto warn_of = [&](Py_ssize_t k) {
                for (; note < n_notes; ++note) {
                    nb::object triple = item(notes, note);
                    if (to_int(item(triple, 0), "run") != k) break;
                    nb::object category = item(triple, 1);
                    warn_text(item(triple, 2), category.ptr(), 1);
                }
            };
            for (Py_ssize_t k = 0; k < n_done; ++k) {
                warn_of(k);
                nb::object r = item(block_results, k);
                results.append(r);
                if (on_result) on_result(start + static_cast<std::size_t>(k), r);
            }
            if (!error.is_none()) {
                warn_of(n_done);
                // as concurrent.futures hands a worker's error over: its traceback as the cause
                nb::object remote = import_attr("concurrent.futures.process", "_RemoteTraceback");
                checked_status(PyObject_SetAttrString(error.ptr(), "__cause__", remote(item(out, 3)).ptr()));
                raise_object(error);
            }
        }
    } catch (...) {
        // The first error is the one the caller sees (a C++ exception holds
        // it, so shutting the pool down cannot replace it).
        shutdown(true);
        throw;
    }
    return results;
}

nb::list run_pool(nb::handle fn, const std::vector<nb::object>& args, long workers, const OnResult& on_result) {
    Pool pool(workers);
    return pool.map(fn, args, on_result);
}

}  // namespace velanor::py
