// Module definition: create step, exec step and the common preamble of every module.
#include "pyrt/pyrt.h"

#include <frameobject.h>

#include <cstdarg>
#include <cstring>

namespace pyrt {
namespace {

// Recovers the enclosing ModuleInfo from the address of its def member. This is valid only for
// definitions embedded in a ModuleInfo, as init_module makes them.
ModuleInfo &info_of(PyModuleDef *def) {
    return *reinterpret_cast<ModuleInfo *>(reinterpret_cast<char *>(def) - offsetof(ModuleInfo, def));
}

// One interpreter per process: the module keeps process-wide state (its types and exported
// variables), which a second interpreter would share without knowing.
PyObject *create(PyObject *spec, PyModuleDef *def) {
    ModuleInfo &info = info_of(def);
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // A negative id means the call failed with an error already set.
    if (id < 0) return nullptr;
    // The first create records the interpreter. A later create from any other interpreter is
    // refused with ImportError.
    if (info.interpreter_id == -1) {
        info.interpreter_id = id;
    } else if (info.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // The module is named from the spec's name, the full dotted name, rather than from def.m_name.
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int register_in_sys_modules(ModuleInfo &info, PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    // An existing entry under the full name is left in place. Only a missing one is added.
    int present = PyDict_ContainsString(modules, info.full_name);
    if (present < 0) return -1;
    if (present) return 0;
    return PyDict_SetItemString(modules, info.full_name, module);
}

int preamble(ModuleInfo &info, PyObject *module) {
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED) < 0) return -1;
#endif
    Ref builtins(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0) return -1;
    // Py_Version packs major in the top byte and minor in the next, so 0x030E00F0 gives 3 and 14.
    if (warn_version_mismatch(info.full_name, (Py_Version >> 24) & 0xff, (Py_Version >> 16) & 0xff) < 0)
        return -1;
    return register_in_sys_modules(info, module);
}

int exec(PyObject *module) {
    ModuleInfo &info = info_of(PyModule_GetDef(module));
    // Running exec again on the same module object is a no-op. Another module object for the same
    // definition gets a RuntimeError.
    if (info.module) {
        if (info.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", info.name);
        return -1;
    }
    // Recorded before the preamble and body run, so a second exec of this same module during them
    // returns 0.
    info.module = Py_NewRef(module);
    // The body runs only when the preamble succeeded.
    if (preamble(info, module) == 0 && info.body(module) == 0) return 0;

    // The entry's text in a fixed buffer: nothing here may throw back into the import machinery.
    char entry[256];
    // Names too long for the buffer are truncated by PyOS_snprintf.
    PyOS_snprintf(entry, sizeof entry, "init %s", info.full_name);
    // With an error pending, the failure gains an "init <full name>" traceback entry. Without one,
    // ImportError is raised with that text, as ModuleInfo.body documents.
    if (PyErr_Occurred()) {
        add_traceback(entry, info.full_name, 1);
    } else {
        PyErr_SetString(PyExc_ImportError, entry);
    }
    // Forget the module so that a later import runs the whole exec step again.
    Py_CLEAR(info.module);
    return -1;
}

}  // namespace

PyObject *init_module(ModuleInfo &info) {
    // m_name is null only before the first call, so the slots and def are filled once and reused
    // by later calls.
    if (info.def.m_name == nullptr) {
        info.slots[0] = {Py_mod_create, reinterpret_cast<void *>(create)};
        info.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(exec)};
        info.slots[2] = {Py_mod_gil, Py_MOD_GIL_USED};
        info.slots[3] = {0, nullptr};
        info.def = {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = info.name,
            .m_doc = info.doc,
            .m_size = 0,
            .m_methods = nullptr,
            .m_slots = info.slots,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        };
    }
    return PyModuleDef_Init(&info.def);
}

int warn_version_mismatch(const char *full_name, int runtime_major, int runtime_minor) {
    // A matching major.minor returns 0 without warning.
    if (runtime_major == PY_MAJOR_VERSION && runtime_minor == PY_MINOR_VERSION) return 0;
    char message[256];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", runtime_major,
                  runtime_minor);
    // A null category means UserWarning. The result is -1 only when a warnings filter raised it as
    // an error.
    return PyErr_WarnEx(nullptr, message, 1);
}

void add_note(const char *format, ...) {
    // The exception is taken out so formatting and the add_note call run with no error pending.
    // With no exception pending, nothing happens.
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    va_list args;
    va_start(args, format);
    Ref note(PyUnicode_FromFormatV(format, args));
    va_end(args);
    Ref added(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    // Any failure while making or adding the note is discarded. The original exception is restored
    // in every case.
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

void add_traceback(const char *funcname, const char *filename, int lineno) {
    PyObject *exc = PyErr_GetRaisedException();
    Ref globals(PyDict_New());
    PyCodeObject *code = globals ? PyCode_NewEmpty(filename, funcname, lineno) : nullptr;
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) {  // keep the original exception; the entry is only a courtesy
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    // The exception is restored before PyTraceBack_Here, which adds the frame to the traceback of
    // the currently raised exception.
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace pyrt
