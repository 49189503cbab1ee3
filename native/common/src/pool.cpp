#include "velanor/pool.hpp"

#include <exception>

#include "velanor/interrupt.hpp"

namespace velanor::py {

namespace detail {

PyObject* call_worker(WorkerFn fn, PyObject* args) noexcept {
    try {
        nb::object out = fn(nb::borrow<nb::tuple>(args));
        return out.release().ptr();
    } catch (...) {
        set_error_of(std::current_exception());
    }
    return nullptr;
}

}  // namespace detail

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
    nb::object executor_cls = import_attr("concurrent.futures", "ProcessPoolExecutor");
    nb::object executor = workers < 0 ? executor_cls() : executor_cls(nb::arg("max_workers") = workers);
    nb::list futures;
    try {
        for (const nb::object& a : args) {
            nb::list call;
            call.append(fn);
            for (nb::handle x : a) call.append(x);
            nb::object submit = attr(executor, "submit");
            futures.append(checked(PyObject_Call(submit.ptr(), nb::tuple(call).ptr(), nullptr)));
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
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
