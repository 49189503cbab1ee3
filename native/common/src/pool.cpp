#include "velanor/pool.hpp"

#include <algorithm>
#include <exception>

#include "velanor/interrupt.hpp"

namespace velanor::py {

namespace detail {

namespace {

// Whether the exception survives pickle.dumps and pickle.loads, as the pool
// sends it back.  Any failure of the round trip means no.
bool round_trips(PyObject* exc) {
    static PyObject* dumps = import_attr("pickle", "dumps").release().ptr();
    static PyObject* loads = import_attr("pickle", "loads").release().ptr();
    PyObject* data = PyObject_CallOneArg(dumps, exc);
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

// The pending error, made one the pool can send back to the parent.
void make_sendable() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (!value || round_trips(value)) {
        PyErr_Restore(type, value, tb);
        return;
    }
    // "<module>.<kind>: <message>" (the kind alone for a built-in one); a
    // message that fails (str() raising) leaves the kind alone
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyObject* name = nullptr;
    PyObject* kind = PyObject_GetAttrString(cls, "__qualname__");
    PyObject* module = kind ? PyObject_GetAttrString(cls, "__module__") : nullptr;
    if (kind && module && PyUnicode_Check(kind) && PyUnicode_Check(module))
        name = PyUnicode_CompareWithASCIIString(module, "builtins") == 0 ? Py_NewRef(kind)
                                                                         : PyUnicode_FromFormat("%U.%U", module, kind);
    Py_XDECREF(kind);
    Py_XDECREF(module);
    PyErr_Clear();
    if (!name) name = PyUnicode_FromString(Py_TYPE(value)->tp_name);
    PyObject* text = nullptr;
    if (name) {
        text = PyUnicode_FromFormat("%U: %S (the worker's exception could not be pickled)", name, value);
        if (!text) {
            PyErr_Clear();
            text = PyUnicode_FromFormat("%U (the worker's exception could not be pickled)", name);
        }
        Py_DECREF(name);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    if (text) {
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    } else {
        PyErr_SetString(PyExc_RuntimeError, "the worker's exception could not be pickled");
    }
}

}  // namespace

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

}  // namespace detail

void check_workers(long long workers, const char* name) {
    if (workers > kMaxWorkers)
        raise_value(std::string(name) + " = " + std::to_string(workers) + " exceeds the largest worker count, " +
                    std::to_string(kMaxWorkers) + ".");
}

nb::list run_pool(nb::handle fn, const std::vector<nb::object>& args, long workers,
                  const std::function<void(std::size_t, nb::handle)>& on_result) {
    nb::list results;
    if (workers == 0) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            check_interrupt();
            nb::object r = checked(PyObject_Call(fn.ptr(), args[i].ptr(), nullptr));
            results.append(r);
            if (on_result) on_result(i, r);
        }
        return results;
    }
    if (args.empty()) return results;
    // No more processes than tasks: with fork the pool starts them all at once.
    const long n_tasks = static_cast<long>(std::min<std::size_t>(args.size(), static_cast<std::size_t>(kMaxWorkers)));
    nb::object executor_cls = import_attr("concurrent.futures", "ProcessPoolExecutor");
    nb::object executor;
    if (workers > 0) {
        executor = executor_cls(nb::arg("max_workers") = std::min(workers, n_tasks));
    } else {
        nb::object cpus = import_attr("os", "cpu_count")();
        const long n_cpus = cpus.is_none() ? 1 : static_cast<long>(to_int(cpus, "os.cpu_count()"));
        executor = executor_cls(nb::arg("max_workers") = std::max(1L, std::min(n_cpus, n_tasks)));
    }
    try {
        nb::object submit = attr(executor, "submit");
        std::vector<nb::object> futures;
        futures.reserve(args.size());
        for (const nb::object& a : args) {
            const Py_ssize_t n = length(a);
            nb::object call = checked(PyTuple_New(n + 1));
            PyTuple_SET_ITEM(call.ptr(), 0, nb::borrow(fn).release().ptr());
            for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(call.ptr(), k + 1, item(a, k).release().ptr());
            futures.push_back(checked(PyObject_Call(submit.ptr(), call.ptr(), nullptr)));
        }
        for (std::size_t i = 0; i < futures.size(); ++i) {
            nb::object r = futures[i].attr("result")();
            results.append(r);
            if (on_result) on_result(i, r);
        }
    } catch (...) {
        // The first error is the one the caller sees (a C++ exception holds
        // it, so shutting the pool down cannot replace it).
        try {
            executor.attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
        } catch (nb::python_error&) {
        }
        throw;
    }
    executor.attr("shutdown")(nb::arg("wait") = true);
    return results;
}

}  // namespace velanor::py
