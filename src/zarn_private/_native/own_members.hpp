// Whether a class still holds the members it was made with: the one identity
// check behind the collaborator slots (slots.hpp) and the construction of the
// package's bound classes (construction.hpp).
//
// A member is the raw object the class's type dictionaries hold under its
// name (no binding), found along the class's method resolution order, so a
// member replaced or deleted on the class or on one of its bases is seen.
// Once the members are found in place, the answer is kept with the class's
// version tag, which the interpreter changes whenever the class or one of its
// bases is changed: while the tag is the same, nothing was replaced.
#pragma once

#include <Python.h>

namespace zp {

// `cls`'s member `name` as its type dictionaries hold it. Borrowed, or null.
inline PyObject *class_member(PyObject *cls, PyObject *name) {
    if (!PyType_Check(cls)) return nullptr;
    return _PyType_Lookup((PyTypeObject *)cls, name);
}

struct OwnMembers {
    static constexpr int kMax = 8;

    int count = 0;
    PyObject *names[kMax] = {};    // interned texts
    PyObject *objects[kMax] = {};  // the members as made (kept alive by the owner); null: none known
    mutable unsigned int verified_tag = 0;  // version tag of the class when they were last found in place

    // Whether `cls` is unchanged since its members were last found in place
    // (the quick part of in_place).
    bool verified(PyObject *cls) const {
        PyTypeObject *type = (PyTypeObject *)cls;
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && verified_tag != 0 &&
               type->tp_version_tag == verified_tag;
    }

    // Whether the class `cls` holds every member as made (true when none is
    // listed). A member not known (null) is never in place. GIL held.
    bool in_place(PyObject *cls) const {
        if (count == 0 || verified(cls)) return true;
        PyTypeObject *type = (PyTypeObject *)cls;
        for (int k = 0; k < count; ++k)
            if (!objects[k] || class_member(cls, names[k]) != objects[k]) return false;
        // The lookups give the class a tag when it has none.
        if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) verified_tag = type->tp_version_tag;
        return true;
    }

    // Nothing is in place from now on (the owner lets the objects go).
    void forget() {
        for (PyObject *&o : objects) o = nullptr;
        verified_tag = 0;
    }
};

} // namespace zp
