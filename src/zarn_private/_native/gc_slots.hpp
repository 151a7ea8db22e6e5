// The cycle collector's slots of a bound class, written from the fields of
// its C++ type that hold interpreter objects:
//
//     using BookGc = zp::GcSlots<SegmentStepupBook, &SegmentStepupBook::segments>;
//     nb::class_<SegmentStepupBook>(m, "SegmentStepupBook", nb::type_slots(BookGc::slots), ...)
//
// A field is a data member (an nb::object or any binder handle type, or an
// array of them), a member function giving such fields (`fields()`, an array
// of objects or of pointers to them), or zp::kInstanceDict for the instance's
// attribute dict (a class bound with nb::dynamic_attr()).
//
// Traverse visits the type, the attribute dict and, once the instance is
// initialised, each field; clear lets go of the same (a released field is
// null). An instance that was never initialised has no fields to visit or
// clear: both slots skip them alike.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>

namespace zp {

namespace nb = nanobind;

// The instance's attribute dict, as a field of GcSlots.
struct InstanceDict {};
inline constexpr InstanceDict kInstanceDict{};

namespace detail {

template <class F>
inline constexpr bool is_handle = std::is_base_of_v<nb::handle, std::remove_cvref_t<F>>;

template <class F>
int gc_visit(F &&f, visitproc visit, void *arg) {
    if constexpr (is_handle<F>) {
        Py_VISIT(f.ptr());
    } else if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {
        return gc_visit(*f, visit, arg);
    } else {
        for (auto &each : f)
            if (int r = gc_visit(each, visit, arg)) return r;
    }
    return 0;
}

template <class F>
void gc_release(F &&f) {
    if constexpr (is_handle<F>) {
        f.reset();
    } else if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {
        gc_release(*f);
    } else {
        for (auto &each : f) gc_release(each);
    }
}

inline PyObject **instance_dict(PyObject *self) {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? (PyObject **)((char *)self + offset) : nullptr;
}

template <auto F>
inline constexpr bool is_instance_dict = std::is_same_v<std::remove_cv_t<decltype(F)>, InstanceDict>;

template <class T, auto F>
decltype(auto) field_of(T *t) {
    if constexpr (std::is_member_function_pointer_v<decltype(F)>) return (t->*F)();
    else return (t->*F);
}

} // namespace detail

template <class T, auto... Fields>
struct GcSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        const bool ready = nb::inst_ready(self);
        T *t = nb::inst_ptr<T>(self);
        int r = 0;
        ((r = r ? r : visit_one<Fields>(self, ready, t, visit, arg)), ...);
        return r;
    }

    static int clear(PyObject *self) {
        const bool ready = nb::inst_ready(self);
        T *t = nb::inst_ptr<T>(self);
        (release_one<Fields>(self, ready, t), ...);
        return 0;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)traverse},
        {Py_tp_clear, (void *)clear},
        {0, nullptr},
    };

    // Traverse alone, for a class whose instances keep their fields to the
    // end (one that threads still running at exit may read).
    static inline PyType_Slot traverse_slots[] = {
        {Py_tp_traverse, (void *)traverse},
        {0, nullptr},
    };

private:
    template <auto F>
    static int visit_one(PyObject *self, bool ready, T *t, visitproc visit, void *arg) {
        if constexpr (detail::is_instance_dict<F>) {
            PyObject **dict = detail::instance_dict(self);
            if (dict) Py_VISIT(*dict);
            return 0;
        } else {
            return ready ? detail::gc_visit(detail::field_of<T, F>(t), visit, arg) : 0;
        }
    }

    template <auto F>
    static void release_one(PyObject *self, bool ready, T *t) {
        if constexpr (detail::is_instance_dict<F>) {
            PyObject **dict = detail::instance_dict(self);
            if (dict) Py_CLEAR(*dict);
        } else if (ready) {
            detail::gc_release(detail::field_of<T, F>(t));
        }
    }
};

} // namespace zp
