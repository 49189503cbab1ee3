#include "velanor/py.hpp"

#include <exception>

#include "velanor/errors.hpp"

namespace velanor::py {

namespace {

// Python objects looked up once and kept for the life of the process.  They
// are deliberately never released: the interpreter may already be gone when
// static destructors run.
PyObject* cached(const char* module, const char* name) {
    nb::object obj = nb::module_::import_(module).attr(name);
    return obj.release().ptr();
}

void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const velanor::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const velanor::RuntimeError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const velanor::ZeroDivisionError& e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const velanor::TypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const velanor::IndexError& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    }
}

std::string type_name_of(nb::handle h) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

}  // namespace

void init_module(nb::module_&) { nb::register_exception_translator(translate); }

// ---------------------------------------------------------------- number text

std::string repr(double x) {
    char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

std::string format(double x, const char* spec) {
    nb::object v = nb::float_(x);
    nb::object f = nb::steal(PyObject_Format(v.ptr(), nb::str(spec).ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(f);
}

std::string str(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

std::string kind_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// ---------------------------------------------------------------- errors

void raise(nb::handle exc_type, const std::string& msg) {
    PyErr_SetString(exc_type.ptr(), msg.c_str());
    throw nb::python_error();
}
void raise_value(const std::string& msg) { raise(PyExc_ValueError, msg); }
void raise_runtime(const std::string& msg) { raise(PyExc_RuntimeError, msg); }
void raise_type(const std::string& msg) { raise(PyExc_TypeError, msg); }
void raise_key(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}
void raise_zero_division() { raise(PyExc_ZeroDivisionError, "float division by zero"); }

nb::object make_error(nb::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string module_name = nb::cast<std::string>(m.attr("__name__"));
    const std::string full = module_name + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!cls) throw nb::python_error();
    nb::object out = nb::steal(cls);
    m.attr(name) = out;
    return out;
}

// ---------------------------------------------------------------- arguments

bool is_real(nb::handle h) {
    PyObject* o = h.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    static PyObject* real = cached("numbers", "Real");
    const int r = PyObject_IsInstance(o, real);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_callable(nb::handle h) { return PyCallable_Check(h.ptr()) == 1; }

double to_float(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (is_real(h)) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    raise_type(std::string(name) + " must be a real number, not " + type_name_of(h));
}

std::optional<double> to_opt_float(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return to_float(h, name);
}

long long to_int(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyLong_Check(o)) {
        const long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    if (is_real(h)) {
        nb::object i = nb::steal(PyNumber_Long(o));
        if (!i.is_valid()) throw nb::python_error();
        const long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    raise_type(std::string(name) + " must be an integer, not " + type_name_of(h));
}

std::vector<double> to_float_list(nb::handle h, const char* name) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        raise_type(std::string(name) + " must be a sequence of real numbers, not " + type_name_of(h));
    std::vector<double> out;
    const Py_ssize_t n = PySequence_Size(h.ptr());
    if (n < 0) throw nb::python_error();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        out.push_back(to_float(item, name));
    }
    return out;
}

bool truth(nb::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---------------------------------------------------------------- arrays

ArrayView as_array(nb::handle h) {
    static PyObject* asarray = cached("numpy", "asarray");
    static PyObject* float64 = cached("numpy", "float64");
    ArrayView v;
    v.owner = nb::borrow(asarray)(h, nb::arg("dtype") = nb::borrow(float64), nb::arg("order") = "C");
    Py_buffer buf;
    if (PyObject_GetBuffer(v.owner.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        throw nb::python_error();
    v.data = static_cast<const double*>(buf.buf);
    v.size = static_cast<std::size_t>(buf.len / static_cast<Py_ssize_t>(sizeof(double)));
    v.ndim = static_cast<std::size_t>(buf.ndim);
    for (int k = 0; k < buf.ndim && k < 2; ++k) v.shape[k] = static_cast<std::size_t>(buf.shape[k]);
    PyBuffer_Release(&buf);
    return v;
}

namespace {

// A numpy array that takes over the vector's memory.
template <class T>
nb::object owned_array(std::vector<T>&& v, std::size_t ndim, const std::size_t* shape) {
    auto* p = new std::vector<T>(std::move(v));
    if (p->empty()) p->reserve(1);  // a valid data pointer even for no values
    nb::capsule owner(p, [](void* q) noexcept { delete static_cast<std::vector<T>*>(q); });
    nb::ndarray<nb::numpy, T> arr(p->data(), ndim, shape, owner);
    return nb::cast(arr, nb::rv_policy::reference);
}

}  // namespace

nb::object to_array(std::vector<double>&& v) {
    const std::size_t shape[1] = {v.size()};
    return owned_array(std::move(v), 1, shape);
}

nb::object to_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
    const std::size_t shape[2] = {rows, cols};
    return owned_array(std::move(v), 2, shape);
}

nb::object empty_array(std::size_t n, double** data) {
    std::vector<double> v(n, 0.0);
    *data = v.data();
    return to_array(std::move(v));
}

nb::object empty_array2(std::size_t rows, std::size_t cols, double** data) {
    std::vector<double> v(rows * cols, 0.0);
    *data = v.data();
    return to_array2(std::move(v), rows, cols);
}

double* array_data(nb::handle arr, std::size_t expected_size) {
    Py_buffer buf;
    if (PyObject_GetBuffer(arr.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    double* out = nullptr;
    if (buf.format && std::string(buf.format) == "d" &&
        static_cast<std::size_t>(buf.len) == expected_size * sizeof(double))
        out = static_cast<double*>(buf.buf);
    PyBuffer_Release(&buf);
    return out;
}

namespace {

std::vector<std::int64_t> int_vector(nb::handle h) {
    static PyObject* asarray = cached("numpy", "asarray");
    static PyObject* int64 = cached("numpy", "int64");
    nb::object a = nb::borrow(asarray)(h, nb::arg("dtype") = nb::borrow(int64), nb::arg("order") = "C");
    Py_buffer buf;
    if (PyObject_GetBuffer(a.ptr(), &buf, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto* d = static_cast<const std::int64_t*>(buf.buf);
    std::vector<std::int64_t> out(d, d + buf.len / static_cast<Py_ssize_t>(sizeof(std::int64_t)));
    PyBuffer_Release(&buf);
    return out;
}

}  // namespace

linalg::Csr to_csr(nb::handle matrix) {
    static PyObject* issparse = cached("scipy.sparse", "issparse");
    linalg::Csr A;
    if (truth(nb::borrow(issparse)(matrix))) {
        nb::object csr = matrix.attr("tocsr")();
        nb::tuple shape = nb::cast<nb::tuple>(csr.attr("shape"));
        A.n_rows = nb::cast<std::int64_t>(shape[0]);
        A.n_cols = nb::cast<std::int64_t>(shape[1]);
        A.indptr = int_vector(csr.attr("indptr"));
        A.indices = int_vector(csr.attr("indices"));
        A.data = as_array(csr.attr("data")).vector();
        return A;
    }
    ArrayView d = as_array(matrix);
    if (d.ndim != 2) raise_value("expected a two-dimensional matrix");
    A.n_rows = static_cast<std::int64_t>(d.shape[0]);
    A.n_cols = static_cast<std::int64_t>(d.shape[1]);
    A.indptr.assign(A.n_rows + 1, 0);
    for (std::int64_t i = 0; i < A.n_rows; ++i) {
        for (std::int64_t j = 0; j < A.n_cols; ++j) {
            const double v = d.data[i * A.n_cols + j];
            if (v != 0.0) {
                A.indices.push_back(j);
                A.data.push_back(v);
            }
        }
        A.indptr[i + 1] = static_cast<std::int64_t>(A.indices.size());
    }
    return A;
}

nb::object to_scipy_csr(const linalg::Csr& A) {
    static PyObject* csr_matrix = cached("scipy.sparse", "csr_matrix");
    const std::size_t np1[1] = {A.indptr.size()};
    const std::size_t nnz[1] = {A.indices.size()};
    nb::object ip = owned_array(std::vector<std::int64_t>(A.indptr), 1, np1);
    nb::object ix = owned_array(std::vector<std::int64_t>(A.indices), 1, nnz);
    nb::object data = to_array(std::vector<double>(A.data));
    return nb::borrow(csr_matrix)(nb::make_tuple(data, ix, ip),
                                  nb::arg("shape") = nb::make_tuple(A.n_rows, A.n_cols));
}

// ---------------------------------------------------------------- records

Field required(const char* name, const char* type) {
    return Field{name, Field::Kind::Required, nb::none(), type};
}
Field with_default(const char* name, nb::object value, const char* type) {
    return Field{name, Field::Kind::Default, std::move(value), type};
}
Field with_factory(const char* name, nb::object factory, const char* type) {
    return Field{name, Field::Kind::Factory, std::move(factory), type};
}

namespace {

bool is_ndarray(nb::handle h) {
    static PyObject* ndarray = cached("numpy", "ndarray");
    return PyObject_IsInstance(h.ptr(), ndarray) == 1;
}

// Field-by-field equality; numpy arrays compare by shape and values.
nb::object record_eq(nb::handle self, nb::handle other) {
    if (!Py_IS_TYPE(other.ptr(), Py_TYPE(self.ptr()))) return nb::borrow(Py_NotImplemented);
    static PyObject* array_equal = cached("numpy", "array_equal");
    nb::dict fields = nb::cast<nb::dict>(self.attr("__dataclass_fields__"));
    for (auto item : fields) {
        nb::handle name = item.first;
        nb::object a = nb::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
        nb::object b = nb::steal(PyObject_GetAttr(other.ptr(), name.ptr()));
        if (!a.is_valid() || !b.is_valid()) throw nb::python_error();
        bool same;
        if (is_ndarray(a) || is_ndarray(b)) {
            same = truth(nb::borrow(array_equal)(a, b));
        } else {
            const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
            if (r < 0) throw nb::python_error();
            same = r == 1;
        }
        if (!same) return nb::bool_(false);
    }
    return nb::bool_(true);
}

}  // namespace

nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields, nb::dict ns,
                       const char* doc, bool frozen) {
    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::list spec;
    for (const auto& f : fields) {
        switch (f.kind) {
            case Field::Kind::Required:
                spec.append(nb::make_tuple(f.name, f.type));
                break;
            case Field::Kind::Default:
                spec.append(nb::make_tuple(f.name, f.type, dc.attr("field")(nb::arg("default") = f.value)));
                break;
            case Field::Kind::Factory:
                spec.append(nb::make_tuple(f.name, f.type, dc.attr("field")(nb::arg("default_factory") = f.value)));
                break;
        }
    }
    if (!ns.contains("__eq__")) ns["__eq__"] = method(&record_eq, nb::arg("other"));
    if (doc) ns["__doc__"] = doc;
    const nb::object module_name = m.attr("__name__");
    ns["__module__"] = module_name;
    nb::object cls = dc.attr("make_dataclass")(name, spec, nb::arg("namespace") = ns, nb::arg("frozen") = frozen);
    cls.attr("__module__") = module_name;
    cls.attr("__qualname__") = name;
    m.attr(name) = cls;
    return cls;
}

nb::object make_class(nb::module_& m, const char* name, nb::dict ns, const char* doc) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name, nb::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------- warnings, logging

void warn(const std::string& msg, PyObject* category, int stacklevel) {
    if (PyErr_WarnEx(category, msg.c_str(), stacklevel) != 0) throw nb::python_error();
}

nb::object get_logger(const char* name, bool null_handler) {
    nb::module_ logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")(name);
    if (null_handler) logger.attr("addHandler")(logging.attr("NullHandler")());
    return logger;
}

// ---------------------------------------------------------------- collaborators

nb::object import_attr(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

nb::object attr(nb::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace velanor::py
