// The process-wide registry of the application's provider clients, by
// provider name. The executor takes a provider's client from it when a
// reroute moves a call to another provider.

#include <nanobind/nanobind.h>

#include "gc_slots.hpp"
#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// The only instance used by the package is the sdk_directory object that the module init creates.
struct SdkDirectory {
    // PyDict_New returns null on failure; steal then leaves clients invalid, which __init__ checks
    // for.
    nb::object clients = nb::steal(PyDict_New());
};

void directory_register(SdkDirectory &self, nb::handle provider, nb::handle client) {
    zp::require_str(provider, "provider");
    // Only the empty text is rejected; any other text, including whitespace, is a valid key.
    if (PyUnicode_GET_LENGTH(provider.ptr()) == 0) zp::raise(PyExc_ValueError, "Provider is required.");
    if (PyDict_SetItem(self.clients.ptr(), provider.ptr(), client.ptr()) != 0) zp::raise_pending();
}

// Raises RuntimeError both for a missing provider and for one registered with None.
nb::object directory_get(SdkDirectory &self, nb::handle provider) {
    zp::require_str(provider, "provider");
    PyObject *client = PyDict_GetItemWithError(self.clients.ptr(), provider.ptr());
    if (!client && PyErr_Occurred()) zp::raise_pending();
    if (!client || client == Py_None)
        zp::raise_format(PyExc_RuntimeError, "No client registered for provider '%U'", provider.ptr());
    return nb::borrow(client);
}

// True for an entry holding None as well, even though get refuses it.
bool directory_has(SdkDirectory &self, nb::handle provider) {
    zp::require_str(provider, "provider");
    int r = PyDict_Contains(self.clients.ptr(), provider.ptr());
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// Drops every entry; the client objects lose this directory's reference.
void directory_clear(SdkDirectory &self) { PyDict_Clear(self.clients.ptr()); }

using DirectoryGc = zp::GcSlots<SdkDirectory, &SdkDirectory::clients>;

} // namespace

// Importing the module creates the one process-wide directory, sdk_directory.
ZP_MODULE(sdk_directory, m) {
    m.doc() = "The process-wide registry of provider clients.";

    nb::class_<SdkDirectory>(m, "SdkDirectory", nb::type_slots(DirectoryGc::slots),
                             "SdkDirectory()\n\nProvider name -> the application's client object.")
        .def("__init__", [](SdkDirectory *self) {
            new (self) SdkDirectory();
            // Reports the allocation failure of the clients dict as an error instead of keeping an
            // instance without a map.
            if (!self->clients.is_valid()) zp::raise_pending();
        })
        .def("register", &directory_register, nb::arg("provider").none(), nb::arg("client").none(),
             "register(provider, client) -> None\n\n"
             "Stores the client under the provider, replacing any client stored there.")
        .def("get", &directory_get, nb::arg("provider").none(),
             "get(provider) -> object\n\n"
             "The provider's client; RuntimeError when none is registered (or None is).")
        .def("has", &directory_has, nb::arg("provider").none(),
             "has(provider) -> bool\n\nWhether the provider has an entry (even a None client).")
        .def("clear", &directory_clear, "clear() -> None\n\nRemoves every entry.")
        .def_prop_ro("_clients", [](SdkDirectory &self) { return self.clients; },
                     "The registered clients (the directory's own map).");

    // Called with an empty tuple: the binder's own call path copies a null
    // argument array when called with none at all.
    m.attr("sdk_directory") = zp::call_with(m.attr("SdkDirectory"), nb::tuple());
}
